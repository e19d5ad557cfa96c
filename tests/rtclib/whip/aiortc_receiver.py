#!/usr/bin/python3
"""A receiving WebRTC peer on aiortc (independent ICE, DTLS, SRTP and H.264 decoding) for the
sending peer's tests.

Usage: aiortc_receiver.py <offer file>
Answers the offer (one JSON line: {"sdp": ...}), then prints "frame <width>x<height>" for every
picture it decodes. Gathers on 127.0.0.1 only and asks no STUN server.
"""
import asyncio
import json
import sys

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


async def main():
    with open(sys.argv[1]) as f:
        offer = f.read()
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    done = asyncio.Event()

    @pc.on("track")
    def on_track(track):
        async def frames():
            while True:
                frame = await track.recv()
                print(f"frame {frame.width}x{frame.height}", flush=True)

        asyncio.ensure_future(frames())

    await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
    await pc.setLocalDescription(await pc.createAnswer())
    print(json.dumps({"sdp": pc.localDescription.sdp}), flush=True)
    await done.wait()


asyncio.run(main())
