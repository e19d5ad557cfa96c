#!/usr/bin/python3
"""Proves the test media server against a client of our own: offer and answer over HTTPS,
ICE checks both ways over framed TCP, SRTP-protected H.264 made by ffmpeg from a lavfi source,
a protected PLI back, and ffprobe of what the server recorded."""

import asyncio
import base64
import http.client
import json
import os
import secrets
import select
import signal
import socket
import ssl
import string
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from aioice import stun
import pylibsrtp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mediaserver  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "mediaserver.py")
ALPHABET = string.ascii_letters + string.digits
WAIT = 20  # seconds: an upper bound for things that normally take milliseconds


def new_id(n):
    return "".join(secrets.choice(ALPHABET) for _ in range(n))


def run(cmd):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise RuntimeError("%s: %s" % (cmd[0], r.stderr))
    return r.stdout


def make_ca(d):
    """A CA (ca.pem) and a certificate for the DNS name localhost (server.pem, server.key)."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run(["openssl", "req", "-x509", *ec, "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "1",
         "-subj", "/CN=Test ca", "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    run(["openssl", "req", *ec, "-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=localhost"])
    with open(d + "/ext.cnf", "w") as f:
        f.write("subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run(["openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
         "-CAcreateserial", "-out", d + "/server.pem", "-days", "1", "-extfile", d + "/ext.cnf"])


def wait_for(what, pred, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def make_offer(c):
    """The offer as the agent sends it, line by line."""
    lines = [
        "v=0", "o=zarn 0 0 IN IP4 127.0.0.1", "s=" + c.ufrag, "c=IN IP4 127.0.0.1", "t=0 0",
        "a=msid-semantic: WMS *", "a=ice-options:trickle", "m=video 9 UDP/TLS/RTP/SAVPF 120",
        "a=rtpmap:120 H264/90000", "a=rtcp-fb:120 nack", "a=rtcp-fb:120 nack pli", "a=rtcp-fb:120 ccm fir",
        "a=rtcp-fb:120 goog-remb", "a=fmtp:120 level-asymmetry-allowed=1;packetization-mode=1",
        "a=sendonly", "a=rtcp-mux", "a=mid:video", "a=ice-ufrag:" + c.ufrag, "a=ice-pwd:" + c.pwd,
        "a=setup:actpass", "a=crypto:0 AES_CM_128_HMAC_SHA1_80 inline:" + base64.b64encode(c.master).decode(),
        "a=ssrc:%d cname:stream" % c.ssrc, "a=ssrc:%d msid:stream %s" % (c.ssrc, new_id(16)),
    ]
    return "\r\n".join(lines) + "\r\n"


def is_idr_start(rtp):
    """Whether this packet from ffmpeg's RTP muxer (12-byte header) starts an IDR slice."""
    t = rtp[12] & 0x1F
    return t == 5 or (t == 28 and rtp[13] & 0x80 and rtp[13] & 0x1F == 5)


def signed(packet, pwd):
    """The STUN message, which must carry MESSAGE-INTEGRITY made with this password."""
    m = stun.parse_message(packet, integrity_key=pwd.encode())  # raises on a wrong digest
    assert "MESSAGE-INTEGRITY" in m.attributes, m
    return m


def attrs(sdp, name):
    return [l.split(":", 1)[1] for l in sdp.split("\r\n") if l.startswith("a=" + name + ":")]


