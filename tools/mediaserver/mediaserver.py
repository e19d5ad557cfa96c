#!/usr/bin/python3
"""A small WebRTC media server for tests: SDES-SRTP over ICE-TCP, recorded by ffmpeg.

Signalling: HTTPS POST of an SDP offer to /rtc/room/<id>/stream/<name> on 127.0.0.1; the answer
carries the server's ICE credentials, its own SDES crypto line and one passive TCP host candidate.
Media: one TCP listener with RFC 4571 framing (a 2-byte big-endian length before each packet),
carrying STUN (aioice's stun module; this server is the controlling side), SRTP and SRTCP
(pylibsrtp). The clear RTP goes by UDP on 127.0.0.1 to an ffmpeg that records it, without
re-encoding, into an MPEG-TS file per session.

Test hooks (JSON on the same HTTPS port): status, answer modes, no checks, dropped connections,
a UDP decoy candidate, PLI/FIR on request, finished recordings. README.md tells how tests use it.
"""

import argparse
import asyncio
import base64
import hashlib
import http.server
import json
import os
import secrets
import signal
import socket
import ssl
import string
import struct
import sys
import threading
import time
import urllib.parse

from aioice import stun
import pylibsrtp

ALPHABET = string.ascii_letters + string.digits
SUITE = "AES_CM_128_HMAC_SHA1_80"
MASTER_LEN = 30  # 16-byte key and 14-byte salt
MAX_OFFER = 64 * 1024
MAX_FRAME = 65535
# Our own checks: host candidate priority of a passive TCP candidate (RFC 6544 local preference).
CHECK_PRIORITY = 1845501695
CANDIDATE_PRIORITY = 2128609279

RTCP_PSFB = 206
FMT_PLI = 1
FMT_FIR = 4


def log(fmt, *args):
    print("mediaserver: " + (fmt % args if args else fmt), file=sys.stderr, flush=True)


def new_id(n):
    return "".join(secrets.choice(ALPHABET) for _ in range(n))


# ---------------------------------------------------------------------------------------------
# SDP


class OfferError(Exception):
    pass


def parse_offer(text):
    """Reads what the server needs from an offer: ICE credentials, the first video section's
    H264 payload type and format parameters, its SDES key and the sender's SSRC."""
    session = {}
    media = []  # each: {"kind", "pts", "attrs": [(name, value)]}
    for raw in text.replace("\r\n", "\n").split("\n"):
        line = raw.strip()
        if not line:
            continue
        if len(line) < 2 or line[1] != "=":
            raise OfferError("bad sdp line: %r" % line[:40])
        kind, value = line[0], line[2:]
        if kind == "m":
            fields = value.split()
            if len(fields) < 4:
                raise OfferError("bad media line")
            media.append({"kind": fields[0], "proto": fields[2], "pts": fields[3:], "attrs": []})
        elif kind == "a":
            name, _, val = value.partition(":")
            (media[-1]["attrs"] if media else session.setdefault("attrs", [])).append((name, val))
    if not text.startswith("v=0"):
        raise OfferError("not an sdp offer")

    def attr(section, name):
        for n, v in section["attrs"]:
            if n == name:
                return v
        for n, v in session.get("attrs", []):
            if n == name:
                return v
        return None

    video = next((m for m in media if m["kind"] == "video"), None)
    if video is None:
        raise OfferError("no video section")
    ufrag, pwd = attr(video, "ice-ufrag"), attr(video, "ice-pwd")
    if not ufrag or not pwd:
        raise OfferError("no ice credentials")

    pt, fmtp = None, ""
    for n, v in video["attrs"]:
        if n == "rtpmap":
            num, _, enc = v.partition(" ")
            if enc.split("/")[0].upper() == "H264" and num in video["pts"] and pt is None:
                pt = num
    if pt is None:
        raise OfferError("no H264 format")
    feedback = []
    for n, v in video["attrs"]:
        num, _, rest = v.partition(" ")
        if n == "fmtp" and num == pt:
            fmtp = rest
        elif n == "rtcp-fb" and num == pt:
            feedback.append(rest)

    crypto = None
    for n, v in video["attrs"] + session.get("attrs", []):
        if n != "crypto":
            continue
        fields = v.split()
        if len(fields) < 3 or fields[1] != SUITE or not fields[2].startswith("inline:"):
            continue
        # Key parameters with a lifetime or key index ("|...") are refused: the agent sends none.
        try:
            master = base64.b64decode(fields[2][len("inline:"):], validate=True)
        except ValueError:
            continue
        if len(master) == MASTER_LEN and fields[0].isdigit():
            crypto = (fields[0], master)
            break
    if crypto is None:
        raise OfferError("no usable %s crypto line" % SUITE)

    ssrc = None
    for n, v in video["attrs"]:
        if n == "ssrc" and v.split(" ")[0].isdigit():
            ssrc = int(v.split(" ")[0])
            break
    return {
        "ufrag": ufrag,
        "pwd": pwd,
        "pt": int(pt),
        "fmtp": fmtp,
        "feedback": feedback,
        "mid": attr(video, "mid"),
        "proto": video["proto"],
        "tag": crypto[0],
        "master": crypto[1],
        "ssrc": ssrc,
        "mode": next((n for n, _ in video["attrs"] if n in ("sendonly", "sendrecv", "recvonly", "inactive")), ""),
    }


