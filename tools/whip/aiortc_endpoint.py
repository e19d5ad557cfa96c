#!/usr/bin/python3
"""A WHIP endpoint for tests on aiortc: ICE, DTLS, SRTP and H.264 decoding of another stack.

    aiortc_endpoint.py --dir DIR [--address 127.0.0.1] [--token T] [--loss 0.05 --seed N]
                       [--ready-file FILE]

POST /whip/<name> (application/sdp) answers 201 with the session resource /whip/resource/<id>;
DELETE of that resource ends the session and closes its recording, DIR/<id>.mp4, written by
aiortc's own MediaRecorder from the decoded pictures. ICE gathers and advertises only the given
address (loopback by default) and never asks a STUN server. Each session's UDP path goes through
a relay (udp_relay.py) that drops the --loss share of the media packets (none by default) and
counts the pictures sent.

GET /control/status lists the sessions: state, pictures decoded, recording, whether deleted and
whether its recording is finished (after the DELETE is answered: the pictures aiortc still held
are decoded and recorded first), the relays' counters and the receiver's (aiortc_counters.py).
The ready file gets {"port": N} once the server listens.
"""
import argparse
import asyncio
import json
import os
import re
import secrets
import sys

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.contrib.media import MediaRecorder

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import aiortc_counters  # noqa: E402
from udp_relay import Relay  # noqa: E402

MAX_BODY = 64 * 1024
MAX_HEAD = 16 * 1024
# The longest wait at the end of a session for held pictures to be decoded and recorded.
FLUSH_WAIT = 10.0
# aiortc asks for a missing packet once, when its gap appears: a NACK or a retransmission lost on
# the way leaves it missing, and every picture behind it held, until some later gap. Like
# libwebrtc's receivers, the endpoint asks again for packets still missing every NACK_INTERVAL
# seconds (a round trip here is far shorter), at most NACK_TRIES times each.
NACK_INTERVAL = 0.05
NACK_TRIES = 10

args = None
sessions = {}


def log(fmt, *a):
    print("whip-aiortc: " + (fmt % a if a else fmt), file=sys.stderr, flush=True)


class Session:
    def __init__(self, sid, name):
        self.id = sid
        self.name = name
        self.pc = None
        self.recorder = None
        self.relays = []
        self.frames = 0
        self.width = self.height = 0
        self.deleted = False
        self.closing = None  # the task that ends the session
        self.finished = False  # the recording is closed
        self.recording = os.path.join(args.dir, sid + ".mp4")
        self.track = None  # the remote track the recorder reads
        self.unrecorded = 0  # decoded pictures still queued for the recorder when it stopped
        self.flushed = 0  # whole pictures aiortc still held when the session ended

    def status(self):
        return {"id": self.id, "name": self.name, "state": self.pc.connectionState if self.pc else "new",
                "frames": self.frames, "width": self.width, "height": self.height,
                "recording": self.recording, "deleted": self.deleted, "finished": self.finished,
                "relays": [r.stats for r in self.relays], "unrecorded": self.unrecorded,
                "flushed": self.flushed, "receiver": self.receiver_counters()}

    def video_receiver(self):
        for r in self.pc.getReceivers() if self.pc else []:
            if r.track and r.track.kind == "video":
                return r
        return None

    def receiver_counters(self):
        r = self.video_receiver()
        return aiortc_counters.counters(r) if r else {}

    async def finish_pictures(self):
        """At the end of the stream: the whole pictures aiortc still holds go to the decoder, and
        everything decoded to the recorder (bounded by FLUSH_WAIT)."""
        r = self.video_receiver()
        if not r:
            return
        self.flushed = aiortc_counters.flush(r)
        loop = asyncio.get_running_loop()
        deadline = loop.time() + FLUSH_WAIT
        while loop.time() < deadline:
            # A receiver that lost its transport stopped its decoder after the last picture.
            if not r._RTCRtpReceiver__decoder_thread:
                return
            c = aiortc_counters.counters(r)
            handed = c.get("jitter_frames_out", 0) + c.get("jitter_frames_flushed", 0)
            if c.get("decoder_done", 0) >= handed and self.frames >= c.get("decoder_out", 0):
                return
            await asyncio.sleep(0.01)
        log("session %s: pictures still decoding after %.1f s", self.id, FLUSH_WAIT)

    async def repeat_nacks(self):
        """Asks again for the packets missing since the last round, until the session or its
        connection ends."""
        seen, asked = set(), {}
        while self.closing is None and self.pc.connectionState not in ("closed", "failed"):
            await asyncio.sleep(NACK_INTERVAL)
            r = self.video_receiver()
            ng = r.__dict__.get("_RTCRtpReceiver__nack_generator") if r else None
            ssrc = r.__dict__.get("_vostrel_media_ssrc") if r else None
            if ng is None or ssrc is None:
                continue
            missing = set(ng.missing)
            again = sorted(q for q in missing & seen if asked.get(q, 0) < NACK_TRIES)
            asked = {q: asked.get(q, 0) + (q in again) for q in missing}
            seen = missing
            if again:
                aiortc_counters.count(r, "nacks_repeated")
                try:
                    await r._send_rtcp_nack(ssrc, again)
                except ConnectionError:
                    return

    async def close(self):
        """Ends the session once, whoever asks; the recording is closed when this returns."""
        if self.closing is None:
            self.closing = asyncio.ensure_future(self._close())
        await self.closing

    async def _close(self):
        if self.recorder:
            await self.finish_pictures()
            if self.track:
                self.unrecorded = self.track._queue.qsize()
            await self.recorder.stop()
            self.recorder = None
        self.finished = True
        if self.pc:
            await self.pc.close()
        for r in self.relays:
            r.close()