class Client:
    """The publishing side: fresh ICE credentials, SDES key and SSRC."""

    def __init__(self):
        self.ufrag, self.pwd = new_id(16), new_id(22)
        self.master = secrets.token_bytes(30)
        self.ssrc = secrets.randbits(32) or 1
        self.sock = None
        self.buf = b""

    def take_answer(self, sdp):
        self.server_ufrag = attrs(sdp, "ice-ufrag")[0]
        self.server_pwd = attrs(sdp, "ice-pwd")[0]
        tag, suite, key = attrs(sdp, "crypto")[0].split()
        self.server_master = base64.b64decode(key[len("inline:"):])
        self.candidate = next(c.split() for c in attrs(sdp, "candidate") if c.split()[2] == "tcp")
        self.tx = pylibsrtp.Session(pylibsrtp.Policy(key=self.master, ssrc_type=pylibsrtp.Policy.SSRC_ANY_OUTBOUND))
        self.rx = pylibsrtp.Session(
            pylibsrtp.Policy(key=self.server_master, ssrc_type=pylibsrtp.Policy.SSRC_ANY_INBOUND))
        return tag, suite

    def connect(self):
        self.sock = socket.create_connection((self.candidate[4], int(self.candidate[5])), timeout=WAIT)

    def send(self, packet):
        self.sock.sendall(struct.pack("!H", len(packet)) + packet)

    def recv(self):
        """The next framed packet; b"" when the server closed the connection."""
        while True:
            if len(self.buf) >= 2:
                (n,) = struct.unpack_from("!H", self.buf)
                if len(self.buf) >= 2 + n:
                    p, self.buf = self.buf[2:2 + n], self.buf[2 + n:]
                    return p
            try:
                more = self.sock.recv(65536)
            except ConnectionResetError:
                more = b""
            if not more:
                return b""
            self.buf += more

    def request(self, pwd=None):
        m = stun.Message(stun.Method.BINDING, stun.Class.REQUEST)
        m.attributes["USERNAME"] = "%s:%s" % (self.server_ufrag, self.ufrag)
        m.attributes["ICE-CONTROLLED"] = secrets.randbits(64)
        m.attributes["USE-CANDIDATE"] = None
        m.attributes["PRIORITY"] = 2105524479
        m.add_message_integrity((pwd or self.server_pwd).encode())
        self.send(bytes(m))
        return m.transaction_id

    def answer_check(self, data):
        """Checks the server's connectivity check and answers it as the controlled side."""
        m = signed(data, self.pwd)
        assert m.message_class == stun.Class.REQUEST, m
        assert m.attributes["USERNAME"] == "%s:%s" % (self.ufrag, self.server_ufrag)
        assert "ICE-CONTROLLING" in m.attributes and "USE-CANDIDATE" in m.attributes
        r = stun.Message(stun.Method.BINDING, stun.Class.RESPONSE, transaction_id=m.transaction_id)
        r.attributes["XOR-MAPPED-ADDRESS"] = self.sock.getpeername()[:2]
        r.add_message_integrity(self.pwd.encode())
        self.send(bytes(r))


class MediaServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="mediaserver-")
        d = cls.tmp.name
        make_ca(d)
        cls.ctx = ssl.create_default_context(cafile=d + "/ca.pem")
        ready = d + "/ready.json"
        cls.proc = subprocess.Popen(
            [sys.executable, SERVER, "--cert", d + "/server.pem", "--key", d + "/server.key", "--dir", d + "/rec",
             "--ready-file", ready, "--check-interval", "0.2"])
        wait_for("the server's ready file", lambda: os.path.exists(ready) or cls.proc.poll() is not None)
        assert cls.proc.poll() is None, "server exited"
        with open(ready) as f:
            cls.ports = json.load(f)

    @classmethod
    def tearDownClass(cls):
        cls.proc.send_signal(signal.SIGTERM)
        cls.proc.wait(WAIT)
        cls.tmp.cleanup()

    def setUp(self):
        self.post("/control/mode", json.dumps({"answer": "ok", "checks": True, "accept": "ok", "candidates": "tcp"}))
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            if c.sock:
                c.sock.close()

    def http(self, method, path, body=None, headers=None):
        conn = http.client.HTTPSConnection("localhost", self.ports["https_port"], context=self.ctx, timeout=WAIT)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return r.status, r.read().decode()
        finally:
            conn.close()

    def post(self, path, body=""):
        return self.http("POST", path, body)

    def status(self):
        code, body = self.http("GET", "/control/status")
        self.assertEqual(code, 200)
        return json.loads(body)

    def session(self, client):
        return next(s for s in self.status()["sessions"] if s["remote_ufrag"] == client.ufrag)

    def publish(self, path="/rtc/room/r1/stream/s1"):
        c = Client()
        self.clients.append(c)
        code, sdp = self.http("POST", path, make_offer(c),
                              {"Content-Type": "application/sdp", "User-Agent": "selftest/1"})
        return c, code, sdp

    def connected(self, c=None):
        """A client whose answer was taken and whose TCP connection is nominated."""
        if c is None:
            c, code, sdp = self.publish()
            self.assertEqual(code, 201, sdp)
            c.take_answer(sdp)
        c.connect()
        tx = c.request()
        got_response = False
        while not got_response or not self.session(c)["nominated"]:
            p = c.recv()
            self.assertTrue(p, "connection closed")
            m = stun.parse_message(p)
            if m.message_class == stun.Class.REQUEST and m.attributes["USERNAME"].startswith(c.ufrag + ":"):
                c.answer_check(p)
            elif m.message_class == stun.Class.REQUEST:
                continue  # meant for a newer session, before our request named ours
            else:
                self.assertEqual((m.message_class, m.transaction_id), (stun.Class.RESPONSE, tx))
                signed(p, c.server_pwd)
                self.assertEqual(m.attributes["XOR-MAPPED-ADDRESS"], c.sock.getsockname()[:2])
                got_response = True
        return c

    def test_publishes_protected_h264_into_a_recording(self):
        c, code, sdp = self.publish("/rtc/room/r%201/stream/screen%2Fone")
        self.assertEqual(code, 201, sdp)
        tag, suite = c.take_answer(sdp)
        self.assertEqual((tag, suite), ("0", "AES_CM_128_HMAC_SHA1_80"))
        self.assertNotEqual(c.server_master, c.master)
        self.assertEqual(len(c.server_master), 30)
        self.assertEqual(c.candidate[2:8], ["tcp", c.candidate[3], "127.0.0.1", str(self.ports["media_port"]),
                                           "typ", "host"])
        self.assertEqual(c.candidate[8:], ["tcptype", "passive"])
        self.assertIn("a=recvonly\r\n", sdp)
        self.assertIn("a=rtpmap:120 H264/90000\r\n", sdp)
        s = self.session(c)
        self.assertEqual((s["room"], s["stream"], s["user_agent"], s["ssrc"]), ("r 1", "screen/one", "selftest/1", c.ssrc))

        # Checks both ways, the server's first without waiting for ours.
        c.connect()
        first = c.recv()
        c.answer_check(first)
        tx = c.request()
        while True:
            p = c.recv()
            m = stun.parse_message(p)
            if m.message_class == stun.Class.RESPONSE and m.transaction_id == tx:
                signed(p, c.server_pwd)
                break
            c.answer_check(p)
        wait_for("nomination", lambda: self.session(c)["nominated"])

        # H.264 RTP from ffmpeg (key pictures at 0, 1 and 2 s), protected here and sent framed. A PLI
        # goes out with the first packet and a FIR with the second key picture; each must come back
        # protected for our SSRC, and the server must see a key picture after each.
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        udp.bind(("127.0.0.1", 0))
        enc = subprocess.Popen(
            ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi",
             "-i", "testsrc=size=320x240:rate=25", "-t", "3", "-c:v", "libx264", "-preset", "ultrafast",
             "-tune", "zerolatency", "-profile:v", "baseline", "-pix_fmt", "yuv420p", "-g", "25",
             "-f", "rtp", "-payload_type", "120",
             # The muxer takes the SSRC as a signed 32-bit number.
             "-ssrc", str(c.ssrc - (1 << 32) if c.ssrc >= 1 << 31 else c.ssrc),
             "rtp://127.0.0.1:%d?pkt_size=1200" % udp.getsockname()[1]], stdout=subprocess.DEVNULL)
        sent, feedback, asked, key_times = 0, [], [], set()
        while True:
            ready, _, _ = select.select([udp, c.sock], [], [], 0.2)
            if udp in ready:
                clear = udp.recv(65536)
                c.send(c.tx.protect(clear))
                sent += 1
                if is_idr_start(clear):
                    key_times.add(clear[4:8])
                kind = "pli" if sent == 1 else "fir" if len(key_times) == 2 and len(asked) == 1 else None
                if kind:
                    self.assertEqual(json.loads(self.post("/control/" + kind)[1])["sent"], 1)
                    asked.append(kind)
            elif c.sock in ready:
                c.buf += c.sock.recv(65536)
                while len(c.buf) >= 2 and len(c.buf) >= 2 + struct.unpack_from("!H", c.buf)[0]:
                    p = c.recv()
                    if p[0] >= 128:
                        rtcp = c.rx.unprotect_rtcp(p)
                        # The server's receiver reports come on their own clock; only the
                        # payload-specific feedback answers what was asked.
                        if rtcp[1] == 206:
                            feedback.append(rtcp)
            elif enc.poll() is not None:
                break
        udp.close()
        self.assertEqual(enc.returncode, 0)
        self.assertEqual(asked, ["pli", "fir"])
        wait_for("every packet", lambda: self.session(c)["rtp_packets"] == sent)
        s = self.session(c)
        self.assertEqual(s["srtp_errors"], 0)
        self.assertGreaterEqual(s["keyframes"], 3)
        self.assertGreaterEqual(s["keyframes_since_request"], 1)
        self.assertIsInstance(s["request_to_keyframe_ms"], int)

        self.assertEqual(len(feedback), 2)
        pli, fir = feedback
        self.assertEqual(struct.unpack("!BBHII", pli)[:3] + struct.unpack("!BBHII", pli)[4:], (0x81, 206, 2, c.ssrc))
        self.assertEqual(len(fir), 20)
        self.assertEqual(struct.unpack("!BBHIII", fir[:16])[:3] + struct.unpack("!BBHIII", fir[:16])[4:],
                         (0x84, 206, 4, 0, c.ssrc))

        self.assertEqual(json.loads(self.post("/control/finish")[1])["finished"] >= 1, True)
        probe = json.loads(run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                                "-show_entries", "stream=codec_name,width,height,nb_read_frames",
                                "-of", "json", s["recording"]]))["streams"][0]
        self.assertEqual((probe["codec_name"], probe["width"], probe["height"]), ("h264", 320, 240))
        self.assertGreaterEqual(int(probe["nb_read_frames"]), 40)
        first = json.loads(run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#1",
                                "-show_entries", "frame=key_frame,pict_type", "-of", "json",
                                s["recording"]]))["frames"][0]
        self.assertEqual((first["key_frame"], first["pict_type"]), (1, "I"))

    def test_refuses_what_it_cannot_answer(self):
        good = Client()
        offer = make_offer(good)
        key = base64.b64encode(good.master).decode()
        cases = [
            ("no crypto line", "/rtc/room/r/stream/s", offer.replace("a=crypto:", "a=fingerprint:"), 400),
            ("key lifetime", "/rtc/room/r/stream/s", offer.replace(key, key + "|2^31"), 400),
            ("short key", "/rtc/room/r/stream/s", offer.replace(key, base64.b64encode(b"k" * 29).decode()), 400),
            ("other suite", "/rtc/room/r/stream/s", offer.replace("_SHA1_80", "_SHA1_32"), 400),
            ("no H264", "/rtc/room/r/stream/s", offer.replace("H264/90000", "VP8/90000"), 400),
            ("no ice-pwd", "/rtc/room/r/stream/s", offer.replace("a=ice-pwd:", "a=x-pwd:"), 400),
            ("not sdp", "/rtc/room/r/stream/s", "hello", 400),
            ("no stream name", "/rtc/room/r/stream/", offer, 404),
            ("extra segment", "/rtc/room/r/stream/s/x", offer, 404),
            ("too large", "/rtc/room/r/stream/s", offer + "a=x\r\n" * 20000, 413),
        ]
        before = len(self.status()["sessions"])
        for name, path, body, want in cases:
            with self.subTest(name):
                code, text = self.http("POST", path, body)
                self.assertEqual(code, want, text)
        self.assertEqual(len(self.status()["sessions"]), before)

    def test_sessions_have_their_own_credentials_and_connections(self):
        clients = []
        for _ in range(2):
            c, code, sdp = self.publish()
            self.assertEqual(code, 201, sdp)
            c.take_answer(sdp)
            clients.append(c)
        older, newer = clients
        for a, b in zip(*[(c.server_ufrag, c.server_pwd, c.server_master) for c in clients]):
            self.assertNotEqual(a, b)
        # The older session's client connects first: its STUN request, not arrival order,
        # decides the session, and the newer one stays free for its own client.
        self.connected(older)
        self.assertEqual(self.session(newer)["state"], "answered")
        self.connected(newer)
        self.assertEqual([self.session(c)["connections"] for c in clients], [1, 1])

    def test_failure_modes(self):
        # A client that never starts its TLS handshake holds up nobody else.
        with socket.create_connection(("127.0.0.1", self.ports["https_port"]), timeout=WAIT):
            self.assertEqual(self.status()["https_port"], self.ports["https_port"])

        # Answers refused or unreadable.
        self.post("/control/mode", '{"answer": "500"}')
        self.assertEqual(self.publish()[1], 500)
        self.post("/control/mode", '{"answer": "garbage"}')
        _, code, body = self.publish()
        self.assertEqual(code, 201)
        self.assertFalse(body.startswith("v=0"))
        self.assertEqual(self.post("/control/mode", '{"answer": "maybe"}')[0], 400)
        self.post("/control/mode", '{"answer": "ok"}')

        # A request signed with another password gets a 401 error response, without integrity.
        c = self.connected()
        tx = c.request(pwd=new_id(22))
        while True:
            m = stun.parse_message(c.recv())
            if m.transaction_id == tx:
                break
        self.assertEqual(m.message_class, stun.Class.ERROR)
        self.assertEqual(m.attributes["ERROR-CODE"][0], 401)
        self.assertNotIn("MESSAGE-INTEGRITY", m.attributes)
        self.assertEqual(self.session(c)["requests_refused"], 1)

        # Dropping the connection now.
        self.assertEqual(json.loads(self.post("/control/drop")[1])["dropped"], 1)
        while c.recv():
            pass
        wait_for("the session to notice", lambda: self.session(c)["state"] == "disconnected")

        # Never sending checks: our own check is still answered, and that answer comes first.
        self.post("/control/mode", '{"checks": false}')
        c, code, sdp = self.publish()
        c.take_answer(sdp)
        c.connect()
        tx = c.request()
        m = stun.parse_message(c.recv())
        self.assertEqual((m.message_class, m.transaction_id), (stun.Class.RESPONSE, tx))
        self.assertEqual(self.session(c)["checks_sent"], 0)
        self.post("/control/mode", '{"checks": true}')

        # A UDP candidate ahead of the TCP one leads to a listener that counts who dials it.
        self.post("/control/mode", '{"candidates": "udp-first"}')
        c, code, sdp = self.publish()
        cands = [x.split() for x in attrs(sdp, "candidate")]
        self.assertEqual([x[2] for x in cands], ["udp", "tcp"])
        self.assertEqual(self.status()["decoy_connections"], 0)
        socket.create_connection(("127.0.0.1", int(cands[0][5])), timeout=WAIT).close()
        wait_for("the decoy to count", lambda: self.status()["decoy_connections"] == 1)
        self.post("/control/mode", '{"candidates": "tcp"}')

        # Dropping every new connection at once.
        self.post("/control/mode", '{"accept": "drop"}')
        c, code, sdp = self.publish()
        c.take_answer(sdp)
        c.connect()
        self.assertEqual(c.recv(), b"")
        self.assertEqual(self.session(c)["connections"], 0)