def make_answer(offer, sess, port, decoy_port=None):
    mid = offer["mid"] or "video"
    pt = offer["pt"]
    lines = [
        "v=0",
        "o=mediaserver %d 2 IN IP4 127.0.0.1" % sess.origin_id,
        "s=-",
        "c=IN IP4 127.0.0.1",
        "t=0 0",
        "a=group:BUNDLE %s" % mid,
        "a=msid-semantic: WMS *",
        "m=video 9 %s %d" % (offer["proto"], pt),
        "a=rtpmap:%d H264/90000" % pt,
    ]
    lines += ["a=rtcp-fb:%d %s" % (pt, fb) for fb in offer["feedback"] if fb in ("nack", "nack pli", "ccm fir")]
    if offer["fmtp"]:
        lines.append("a=fmtp:%d %s" % (pt, offer["fmtp"]))
    lines += [
        "a=recvonly",
        "a=rtcp-mux",
        "a=mid:%s" % mid,
        "a=ice-ufrag:%s" % sess.ufrag,
        "a=ice-pwd:%s" % sess.pwd,
        "a=crypto:%s %s inline:%s" % (offer["tag"], SUITE, base64.b64encode(sess.master).decode()),
    ]
    if decoy_port is not None:
        # A UDP candidate ahead of the TCP one. Its port is a TCP listener that only counts
        # connections: a client must skip it rather than dial it over TCP.
        lines.append("a=candidate:2 1 udp %d 127.0.0.1 %d typ host" % (CANDIDATE_PRIORITY + 2, decoy_port))
    lines.append("a=candidate:1 1 tcp %d 127.0.0.1 %d typ host tcptype passive" % (CANDIDATE_PRIORITY, port))
    return "\r\n".join(lines) + "\r\n"


# ---------------------------------------------------------------------------------------------
# RTP helpers


def is_rtcp(packet):
    # RFC 5761: with rtcp-mux, payload types 192-223 (marker bit included) are RTCP.
    return len(packet) >= 2 and 192 <= packet[1] <= 223


def nal_types(rtp):
    """H264 NAL unit types that start in this clear RTP packet (RFC 6184 payloads)."""
    if len(rtp) < 12:
        return []
    cc = rtp[0] & 0x0F
    off = 12 + 4 * cc
    if rtp[0] & 0x10:  # header extension
        if len(rtp) < off + 4:
            return []
        off += 4 + 4 * struct.unpack_from("!H", rtp, off + 2)[0]
    end = len(rtp)
    if rtp[0] & 0x20 and end > off:  # padding
        end -= rtp[-1]
    payload = rtp[off:end]
    if not payload:
        return []
    t = payload[0] & 0x1F
    if 1 <= t <= 23:
        return [t]
    if t == 24:  # STAP-A
        types, i = [], 1
        while i + 2 < len(payload):
            n = struct.unpack_from("!H", payload, i)[0]
            if n == 0 or i + 2 + n > len(payload):
                break
            types.append(payload[i + 2] & 0x1F)
            i += 2 + n
        return types
    if t == 28 and len(payload) >= 2 and payload[1] & 0x80:  # FU-A start fragment
        return [payload[1] & 0x1F]
    return []


def pli(sender_ssrc, media_ssrc):
    # RFC 4585 payload-specific feedback, FMT 1: header, sender SSRC, media SSRC (length 2 words).
    return struct.pack("!BBHII", 0x80 | FMT_PLI, RTCP_PSFB, 2, sender_ssrc, media_ssrc)


def fir(sender_ssrc, media_ssrc, seq):
    # RFC 5104 full intra request, FMT 4: the media SSRC field is 0 and the FCI names the
    # source (SSRC, command sequence number, 3 reserved bytes); length 4 words.
    return struct.pack("!BBHIIIB3x", 0x80 | FMT_FIR, RTCP_PSFB, 4, sender_ssrc, 0, media_ssrc, seq & 0xFF)


def frame(packet):
    return struct.pack("!H", len(packet)) + packet


def udp_port_owned(pid, port):
    """True when process `pid` holds a UDP socket bound to the port (ffmpeg's receiver). Another
    process may take a port between our probe and ffmpeg's bind: packets sent to it then would be
    lost from the recording's start."""
    suffix = ":%04X" % port
    inodes = set()
    for path in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(path) as f:
                next(f)
                for line in f:
                    cols = line.split()
                    if len(cols) > 9 and cols[1].endswith(suffix):
                        inodes.add("socket:[%s]" % cols[9])
        except OSError:
            pass
    if not inodes:
        return False
    fds = "/proc/%d/fd" % pid
    try:
        names = os.listdir(fds)
    except OSError:
        return False
    for name in names:
        try:
            if os.readlink(os.path.join(fds, name)) in inodes:
                return True
        except OSError:
            pass
    return False


