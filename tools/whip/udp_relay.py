#!/usr/bin/python3
"""A user-space UDP relay on loopback that drops a given share of the packets it forwards.

One relay stands between a client and one server address: datagrams from the client (the last
address that sent to the listening port) go to the server, the server's go back to the client.
Both ways, only packets the filter names are dropped (media by default: RTP and RTCP, first byte
128-191), so ICE and DTLS get through and the loss falls on what loss repair must mend.

    udp_relay.py --target 127.0.0.1:5004 --loss 0.05 [--listen 127.0.0.1:0] [--seed N]

prints "port N" once it listens; counters go to standard error on SIGTERM. The Relay class is
used in-process by the aiortc WHIP endpoint.
"""
import argparse
import asyncio
import json
import random
import signal
import sys


def is_media(data):
    return len(data) >= 2 and 128 <= data[0] <= 191


def rtp_time(data):
    """The RTP timestamp of a media packet (in the clear under SRTP); None for RTCP or others."""
    if len(data) < 12 or not is_media(data) or 72 <= (data[1] & 0x7F) <= 95:
        return None
    return int.from_bytes(data[4:8], "big")


class Relay:
    def __init__(self, target, loss, seed=None, drop_all=False):
        self.target = target
        self.loss = loss
        self.drop_all = drop_all
        self.random = random.Random(seed)
        self.client = None
        self.front = None  # the client's side
        self.back = None  # the server's side
        self.stats = {"forwarded": 0, "dropped": 0, "to_client": 0, "pictures": 0}
        self.times = set()  # RTP timestamps seen before any drop: the pictures sent

    def drop(self, data):
        if (self.drop_all or is_media(data)) and self.random.random() < self.loss:
            self.stats["dropped"] += 1
            return True
        return False

    def count(self, data):
        # Only one side of a test sends media, so pictures are counted whichever way they pass.
        t = rtp_time(data)
        if t is not None and t not in self.times:
            self.times.add(t)
            self.stats["pictures"] = len(self.times)

    async def start(self, listen=("127.0.0.1", 0)):
        loop = asyncio.get_running_loop()
        relay = self

        class Front(asyncio.DatagramProtocol):
            def datagram_received(self, data, addr):
                relay.client = addr
                relay.count(data)
                if relay.drop(data):
                    return
                relay.stats["forwarded"] += 1
                relay.back.sendto(data, relay.target)

        class Back(asyncio.DatagramProtocol):
            def datagram_received(self, data, addr):
                if addr == relay.target:
                    relay.count(data)
                if addr == relay.target and relay.client and not relay.drop(data):
                    relay.stats["to_client"] += 1
                    relay.front.sendto(data, relay.client)

        self.front, _ = await loop.create_datagram_endpoint(Front, local_addr=listen)
        self.back, _ = await loop.create_datagram_endpoint(Back, local_addr=(listen[0], 0))
        return self.front.get_extra_info("sockname")[1]

    def close(self):
        for t in (self.front, self.back):
            if t:
                t.close()


def hostport(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--target", type=hostport, required=True)
    ap.add_argument("--listen", type=hostport, default=("127.0.0.1", 0))
    ap.add_argument("--loss", type=float, default=0.05)
    ap.add_argument("--seed", type=int)
    ap.add_argument("--all", action="store_true", help="drop any packet, not only media")
    args = ap.parse_args()
    if not args.listen[0].startswith("127.") or not args.target[0].startswith("127."):
        sys.exit("udp_relay: loopback addresses only")
    relay = Relay(args.target, args.loss, args.seed, args.all)
    port = await relay.start(args.listen)
    print("port", port, flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    relay.close()
    print(json.dumps(relay.stats), file=sys.stderr, flush=True)


if __name__ == "__main__":
    asyncio.run(main())