class NalTypesTest(unittest.TestCase):
    """Which H.264 NAL units start in a clear RTP packet: the key-picture count rests on it."""

    def test_payload_forms(self):
        head = bytes([0x80, 120]) + bytes(10)
        csrc_ext = bytes([0x91, 120]) + bytes(10) + bytes(4) + b"\xbe\xde\x00\x01" + bytes(4)
        stap = b"\x18" + b"\x00\x02\x67\x42" + b"\x00\x02\x68\xce" + b"\x00\x03\x65\x88\x80"
        cases = [
            ("single IDR", head + b"\x65\x88", [5]),
            ("single non-IDR slice", head + b"\x41\x9a", [1]),
            ("single SPS", head + b"\x67\x42", [7]),
            ("FU-A start of an IDR", head + b"\x7c\x85\x88", [5]),
            ("FU-A middle of an IDR", head + b"\x7c\x05\x88", []),
            ("FU-A end of an IDR", head + b"\x7c\x45\x88", []),
            ("STAP-A of SPS, PPS and IDR", head + stap, [7, 8, 5]),
            ("STAP-A cut short", head + stap[:-2], [7, 8]),
            ("CSRC and header extension skipped", csrc_ext + b"\x65\x88", [5]),
            ("padding only", bytes([0xA0, 120]) + bytes(10) + b"\x00\x00\x02", []),
            ("no payload", head, []),
            ("short header", head[:11], []),
        ]
        for name, packet, want in cases:
            with self.subTest(name):
                self.assertEqual(mediaserver.nal_types(packet), want)