def free_udp_pair():
    """An even UDP port whose odd neighbour (ffmpeg's RTCP port) is free too."""
    for _ in range(100):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1] & ~1
        s.close()
        ok = True
        for p in (port, port + 1):
            t = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                t.bind(("127.0.0.1", p))
            except OSError:
                ok = False
            finally:
                t.close()
        if ok and port > 1024:
            return port
    raise OSError("no free UDP port pair")


# ---------------------------------------------------------------------------------------------
# Sessions


class Session:
    """One offer/answer exchange and the media connection that follows it."""

    def __init__(self, server, room, stream, offer, user_agent):
        self.server = server
        self.id = len(server.sessions) + 1
        self.origin_id = secrets.randbits(48)
        self.room, self.stream = room, stream
        self.offer = offer
        self.user_agent = user_agent
        self.ufrag = new_id(16)
        self.pwd = new_id(22)
        # Our own SDES key, fresh per session: it protects what we send (SRTCP feedback).
        self.master = secrets.token_bytes(MASTER_LEN)
        self.local_ssrc = secrets.randbits(32) or 1
        self.rx = pylibsrtp.Session(pylibsrtp.Policy(key=offer["master"], ssrc_type=pylibsrtp.Policy.SSRC_ANY_INBOUND))
        self.tx = pylibsrtp.Session(pylibsrtp.Policy(key=self.master, ssrc_type=pylibsrtp.Policy.SSRC_ANY_OUTBOUND))
        self.writer = None
        self.remote_addr = None
        self.state = "answered"
        self.stats = dict(
            connections=0,
            checks_sent=0,
            check_responses=0,
            requests_received=0,
            requests_refused=0,
            rtp_packets=0,
            rtp_bytes=0,
            srtp_errors=0,
            rtcp_packets=0,
            plis_sent=0,
            firs_sent=0,
            keyframes=0,
            keyframes_since_request=0,
            request_to_keyframe_ms=None,
            unknown_packets=0,
            sender_reports=0,
            receiver_reports=0,
            pictures=0,
        )
        self.reception = Reception()
        self.media_ssrc = offer["ssrc"]
        self.nominated = False
        self.recording = os.path.join(server.dir, "session-%d.ts" % self.id)
        self.recorder = None  # None until the first RTP packet, then "running", then "finished"
        self.spawn = None
        self.stopping = None
        self.ffmpeg = None
        self.udp_port = None
        self.udp_ready = False
        self.pending = []  # clear RTP held until ffmpeg's socket is bound
        self.check_task = None
        self.checks = {}  # transaction IDs of our checks still unanswered
        self.confirmed = False
        self.last_key_ts = None  # RTP timestamp of the last key picture
        self.requested_at = None  # when the last PLI or FIR went out

    def status(self):
        return dict(
            id=self.id,
            room=self.room,
            stream=self.stream,
            state=self.state,
            user_agent=self.user_agent,
            ufrag=self.ufrag,
            remote_ufrag=self.offer["ufrag"],
            payload_type=self.offer["pt"],
            ssrc=self.media_ssrc,
            # A digest, never the key itself: enough for a test to tell two sessions' keys apart.
            key_id=hashlib.sha256(self.offer["master"]).hexdigest()[:16],
            nominated=self.nominated,
            remote_addr=list(self.remote_addr) if self.remote_addr else None,
            recording=self.recording,
            recorder=self.recorder,
            **self.stats,
        )

    # -- ffmpeg --------------------------------------------------------------------------------

    def start_recorder(self):
        """Starts ffmpeg for this session's first RTP packet; packets wait in `pending` until
        ffmpeg's UDP socket is bound, so the first key picture is not lost."""
        self.recorder = "running"
        self.spawn = asyncio.ensure_future(self.spawn_recorder())

    def write_sdp(self):
        sdp = os.path.join(self.server.dir, "session-%d.sdp" % self.id)
        pt = self.offer["pt"]
        with open(sdp, "w") as f:
            f.write(
                "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=mediaserver\nc=IN IP4 127.0.0.1\nt=0 0\n"
                "m=video %d RTP/AVP %d\na=rtpmap:%d H264/90000\na=fmtp:%d packetization-mode=1\n"
                % (self.udp_port, pt, pt, pt)
            )
        return sdp

    async def spawn_recorder(self):
        # A port taken by another process before ffmpeg binds it makes ffmpeg exit: a new pair
        # is tried then.
        for attempt in range(1, 6):
            self.udp_port = free_udp_pair()
            sdp = self.write_sdp()
            with open(os.path.join(self.server.dir, "session-%d.ffmpeg.log" % self.id), "ab") as err:
                self.ffmpeg = await asyncio.create_subprocess_exec(
                    self.server.ffmpeg, "-hide_banner", "-loglevel", "warning", "-nostdin",
                    "-protocol_whitelist", "file,udp,rtp", "-buffer_size", str(4 << 20),
                    "-reorder_queue_size", "0", "-i", sdp,
                    "-map", "0:v", "-c", "copy", "-f", "mpegts", "-flush_packets", "1", "-y", self.recording,
                    stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.DEVNULL, stderr=err)
            deadline = time.monotonic() + 30
            while self.ffmpeg.returncode is None and time.monotonic() < deadline:
                if udp_port_owned(self.ffmpeg.pid, self.udp_port):
                    self.udp_ready = True
                    for pkt in self.pending:
                        self.server.udp.sendto(pkt, ("127.0.0.1", self.udp_port))
                    self.pending.clear()
                    return
                await asyncio.sleep(0.02)
            if self.ffmpeg.returncode is None:
                log("session %d: ffmpeg did not bind port %d in 30 s", self.id, self.udp_port)
                self.ffmpeg.kill()
                await self.ffmpeg.wait()
                self.server.errors.append("session %d: no recorder" % self.id)
                return
            log("session %d: ffmpeg exited with %s (attempt %d, port %d)", self.id, self.ffmpeg.returncode,
                attempt, self.udp_port)
        self.server.errors.append("session %d: no recorder" % self.id)

    async def stop_recorder(self):
        """Ends the recording (idempotent: a second call waits for the first to finish)."""
        if self.recorder == "running":
            self.recorder = "finished"
            self.stopping = asyncio.ensure_future(self.end_ffmpeg())
        if self.stopping is not None:
            await asyncio.shield(self.stopping)

    async def end_ffmpeg(self):
        # SIGINT lets ffmpeg flush its file.
        await self.spawn
        p = self.ffmpeg
        if p is None or p.returncode is not None:
            return
        p.send_signal(signal.SIGINT)
        try:
            await asyncio.wait_for(p.wait(), 5)
        except asyncio.TimeoutError:
            p.kill()
            await p.wait()

    def forward(self, clear):
        if self.recorder is None:
            self.start_recorder()
        if self.recorder != "running":
            return
        if self.udp_ready:
            self.server.udp.sendto(clear, ("127.0.0.1", self.udp_port))
        elif len(self.pending) < 4096:
            self.pending.append(clear)

    # -- media path ----------------------------------------------------------------------------

    def send(self, packet):
        if self.writer is not None and not self.writer.is_closing():
            self.writer.write(frame(packet))

    def send_check(self):
        m = stun.Message(stun.Method.BINDING, stun.Class.REQUEST)
        m.attributes["USERNAME"] = "%s:%s" % (self.offer["ufrag"], self.ufrag)
        if self.server.modes["role"] == "controlled":
            # As some servers do: every check claims the controlled role, whatever the offer said.
            m.attributes["ICE-CONTROLLED"] = secrets.randbits(64)
        else:
            m.attributes["ICE-CONTROLLING"] = secrets.randbits(64)
            m.attributes["USE-CANDIDATE"] = None
        m.attributes["PRIORITY"] = CHECK_PRIORITY
        m.add_message_integrity(self.offer["pwd"].encode())
        self.checks[m.transaction_id] = True
        self.send(bytes(m))
        self.stats["checks_sent"] += 1

    async def check_loop(self):
        # The controlling side's checks: one at once, then at a steady pace, so the agent's
        # liveness clock always sees recent checks.
        while self.writer is not None and not self.writer.is_closing():
            if self.server.modes["checks"]:
                self.send_check()
            await asyncio.sleep(self.server.check_interval)

    def attach(self, writer):
        self.writer = writer
        self.remote_addr = writer.get_extra_info("peername")
        self.checks = {}
        self.confirmed = False  # whether STUN on this connection proved it is this session's
        self.state = "connected"
        self.stats["connections"] += 1
        self.check_task = asyncio.ensure_future(self.check_loop())
        self.report_task = asyncio.ensure_future(report_loop(self))

    def release(self, writer):
        """Undoes a guessed attach: the connection's first STUN named another session."""
        if self.writer is writer:
            self.writer = None
            self.state = "answered"
            self.stats["connections"] -= 1
            self.check_task.cancel()

    def detach(self, writer):
        if self.writer is writer:
            self.writer = None
            self.state = "disconnected"
            if self.check_task:
                self.check_task.cancel()
            if getattr(self, "report_task", None):
                self.report_task.cancel()
            # The agent never comes back on a session it left: it signals anew. So the
            # recording is complete once the connection ends.
            asyncio.ensure_future(self.stop_recorder())

    def serve_stun(self, data, writer):
        try:
            msg = stun.parse_message(data)
        except ValueError as e:
            log("session %d: bad stun: %s", self.id, e)
            self.stats["unknown_packets"] += 1
            return
        if msg.message_method != stun.Method.BINDING:
            return
        if msg.message_class == stun.Class.REQUEST:
            self.stats["requests_received"] += 1
            ok = msg.attributes.get("USERNAME", "").startswith(self.ufrag + ":") and "MESSAGE-INTEGRITY" in msg.attributes
            if ok:
                try:
                    stun.parse_message(data, integrity_key=self.pwd.encode())
                except ValueError:
                    ok = False
            if not ok:
                self.stats["requests_refused"] += 1
                err = stun.Message(stun.Method.BINDING, stun.Class.ERROR, transaction_id=msg.transaction_id)
                err.attributes["ERROR-CODE"] = (401, "Unauthorized")
                err.attributes["FINGERPRINT"] = stun.message_fingerprint(bytes(err))
                self.send(bytes(err))
                return
            self.confirmed = True
            resp = stun.Message(stun.Method.BINDING, stun.Class.RESPONSE, transaction_id=msg.transaction_id)
            resp.attributes["XOR-MAPPED-ADDRESS"] = tuple(writer.get_extra_info("peername")[:2])
            resp.add_message_integrity(self.pwd.encode())
            self.send(bytes(resp))
        elif msg.message_class == stun.Class.RESPONSE:
            if self.checks.pop(msg.transaction_id, None) is None:
                return
            try:
                stun.parse_message(data, integrity_key=self.offer["pwd"].encode())
            except ValueError:
                log("session %d: check response fails integrity", self.id)
                return
            if "MESSAGE-INTEGRITY" not in msg.attributes:
                return
            self.stats["check_responses"] += 1
            self.confirmed = True
            if not self.nominated:
                self.nominated = True
                self.state = "nominated"
                log("session %d: nominated %s", self.id, self.remote_addr)

    def serve_srtp(self, data):
        if is_rtcp(data):
            try:
                note_rtcp(self, self.rx.unprotect_rtcp(data))
                self.stats["rtcp_packets"] += 1
            except pylibsrtp.Error:
                self.stats["srtp_errors"] += 1
            return
        try:
            clear = self.rx.unprotect(data)
        except pylibsrtp.Error:
            self.stats["srtp_errors"] += 1
            return
        self.stats["rtp_packets"] += 1
        self.stats["rtp_bytes"] += len(clear)
        self.media_ssrc = struct.unpack_from("!I", clear, 8)[0]
        # A key picture is counted once, at the first IDR slice of its RTP timestamp.
        ts = struct.unpack_from("!I", clear, 4)[0]
        if ts != self.last_key_ts and 5 in nal_types(clear):
            self.last_key_ts = ts
            self.stats["keyframes"] += 1
            if self.requested_at is not None:
                if self.stats["keyframes_since_request"] == 0:
                    self.stats["request_to_keyframe_ms"] = round((time.monotonic() - self.requested_at) * 1000)
                self.stats["keyframes_since_request"] += 1
        note_arrival(self, clear)
        self.forward(clear)

    def request_keyframe(self, kind):
        """Sends a protected PLI or FIR for the publisher's SSRC; False without a connection."""
        if self.writer is None or self.writer.is_closing() or self.media_ssrc is None:
            return False
        if kind == "fir":
            packet = fir(self.local_ssrc, self.media_ssrc, self.stats["firs_sent"])
            self.stats["firs_sent"] += 1
        else:
            packet = pli(self.local_ssrc, self.media_ssrc)
            self.stats["plis_sent"] += 1
        self.send(self.tx.protect_rtcp(packet))
        self.requested_at = time.monotonic()
        self.stats["keyframes_since_request"] = 0
        self.stats["request_to_keyframe_ms"] = None
        return True