class Counting:
    """A track that counts and measures the pictures on their way to the recorder."""

    def __init__(self, track, session):
        from aiortc import MediaStreamTrack

        outer = self

        class T(MediaStreamTrack):
            kind = "video"

            async def recv(self):
                frame = await track.recv()
                session.frames += 1
                session.width, session.height = frame.width, frame.height
                return frame

        self.track = T()
        del outer


async def offer(name, sdp):
    sid = secrets.token_hex(8)
    s = Session(sid, name)
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    s.pc = pc

    @pc.on("track")
    def on_track(track):
        if track.kind != "video":
            return
        s.recorder = MediaRecorder(s.recording)
        s.track = track
        s.recorder.addTrack(Counting(track, s).track)
        asyncio.ensure_future(s.recorder.start())
        asyncio.ensure_future(s.repeat_nacks())

    @pc.on("connectionstatechange")
    async def on_state():
        log("session %s: %s", sid, pc.connectionState)

    # Each side reaches the other only through relays (dropping --loss of the media): the offer's
    # UDP candidates and ours are replaced by relay ports, and answers to checks go back the way
    # they came. The relays also count the pictures sent, before any drop.
    sdp = await relay_candidates(s, sdp)
    await pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="offer"))
    await pc.setLocalDescription(await pc.createAnswer())
    answer = pc.localDescription.sdp
    answer = await relay_candidates(s, answer)
    sessions[sid] = s
    return s, answer


CANDIDATE = re.compile(r"(a=candidate:\S+ \d+ udp \d+ )(\S+) (\d+)( typ host)", re.IGNORECASE)


async def relay_candidates(s, sdp):
    out, last = [], 0
    for m in CANDIDATE.finditer(sdp):
        relay = Relay((m.group(2), int(m.group(3))), args.loss, args.seed)
        port = await relay.start((args.address, 0))
        s.relays.append(relay)
        out.append(sdp[last:m.start()] + f"{m.group(1)}{args.address} {port}{m.group(4)}")
        last = m.end()
    out.append(sdp[last:])
    return "".join(out)


async def finish(s):
    await s.close()
    log("session %s deleted after %d pictures (%d held at the end)", s.id, s.frames, s.flushed)


async def respond(writer, code, reason, body=b"", headers=()):
    head = [f"HTTP/1.1 {code} {reason}", f"Content-Length: {len(body)}", "Connection: close"]
    head += [f"{k}: {v}" for k, v in headers]
    writer.write(("\r\n".join(head) + "\r\n\r\n").encode() + body)
    await writer.drain()
    writer.close()


async def handle(reader, writer):
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError):
        writer.close()
        return
    lines = head.decode("latin-1").split("\r\n")
    try:
        method, path, _ = lines[0].split(" ", 2)
    except ValueError:
        return await respond(writer, 400, "Bad Request")
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    n = int(headers.get("content-length") or 0)
    if n > MAX_BODY:
        return await respond(writer, 413, "Payload Too Large")
    body = (await reader.readexactly(n)).decode("utf-8", "replace") if n else ""

    if method == "GET" and path == "/control/status":
        st = json.dumps({"sessions": [s.status() for s in sessions.values()],
                         "active": sum(1 for s in sessions.values() if not s.deleted)})
        return await respond(writer, 200, "OK", st.encode(), [("Content-Type", "application/json")])
    m = re.fullmatch(r"/whip/([A-Za-z0-9_-]+)", path)
    if method == "POST" and m:
        if args.token and headers.get("authorization") != "Bearer " + args.token:
            return await respond(writer, 401, "Unauthorized")
        if headers.get("content-type", "").split(";")[0].strip().lower() != "application/sdp":
            return await respond(writer, 415, "Unsupported Media Type")
        try:
            s, answer = await offer(m.group(1), body)
        except Exception as e:  # a malformed offer is the client's fault
            log("offer refused: %s", e)
            return await respond(writer, 400, "Bad Request", str(e).encode())
        log("session %s for %s", s.id, s.name)
        return await respond(writer, 201, "Created", answer.encode(),
                             [("Content-Type", "application/sdp"), ("Location", "/whip/resource/" + s.id)])
    m = re.fullmatch(r"/whip/resource/([0-9a-f]+)", path)
    if method == "DELETE" and m:
        s = sessions.get(m.group(1))
        if not s or s.deleted:
            return await respond(writer, 404, "Not Found")
        if args.token and headers.get("authorization") != "Bearer " + args.token:
            return await respond(writer, 401, "Unauthorized")
        s.deleted = True
        # Answered at once: finishing the recording takes as long as decoding what was held.
        asyncio.ensure_future(finish(s))
        return await respond(writer, 200, "OK")
    await respond(writer, 404, "Not Found")


async def main():
    global args
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--token", default="")
    ap.add_argument("--loss", type=float, default=0.0)
    ap.add_argument("--seed", type=int)
    ap.add_argument("--ready-file")
    args = ap.parse_args()
    aiortc_counters.install()
    # Only the given address: never the machine's other interfaces.
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: [args.address]
    server = await asyncio.start_server(handle, args.address, args.port, limit=MAX_HEAD)
    port = server.sockets[0].getsockname()[1]
    log("listening on %s:%d", args.address, port)
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"port": port}, f)
        os.replace(tmp, args.ready_file)
    try:
        await server.serve_forever()
    finally:
        for s in sessions.values():
            await s.close()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