class RecorderPortTest(unittest.TestCase):
    """A session's first packets wait for ffmpeg's own socket: sent to a port another process took
    meanwhile, the recording would begin without them."""

    def test_the_port_check_names_its_owner(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        other = subprocess.Popen(["sleep", "60"])
        try:
            self.assertTrue(mediaserver.udp_port_owned(os.getpid(), port))
            self.assertFalse(mediaserver.udp_port_owned(other.pid, port), "bound, but by another process")
            s.close()
            self.assertFalse(mediaserver.udp_port_owned(os.getpid(), port))
        finally:
            other.kill()
            other.wait()

    def test_a_taken_port_is_given_up_for_another(self):
        taken = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        taken.bind(("127.0.0.1", 0))
        ports = [taken.getsockname()[1], mediaserver.free_udp_pair()]
        picks = list(ports)
        receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        with tempfile.TemporaryDirectory(prefix="mediaserver-") as d:
            server = type("Server", (), dict(dir=d, ffmpeg="ffmpeg", udp=receiver, errors=[]))()
            sess = mediaserver.Session.__new__(mediaserver.Session)
            sess.server, sess.id, sess.offer = server, 1, {"pt": 96}
            sess.recording = os.path.join(d, "session-1.ts")
            sess.udp_port, sess.udp_ready, sess.ffmpeg, sess.pending = None, False, None, []
            async def record():
                try:
                    await sess.spawn_recorder()
                finally:
                    if sess.ffmpeg is not None and sess.ffmpeg.returncode is None:
                        sess.ffmpeg.kill()
                        await sess.ffmpeg.wait()

            orig = mediaserver.free_udp_pair
            mediaserver.free_udp_pair = lambda: picks.pop(0)
            try:
                asyncio.run(record())
            finally:
                mediaserver.free_udp_pair = orig
                taken.close()
                receiver.close()
            self.assertEqual(picks, [], "both ports tried")
            self.assertTrue(sess.udp_ready)
            self.assertEqual(sess.udp_port, ports[1])
            self.assertEqual(server.errors, [])
            with open(os.path.join(d, "session-1.ffmpeg.log")) as f:
                self.assertIn("bind", f.read().lower(), "the first ffmpeg could not bind")


if __name__ == "__main__":
    unittest.main(verbosity=2)