# ---------------------------------------------------------------------------------------------
# What a real media server reports back: receiver reports (RFC 3550 6.4.2) with loss, jitter and
# the echo of the last sender report, REMB behind a switch, and the arrival time of every picture.


class Reception:
    """Reception statistics of the publisher's source, as RFC 3550 appendix A.3 and A.8 count."""

    def __init__(self):
        self.base_seq = None
        self.max_seq = 0  # extended
        self.received = 0
        self.expected_prior = 0
        self.received_prior = 0
        self.jitter = 0.0
        self.transit = None
        self.last_sr = 0  # middle 32 bits of the last SR's NTP time
        self.last_sr_at = None
        self.arrivals = None  # file of picture arrivals

    def packet(self, seq, ts):
        if self.base_seq is None:
            self.base_seq = seq
            self.max_seq = seq
        else:
            ext = self.max_seq + ((seq - self.max_seq + 0x8000) % 0x10000 - 0x8000)
            self.max_seq = max(self.max_seq, ext)
        self.received += 1
        transit = time.monotonic() * 90000 - ts
        if self.transit is not None:
            d = abs(transit - self.transit)
            if d < 90000 * 10:  # a timestamp jump (a new segment) is no jitter
                self.jitter += (d - self.jitter) / 16
        self.transit = transit

    def block(self, ssrc):
        expected = self.max_seq - self.base_seq + 1
        lost = max(expected - self.received, 0)
        exp_int = expected - self.expected_prior
        rec_int = self.received - self.received_prior
        self.expected_prior, self.received_prior = expected, self.received
        fraction = 0 if exp_int <= 0 or exp_int <= rec_int else ((exp_int - rec_int) << 8) // exp_int
        dlsr = 0
        if self.last_sr_at is not None:
            dlsr = int((time.monotonic() - self.last_sr_at) * 65536)
        return struct.pack("!IB3sIIII", ssrc, fraction, min(lost, 0x7FFFFF).to_bytes(3, "big"),
                           self.max_seq & 0xFFFFFFFF, int(self.jitter), self.last_sr, dlsr)


def receiver_report(sender_ssrc, blocks):
    body = struct.pack("!I", sender_ssrc) + b"".join(blocks)
    return struct.pack("!BBH", 0x80 | len(blocks), 201, len(body) // 4) + body


def remb(sender_ssrc, media_ssrc, bitrate):
    exp = 0
    while bitrate >= (1 << 18):
        bitrate >>= 1
        exp += 1
    body = struct.pack("!II4sB", sender_ssrc, 0, b"REMB", 1) + ((exp << 18) | bitrate).to_bytes(3, "big")
    body += struct.pack("!I", media_ssrc)
    return struct.pack("!BBH", 0x80 | 15, 206, len(body) // 4) + body


SHAPED_BUFFER = 8192


def shaped(writer):
    """A small receive buffer for a shaped connection: the bottleneck's queue is then about a
    receive window, as a real link's would be, not megabytes of autotuned buffer."""
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 * SHAPED_BUFFER)


class Pacer:
    """Reads no faster than a link of `rate` bit/s would deliver: the sender's TCP backs up as
    behind a real bottleneck (with the receive buffers as its queue)."""

    def __init__(self):
        self.next = None

    async def take(self, rate, n):
        if not rate:
            self.next = None
            return
        now = time.monotonic()
        self.next = max(self.next or now, now) + n * 8 / rate
        if self.next - now > 0.002:
            await asyncio.sleep(self.next - now)


async def report_loop(sess):
    """Sends a receiver report (and a REMB when asked) about the publisher's source every
    report interval while the connection lasts."""
    server = sess.server
    while sess.writer is not None and not sess.writer.is_closing():
        await asyncio.sleep(server.report_interval)
        rec = sess.reception
        if rec.base_seq is None or sess.media_ssrc is None:
            continue
        packet = receiver_report(sess.local_ssrc, [rec.block(sess.media_ssrc)])
        if server.modes.get("remb"):
            packet += remb(sess.local_ssrc, sess.media_ssrc, int(server.modes["remb"]))
        sess.send(sess.tx.protect_rtcp(packet))
        sess.stats["receiver_reports"] += 1


def note_rtcp(sess, clear):
    """Reads the sender reports in a compound: the echo of the next receiver report."""
    at = 0
    while at + 8 <= len(clear):
        pt = clear[at + 1]
        length = (struct.unpack_from("!H", clear, at + 2)[0] + 1) * 4
        if pt == 200 and at + 28 <= len(clear):
            ntp_sec, ntp_frac, rtp_ts, packets, octets = struct.unpack_from("!IIIII", clear, at + 8)
            sess.reception.last_sr = ((ntp_sec & 0xFFFF) << 16) | (ntp_frac >> 16)
            sess.reception.last_sr_at = time.monotonic()
            sess.stats["sender_reports"] += 1
            sess.stats["last_sr"] = dict(ntp=ntp_sec + ntp_frac / 2**32, rtp=rtp_ts, packets=packets, octets=octets,
                                         wall=time.time())
        at += length


def note_arrival(sess, clear):
    """Counts the packet for the reports and writes one line per picture (at its marker bit):
    RTP timestamp, arrival (Unix seconds), whether it held an IDR slice."""
    seq, ts = struct.unpack_from("!HI", clear, 2)
    rec = sess.reception
    rec.packet(seq, ts)
    if not clear[1] & 0x80:
        return
    sess.stats["pictures"] += 1
    if rec.arrivals is None:
        rec.arrivals = open(os.path.join(sess.server.dir, "session-%d.arrivals" % sess.id), "w", buffering=1)
    rec.arrivals.write("%d %.6f %d\n" % (ts, time.time(), 1 if ts == sess.last_key_ts else 0))


# ---------------------------------------------------------------------------------------------
# Server


class MediaServer:
    def __init__(self, args):
        self.dir = args.dir
        self.ffmpeg = args.ffmpeg
        self.check_interval = args.check_interval
        self.modes = {"answer": args.answer, "checks": not args.no_checks, "accept": args.accept,
                      "candidates": args.candidates, "remb": args.remb,
                      "shape": args.shape, "role": args.check_role}
        self.report_interval = args.report_interval
        self.decoy_port = None
        self.never = None
        self.decoy_connections = 0
        self.sessions = []
        self.conns = set()
        self.media_port = None
        self.https_port = None
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.errors = []

    # Called on the event loop from the HTTP threads.

    async def offer(self, room, stream, body, user_agent):
        mode = self.modes["answer"]
        if mode == "500":
            return 500, "text/plain", "refused on request\n"
        if mode == "garbage":
            return 201, "application/sdp", "this is not a session description\r\n"
        if mode == "hang":
            await asyncio.sleep(3600)  # takes the offer and never answers
        try:
            offer = parse_offer(body)
        except OfferError as e:
            self.errors.append(str(e))
            log("bad offer for %s/%s: %s", room, stream, e)
            return 400, "text/plain", str(e) + "\n"
        sess = Session(self, room, stream, offer, user_agent)
        self.sessions.append(sess)
        log("session %d: room %s stream %s ssrc %s", sess.id, room, stream, offer["ssrc"])
        decoy = self.decoy_port if self.modes["candidates"] == "udp-first" else None
        port = self.never_port() if self.modes["accept"] == "never" else self.media_port
        answer = make_answer(offer, sess, port, decoy)
        if mode == "no-video":
            answer = answer.replace("m=video 9 ", "m=video 0 ", 1)  # rejects the video
        return 201, "application/sdp", answer

    def never_port(self):
        # A listener whose accept queue is full and never drained: a connection to it never
        # completes (the kernel drops its SYNs).
        if self.never is None:
            ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            ls.bind(("127.0.0.1", 0))
            ls.listen(0)
            fill = []
            for _ in range(2):
                c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                c.setblocking(False)
                c.connect_ex(ls.getsockname())
                fill.append(c)
            self.never = (ls, fill)
        return self.never[0].getsockname()[1]

    async def control(self, method, path, body):
        if method == "GET" and path == "/control/status":
            return 200, self.status()
        if method != "POST":
            return 405, {"error": "method not allowed"}
        if path == "/control/mode":
            try:
                req = json.loads(body or "{}")
            except ValueError:
                return 400, {"error": "bad json"}
            allowed = {"answer": ("ok", "500", "garbage", "no-video", "hang"), "accept": ("ok", "drop", "never"), "candidates": ("tcp", "udp-first"),
                       "role": ("controlling", "controlled")}
            for k, v in req.items():
                if k == "checks" and isinstance(v, bool):
                    self.modes[k] = v
                elif k in ("remb", "shape") and isinstance(v, int) and v >= 0:
                    self.modes[k] = v
                elif k in allowed and v in allowed[k]:
                    self.modes[k] = v
                else:
                    return 400, {"error": "bad mode %s" % k}
            return 200, self.status()
        if path == "/control/drop":
            n = len(self.conns)
            for w in list(self.conns):
                w.close()
            return 200, {"dropped": n}
        if path == "/control/finish":
            # Ends every recording so that its file is complete; media keeps being counted.
            running = [s for s in self.sessions if s.recorder == "running"]
            for s in running:
                await s.stop_recorder()
            return 200, {"finished": len(running)}
        if path in ("/control/pli", "/control/fir"):
            n = sum(1 for s in self.sessions if s.request_keyframe(path.rsplit("/", 1)[1]))
            return 200, {"sent": n}
        return 404, {"error": "no such route"}

    def status(self):
        return {
            "https_port": self.https_port,
            "media_port": self.media_port,
            "decoy_connections": self.decoy_connections,
            "modes": dict(self.modes),
            "errors": list(self.errors),
            "sessions": [s.status() for s in self.sessions],
        }

    def session_for(self, data):
        """The session a STUN request names in its USERNAME ("<our ufrag>:<their ufrag>")."""
        if not data or data[0] > 3:
            return None
        try:
            msg = stun.parse_message(data)
        except ValueError:
            return None
        user = msg.attributes.get("USERNAME", "")
        for s in reversed(self.sessions):
            if user == "%s:%s" % (s.ufrag, s.offer["ufrag"]):
                return s
        return None

    async def serve_media(self, reader, writer):
        if self.modes["accept"] == "drop":
            writer.close()
            return
        self.conns.add(writer)
        # The agent connects right after the answer: until its first STUN names the session,
        # the newest session without a connection is taken, so our checks start at once.
        sess = next((s for s in reversed(self.sessions) if s.writer is None and s.state == "answered"), None)
        if sess:
            sess.attach(writer)
        pacer = Pacer()
        if self.modes.get("shape"):
            shaped(writer)
        try:
            while True:
                head = await reader.readexactly(2)
                (n,) = struct.unpack("!H", head)
                data = await reader.readexactly(n) if n else b""
                await pacer.take(self.modes.get("shape", 0), 2 + n)
                if not data:
                    continue
                first = data[0]
                if first <= 3:
                    named = self.session_for(data)
                    if named is not None and named is not sess:
                        if sess:
                            (sess.detach if sess.confirmed else sess.release)(writer)
                        sess = named
                        if sess.writer is not None and sess.writer is not writer:
                            sess.writer.close()
                        sess.attach(writer)
                    if sess:
                        sess.serve_stun(data, writer)
                elif 128 <= first <= 191 and sess is not None:
                    sess.serve_srtp(data)
                elif sess is not None:
                    sess.stats["unknown_packets"] += 1
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            self.conns.discard(writer)
            if sess:
                sess.detach(writer)
            writer.close()

    async def run(self, args):
        loop = asyncio.get_running_loop()
        # Behind a shaped link our own buffers must stay small, or they would be a queue of
        # seconds that the publisher cannot see.
        limit = {"limit": SHAPED_BUFFER} if args.shape else {}
        media = await asyncio.start_server(self.serve_media, "127.0.0.1", args.media_port, **limit)
        self.media_port = media.sockets[0].getsockname()[1]

        def decoy_conn(reader, writer):
            self.decoy_connections += 1
            writer.close()

        decoy = await asyncio.start_server(decoy_conn, "127.0.0.1", 0)
        self.decoy_port = decoy.sockets[0].getsockname()[1]

        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        httpd = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(self, loop))
        httpd.daemon_threads = True
        # The TLS handshake runs in the request's own thread (Handler.setup), so one client that
        # never completes it cannot hold up the others.
        httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True, do_handshake_on_connect=False)
        self.https_port = httpd.server_address[1]
        threading.Thread(target=httpd.serve_forever, daemon=True).start()

        stop = asyncio.Event()
        for sig in (signal.SIGINT, signal.SIGTERM):
            loop.add_signal_handler(sig, stop.set)
        ready = {"https_port": self.https_port, "media_port": self.media_port, "pid": os.getpid()}
        if args.ready_file:
            tmp = args.ready_file + ".tmp"
            with open(tmp, "w") as f:
                json.dump(ready, f)
            os.replace(tmp, args.ready_file)
        log("ready https=%d media=%d", self.https_port, self.media_port)
        await stop.wait()

        httpd.shutdown()
        media.close()
        decoy.close()
        for w in list(self.conns):
            w.close()
        for s in self.sessions:
            await s.stop_recorder()
        log("stopped")


def make_handler(server, loop):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        timeout = 15

        def setup(self):
            super().setup()
            try:
                self.request.do_handshake()
            except (ssl.SSLError, OSError) as e:
                log("tls: %s", e)
                self.close_connection = True
                self.handshake_failed = True

        def handle(self):
            if not getattr(self, "handshake_failed", False):
                super().handle()

        def log_message(self, fmt, *args):
            log("http: " + fmt, *args)

        def reply(self, status, ctype, body):
            data = body.encode() if isinstance(body, str) else body
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def body(self):
            try:
                n = int(self.headers.get("Content-Length", "0"))
            except ValueError:
                n = -1
            if n < 0 or n > MAX_OFFER:
                self.close_connection = True
                # Read a moderately large body to its end so the client, still sending, sees
                # the 413 rather than a reset connection.
                if 0 < n <= 16 * MAX_OFFER:
                    self.rfile.read(n)
                return None
            return self.rfile.read(n).decode("utf-8", "replace")

        def call(self, coro):
            return asyncio.run_coroutine_threadsafe(coro, loop).result(30)

        def do_GET(self):
            path = urllib.parse.urlsplit(self.path).path
            status, obj = self.call(server.control("GET", path, ""))
            self.reply(status, "application/json", json.dumps(obj))

        def do_POST(self):
            path = urllib.parse.urlsplit(self.path).path
            body = self.body()
            if body is None:
                self.reply(413, "text/plain", "body too large\n")
                return
            if path.startswith("/control/"):
                status, obj = self.call(server.control("POST", path, body))
                self.reply(status, "application/json", json.dumps(obj))
                return
            parts = path.split("/")
            # "", "rtc", "room", <id>, "stream", <name>: each name is one escaped path segment.
            if len(parts) != 6 or parts[1:3] != ["rtc", "room"] or parts[4] != "stream" or not parts[3] or not parts[5]:
                self.reply(404, "text/plain", "no such route\n")
                return
            room, stream = urllib.parse.unquote(parts[3]), urllib.parse.unquote(parts[5])
            status, ctype, text = self.call(server.offer(room, stream, body, self.headers.get("User-Agent", "")))
            self.reply(status, ctype, text)

    return Handler


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--cert", required=True, help="server certificate (PEM) for the HTTPS endpoint")
    p.add_argument("--key", required=True, help="its private key (PEM)")
    p.add_argument("--dir", required=True, help="directory for recordings and ffmpeg logs")
    p.add_argument("--port", type=int, default=0, help="HTTPS port (0: any free port)")
    p.add_argument("--media-port", type=int, default=0, help="TCP media port (0: any free port)")
    p.add_argument("--ready-file", help="written (JSON with the ports) once both ports listen")
    p.add_argument("--answer", choices=("ok", "500", "garbage", "no-video", "hang"), default="ok", help="how offers are answered")
    p.add_argument("--no-checks", action="store_true", help="never send connectivity checks")
    p.add_argument("--accept", choices=("ok", "drop", "never"), default="ok", help="drop media connections at once")
    p.add_argument("--candidates", choices=("tcp", "udp-first"), default="tcp",
                   help="udp-first: the answer also holds a UDP candidate, ahead of the TCP one")
    p.add_argument("--check-role", choices=("controlling", "controlled"), default="controlling",
                   help="controlled: our checks claim ICE-CONTROLLED (and nominate nothing)")
    p.add_argument("--check-interval", type=float, default=1.0, help="seconds between our checks")
    p.add_argument("--report-interval", type=float, default=1.0, help="seconds between our receiver reports")
    p.add_argument("--shape", type=int, default=0, help="read media no faster than this many bit/s (0: at once)")
    p.add_argument("--remb", type=int, default=0, help="a REMB of this many bit/s with every receiver report (0: none)")
    p.add_argument("--ffmpeg", default="ffmpeg")
    args = p.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    asyncio.run(MediaServer(args).run(args))


if __name__ == "__main__":
    main()
