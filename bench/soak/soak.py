#!/usr/bin/python3
"""Soak run: the agent shares a moving desktop for a long time while its peers keep failing.

Everything runs inside a network namespace this script makes (and removes) itself, so the only
addresses used are that namespace's loopback, and the link can be throttled with tc without
touching anyone else's traffic. In it: Xvfb with a moving picture and a pointer that keeps
moving, tools/devservice (the service and its message channel), nginx-rtmp and
tools/mediaserver (WebRTC, with a CA made for the run), and the agent. A five-minute schedule of
orders and faults repeats until the time is up; every 5 s the agent's memory, descriptors,
threads and CPU time, the bitrate through the link and whether the server gets decodable
pictures are sampled. At the end the agent is stopped through the channel.

    sudo bench/soak/soak.py [--minutes 60] [--out build/soak] [--agent PATH | --no-build]

--agent takes the program or a build tree (build/tsan, build/dev: its src/main program). Writes
OUT/samples.csv, OUT/faults.csv, OUT/pictures.csv, OUT/recordings.csv, OUT/load.csv (the
machine's load average every minute, with `uptime`'s line), OUT/soak.png and OUT/summary.txt;
the peers' logs and the recordings stay under OUT/run/. Needs root (ip netns, tc).
"""

import argparse
import csv
import ctypes
import glob
import json
import math
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PY = "/usr/bin/python3"  # the media server needs Debian's packages

HTTP_PORT = 18089    # devservice (message channel, never throttled)
RTMP_PORT = 11935    # nginx-rtmp
RTC_PORT = 18443     # media server signalling and control (HTTPS)
MEDIA_PORT = 18444   # media server ICE-TCP
CYCLE = 300          # seconds; the schedule repeats
SAMPLE = 5.0
LOAD_SAMPLE = 60.0   # the machine's load, to read a late recovery against
AGENT_IN_TREE = "src/main/vostrel-screensharing"
RECOVERY_TARGET = 5.0
RSS_TARGET_KIB = 4 * 1024


def now():
    return time.monotonic()


def log(msg):
    print(f"soak: {msg}", flush=True)


class Fail(Exception):
    pass


def wait_for(what, cond, timeout=30.0, step=0.1):
    end = now() + timeout
    while now() < end:
        try:
            if cond():
                return
        except Exception:
            pass
        time.sleep(step)
    raise Fail(f"gave up waiting for {what}")


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


# ---------------------------------------------------------------------------------------------
# The recording side: which pictures reach the servers, and when.


class FlvFollower:
    """Reads nginx-rtmp's recordings as they grow. A picture is decodable once its file holds
    the AVC sequence header and a key picture at or before it."""

    def __init__(self, path):
        self.path = path
        self.offset = 13  # FLV header and the first previous-tag-size
        self.seq = False
        self.key = False

    def read(self):
        """Returns the number of decodable pictures appended since the last call."""
        n = 0
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except OSError:
            return 0
        pos = 0
        while len(data) - pos >= 11:
            kind = data[pos] & 0x1F
            size = int.from_bytes(data[pos + 1:pos + 4], "big")
            if len(data) - pos < 11 + size + 4:
                break
            if kind == 9 and size >= 2:
                b0, b1 = data[pos + 11], data[pos + 12]
                if b0 & 0x0F == 7:  # AVC
                    if b1 == 0:
                        self.seq = True
                    elif b1 == 1:
                        if b0 >> 4 == 1 and self.seq:
                            self.key = True
                        if self.key:
                            n += 1
            pos += 11 + size + 4
        self.offset += pos
        return n


class Observations:
    """Pictures seen at the servers: (t, path, stream, count), one entry per poll that saw any."""

    def __init__(self):
        self.lock = threading.Lock()
        self.items = []

    def add(self, t, path, stream, n):
        with self.lock:
            self.items.append((t, path, stream, n))

    def snapshot(self):
        with self.lock:
            return list(self.items)


# ---------------------------------------------------------------------------------------------


class Soak:
    def __init__(self, args):
        self.args = args
        self.out = os.path.abspath(args.out)
        self.run = os.path.join(self.out, "run")
        self.duration = args.minutes * 60.0
        self.procs = {}       # name -> Popen, the peers this run started
        self.extra = []       # the desktop's helper programs
        self.t0 = None
        self.stop_all = threading.Event()
        self.obs = Observations()
        self.samples = []
        self.faults = []
        self.mode = "rtmp"
        self.order_state = {}
        self.media_generation = 0
        self.windows = {}     # title -> Popen
        self.window_count = 0
        self.screen_id = None
        self.agent = None
        self.agent_status = None
        self.recordings = {}  # path -> dict (bytes, errors, first_error)
        self.loads = []       # (t, load 1, 5 and 15 min, uptime's line)
        self.checked = set()
        self.lock = threading.Lock()

    def t(self):
        return now() - self.t0 if self.t0 is not None else 0.0

    # --- peers --------------------------------------------------------------------------------

    def spawn(self, name, argv, log_name=None, env=None, group=False, stdout=None):
        errf = open(os.path.join(self.run, log_name or f"{name}.log"), "ab")
        p = subprocess.Popen(argv, stdout=stdout or errf, stderr=errf, stdin=subprocess.DEVNULL,
                             env=env, start_new_session=group, cwd=self.run)
        self.procs[name] = p
        return p

    def kill(self, name, sig=signal.SIGTERM, group=False):
        p = self.procs.pop(name, None)
        if not p or p.poll() is not None:
            return
        try:
            if group:
                os.killpg(p.pid, sig)
            else:
                p.send_signal(sig)
            p.wait(timeout=15)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            try:
                os.killpg(p.pid, signal.SIGKILL) if group else p.kill()
                p.wait(timeout=5)
            except Exception:
                pass

    def setup_link(self):
        sh = lambda *a: subprocess.run(a, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sh("ip", "link", "set", "lo", "up")
        sh("tc", "qdisc", "replace", "dev", "lo", "root", "handle", "1:", "htb", "default", "10")
        for c in ("1:10", "1:20", "1:30"):
            sh("tc", "class", "add", "dev", "lo", "parent", "1:", "classid", c, "htb", "rate", "10gbit",
               "quantum", "60000")
        # 1:20 carries what the agent sends to the media servers, 1:30 what comes back.
        for port in (RTMP_PORT, MEDIA_PORT):
            sh("tc", "filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1", "u32",
               "match", "ip", "dport", str(port), "0xffff", "flowid", "1:20")
            sh("tc", "filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1", "u32",
               "match", "ip", "sport", str(port), "0xffff", "flowid", "1:30")

    def throttle_link(self):
        for c in ("1:20", "1:30"):
            subprocess.run(["tc", "class", "change", "dev", "lo", "parent", "1:", "classid", c, "htb", "rate", "8bit",
                            "ceil", "8bit", "quantum", "60000"], check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)

    def restore_link(self):
        # A class throttled this far owes up to a minute of tokens, which a rate change does not
        # forgive: the link comes back as a new tree. What the throttled queue held is dropped,
        # as a real link would lose it; TCP sends it again.
        subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], check=True)
        self.setup_link()

    def link_bytes(self):
        out = subprocess.run(["tc", "-s", "class", "show", "dev", "lo", "classid", "1:20"], capture_output=True,
                             text=True).stdout
        for line in out.splitlines():
            line = line.strip()
            if line.startswith("Sent "):
                return int(line.split()[1])
        return None

    def start_desktop(self):
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                                     pass_fds=(w,), stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(self.run, "xvfb.log"), "wb"))
        os.close(w)
        with os.fdopen(r) as f:
            num = f.readline().strip()
        if not num:
            raise Fail("Xvfb did not start (see run/xvfb.log)")
        self.display = f":{num}"
        os.environ["DISPLAY"] = self.display
        env = dict(os.environ, SDL_AUDIODRIVER="dummy")
        # The moving picture: a test pattern with a running clock, most of the first screen.
        self.extra.append(subprocess.Popen(
            ["ffplay", "-loglevel", "error", "-an", "-noborder", "-left", "0", "-top", "0", "-x", "1000", "-y", "560",
             "-f", "lavfi", "-i", "testsrc2=size=1000x560:rate=20"], env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.run, "ffplay.log"), "wb")))
        for app in (["xclock", "-update", "1", "-geometry", "300x300+1200+100"],
                    ["xeyes", "-geometry", "400x250+1100+700"]):
            self.extra.append(subprocess.Popen(app, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        threading.Thread(target=self.move_pointer, daemon=True).start()
        log(f"virtual display {self.display}")

    def move_pointer(self):
        # A pointer that keeps moving gives the tracking source and the cursor drawing work.
        x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XWarpPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong] + [ctypes.c_int] * 2 + \
            [ctypes.c_uint] * 2 + [ctypes.c_int] * 2
        x11.XFlush.argtypes = [ctypes.c_void_p]
        dpy = x11.XOpenDisplay(self.display.encode())
        if not dpy:
            return
        root = x11.XDefaultRootWindow(dpy)
        k = 0
        while not self.stop_all.is_set():
            k += 1
            x = int(640 + 560 * math.sin(k / 37.0))
            y = int(360 + 300 * math.sin(k / 23.0))
            x11.XWarpPointer(dpy, 0, root, 0, 0, 0, 0, x, y)
            x11.XFlush(dpy)
            time.sleep(0.1)

    def open_window(self):
        self.window_count += 1
        title = f"soak-window-{self.window_count}"
        self.windows[title] = subprocess.Popen(["xlogo", "-title", title, "-geometry", "560x360+500+200"],
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return title

    def close_window(self, title):
        p = self.windows.pop(title)
        p.terminate()
        p.wait(timeout=10)

    def xrandr(self, w, h):
        q = subprocess.run(["xrandr", "-q"], capture_output=True, text=True).stdout
        output = next(line.split()[0] for line in q.splitlines() if " connected" in line)
        name = f"{w}x{h}"
        if not any(line.split() and line.split()[0] == name for line in q.splitlines()):
            subprocess.run(["xrandr", "--newmode", name, "0", str(w), "0", "0", "0", str(h), "0", "0", "0"], check=True)
            subprocess.run(["xrandr", "--addmode", output, name], check=True)
        subprocess.run(["xrandr", "--output", output, "--mode", name, "--fb", name], check=True)

    def start_devservice(self):
        p = self.spawn("devservice", ["node", os.path.join(ROOT, "tools/devservice/server.js"), "--port", str(HTTP_PORT),
                                      "--quiet", "--rtmp-url", self.rtmp_url], stdout=subprocess.PIPE)
        line = p.stdout.readline()
        if not line:
            raise Fail("the devservice did not start (see run/devservice.log)")
        self.svc = f"http://127.0.0.1:{HTTP_PORT}"

    def start_nginx(self):
        conf = os.path.join(self.run, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off;
master_process off;
error_log {self.run}/nginx-error.log;
pid {self.run}/nginx.pid;
events {{ worker_connections 64; }}
rtmp {{ server {{ listen 127.0.0.1:{RTMP_PORT};
  application live {{ live on; record all; record_path {self.rtmp_dir}; record_unique on; }} }} }}
""")
        self.spawn("nginx", ["nginx", "-p", self.run, "-c", conf, "-e", os.path.join(self.run, "nginx-error.log")],
                   log_name="nginx.out", group=True)
        wait_for("nginx-rtmp", lambda: port_open(RTMP_PORT))

    def make_ca(self):
        ca = os.path.join(self.run, "ca")
        os.makedirs(ca, exist_ok=True)
        q = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", f"{ca}/ca.key", "-out", f"{ca}/ca.pem", "-days", "2", "-subj", "/CN=Soak CA",
                        "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                        "keyUsage=critical,keyCertSign,cRLSign"], **q)
        subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", f"{ca}/server.key", "-out", f"{ca}/server.csr", "-subj", "/CN=localhost"], **q)
        with open(f"{ca}/ext.cnf", "w") as f:
            f.write("subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        subprocess.run(["openssl", "x509", "-req", "-in", f"{ca}/server.csr", "-CA", f"{ca}/ca.pem", "-CAkey",
                        f"{ca}/ca.key", "-CAcreateserial", "-out", f"{ca}/server.pem", "-days", "2", "-extfile",
                        f"{ca}/ext.cnf"], **q)
        self.ca = ca
        self.ssl_ctx = ssl.create_default_context(cafile=f"{ca}/ca.pem")

    def start_media(self):
        self.media_generation += 1
        ready = os.path.join(self.run, "mediaserver.json")
        if os.path.exists(ready):
            os.remove(ready)
        rec = os.path.join(self.webrtc_dir, f"gen{self.media_generation}")
        os.makedirs(rec, exist_ok=True)
        self.spawn("media", [PY, os.path.join(ROOT, "tools/mediaserver/mediaserver.py"), "--cert",
                             f"{self.ca}/server.pem", "--key", f"{self.ca}/server.key", "--dir", rec, "--port",
                             str(RTC_PORT), "--media-port", str(MEDIA_PORT), "--ready-file", ready],
                   log_name="mediaserver.log", group=True)
        wait_for("the media server", lambda: os.path.getsize(ready) > 0)

    def media_status(self, timeout=1.0):
        req = urllib.request.Request(f"https://localhost:{RTC_PORT}/control/status")
        with urllib.request.urlopen(req, timeout=timeout, context=self.ssl_ctx) as r:
            return json.load(r)

    def media_post(self, path):
        req = urllib.request.Request(f"https://localhost:{RTC_PORT}{path}", data=b"{}", method="POST")
        with urllib.request.urlopen(req, timeout=5, context=self.ssl_ctx) as r:
            return json.load(r)

    # --- the service ------------------------------------------------------------------------

    def control(self, method, path, body=None, timeout=10):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.svc + path, data=data, method=method)
        with urllib.request.urlopen(req, timeout=timeout) as r:
            text = r.read()
            return json.loads(text) if text else None

    def push(self, msg):
        end = now() + 15
        while now() < end:
            try:
                if self.control("POST", "/_control/eio/push", {"channel": "test", "messages": [json.dumps(msg)]})["delivered"] > 0:
                    return
            except Exception:
                pass
            time.sleep(0.2)
        raise Fail(f"the agent's message channel took no message for 15 s ({msg})")

    def reports(self):
        return [json.loads(r["body"]) for r in self.control("GET", "/_control/requests") if r.get("body")]

    def find_source(self, pred, what):
        end = now() + 15
        while now() < end:
            for body in reversed(self.reports()):
                for s in body.get("sources") or []:
                    if pred(s):
                        return s["id"]
            self.push({"key": "refresh"})
            time.sleep(0.5)
        raise Fail(f"no report lists {what}")

    def order(self, **change):
        self.order_state.update(change)
        st = self.order_state
        message = {"rtmpUrl": self.rtmp_url, "streamName": "soak", "sourceId": st["source"], "status": "request",
                   "quality": st["quality"], "showCursor": st["cursor"], "showCursorArea": st["area"],
                   "streamMode": st["mode"], "rtcHost": f"localhost:{RTC_PORT}", "eventSessionId": 1}
        session = {"messageServerUrl": self.svc, "messageChannel": "test", "uploadUrl": self.svc + "/upload/sprite.jpg",
                   "message": message}
        self.control("POST", "/_control/default", {"status": 200, "body": json.dumps(session)})
        self.mode = st["mode"]
        self.push({"key": "refresh"})

    # --- watching the servers ---------------------------------------------------------------

    def watch_rtmp(self):
        followers = {}
        while not self.stop_all.is_set():
            for path in glob.glob(os.path.join(self.rtmp_dir, "*.flv")):
                f = followers.get(path)
                if f is None:
                    f = followers[path] = FlvFollower(path)
                n = f.read()
                if n:
                    self.obs.add(self.t(), "rtmp", os.path.basename(path), n)
            time.sleep(0.25)

    def watch_webrtc(self):
        seen = {}
        while not self.stop_all.is_set():
            gen = self.media_generation
            try:
                st = self.media_status()
            except Exception:
                time.sleep(0.25)
                continue
            t = self.t()
            for s in st.get("sessions", []):
                key = f"gen{gen}-session{s['id']}"
                last = seen.get(key, 0)
                if s.get("rtp_packets", 0) > last and s.get("keyframes", 0) >= 1:
                    self.obs.add(t, "webrtc", key, s["rtp_packets"] - last)
                seen[key] = s.get("rtp_packets", 0)
            time.sleep(0.25)

    def check_recordings(self, final=False):
        """Decodes every finished recording once (newest of each directory only at the end)."""
        dirs = [self.rtmp_dir] + sorted(glob.glob(os.path.join(self.webrtc_dir, "gen*")))
        for d in dirs:
            files = sorted(glob.glob(os.path.join(d, "*.flv")) + glob.glob(os.path.join(d, "*.ts")),
                           key=os.path.getmtime)
            for path in files if final else files[:-1]:
                if path in self.checked or (not final and now() - os.path.getmtime(path) < 10):
                    continue
                self.checked.add(path)
                self.recordings_add(path)

    def recordings_add(self, path):
        # Decoded in the recording's own time base: the null output would otherwise round the
        # timestamps to its frame rate, and two pictures closer than a frame apart look alike.
        r = subprocess.run(["nice", "-n", "19", "ffmpeg", "-nostdin", "-v", "warning", "-threads", "1", "-i", path,
                            "-map", "0:v:0", "-fps_mode", "passthrough", "-enc_time_base:v", "-1", "-f", "null", "-"],
                           capture_output=True, text=True)
        errors = [line for line in r.stderr.splitlines() if line.strip()]
        stalls, first_stall = clock_stalls(path)
        with self.lock:
            self.recordings[path] = {"bytes": os.path.getsize(path), "errors": len(errors),
                                     "first_error": errors[0] if errors else "", "status": r.returncode,
                                     "clock": stalls, "first_clock": first_stall}

    def checker(self):
        while not self.stop_all.wait(20):
            try:
                self.check_recordings()
            except Exception as e:
                log(f"recording check: {e}")

    def sampler(self):
        tick = os.sysconf("SC_CLK_TCK")
        pid = self.agent.pid
        last_cpu, last_bytes, last_t = None, self.link_bytes(), self.t()
        k = 1
        while not self.stop_all.is_set():
            target = k * SAMPLE
            k += 1
            delay = target - self.t()
            if delay > 0 and self.stop_all.wait(delay):
                break
            t = self.t()
            try:
                status = open(f"/proc/{pid}/status").read()
                rss = int(next(l.split()[1] for l in status.splitlines() if l.startswith("VmRSS:")))
                threads = int(next(l.split()[1] for l in status.splitlines() if l.startswith("Threads:")))
                fds = len(os.listdir(f"/proc/{pid}/fd"))
                stat = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
                cpu = (int(stat[11]) + int(stat[12])) / tick
            except (OSError, StopIteration):
                break  # the agent has gone
            b = self.link_bytes()
            if b is not None and last_bytes is not None and b < last_bytes:
                last_bytes = 0  # the link was made anew after a throttle
            kbps = (b - last_bytes) * 8 / (t - last_t) / 1000 if b is not None and last_bytes is not None else None
            cpu_pct = (cpu - last_cpu) / (t - last_t) * 100 if last_cpu is not None else None
            since = t - SAMPLE
            pictures = sum(n for (ot, path, _, n) in self.obs.snapshot() if ot > since and path == self.mode)
            row = {"t": round(t, 2), "rss_kib": rss, "fds": fds, "threads": threads, "cpu_s": round(cpu, 2),
                   "cpu_pct": round(cpu_pct, 1) if cpu_pct is not None else "", "kbps": round(kbps, 1) if kbps is not None else "",
                   "decoding": 1 if pictures else 0, "mode": self.mode, "source": self.order_state.get("kind", ""),
                   "quality": self.order_state.get("quality", ""), "fault": self.active_fault or ""}
            self.samples.append(row)
            last_cpu, last_bytes, last_t = cpu, b, t

    def load_sampler(self):
        # Other people's builds share the machine: a late recovery is read against this.
        k = 0
        while True:
            t = self.t()
            try:
                one, five, fifteen = (float(x) for x in open("/proc/loadavg").read().split()[:3])
                line = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
            except (OSError, ValueError):
                one = five = fifteen = None
                line = ""
            self.loads.append((round(t, 2), one, five, fifteen, line))
            k += 1
            if self.stop_all.wait(max(0.0, k * LOAD_SAMPLE - self.t())):
                break

    # --- the schedule -----------------------------------------------------------------------

    def schedule(self):
        """(offset in the cycle, name, action); an action returns when its fault has ended."""
        return [
            (0, "mode rtmp", lambda: self.order(mode="rtmp", source=self.screen_id, kind="screen", quality="720",
                                                cursor=True, area=True)),
            (15, "cursor off", lambda: self.order(cursor=False, area=False)),
            (30, "share window", self.share_window),
            (45, "close shared window", self.close_shared_window),
            (60, "share tracking", lambda: self.order(source="tracking", kind="tracking")),
            (75, "preset 360", lambda: self.order(quality="360")),
            (90, "share screen", lambda: self.order(source=self.screen_id, kind="screen")),
            (100, "shrink screen", lambda: self.xrandr(1280, 720)),
            (115, "server restart", self.server_restart),
            (130, "server stop 20 s", self.server_stop),
            (160, "link throttled 10 s", self.throttle),
            (180, "mode webrtc", lambda: self.order(mode="webrtc", quality="720", cursor=True, area=True)),
            (195, "screen full size", lambda: self.xrandr(1920, 1080)),
            (210, "share window", self.share_window),
            (225, "cursor area off", lambda: self.order(area=False)),
            (240, "server stop 20 s", self.server_stop),
            (265, "link throttled 10 s", self.throttle),
            (280, "server restart", self.server_restart),
        ]

    # Faults after which the share must come back as a new stream (a new publish or session).
    NEW_STREAM = {"mode rtmp", "mode webrtc", "share window", "close shared window", "share tracking", "preset 360",
                  "share screen", "server restart"}

    def share_window(self):
        title = next(iter(self.windows), None) or self.open_window()
        wid = self.find_source(lambda s: s.get("type") == "window" and s.get("name") == title, f"the window {title}")
        self.order(source=wid, kind="window")

    def close_shared_window(self):
        if self.order_state.get("kind") != "window":
            raise Fail("no window is shared")
        self.close_window(next(iter(self.windows)))
        time.sleep(3)  # the person notices and picks the screen
        self.order(source=self.screen_id, kind="screen")
        self.open_window()  # for the next window share

    def server_restart(self):
        if self.mode == "rtmp":
            self.kill("nginx", signal.SIGKILL, group=True)
            self.start_nginx()
        else:
            self.kill("media", signal.SIGKILL, group=True)
            self.start_media()

    def server_stop(self):
        p = self.procs["nginx" if self.mode == "rtmp" else "media"]
        p.send_signal(signal.SIGSTOP)
        try:
            time.sleep(20)
        finally:
            p.send_signal(signal.SIGCONT)

    def throttle(self):
        self.throttle_link()
        try:
            time.sleep(10)
        finally:
            self.restore_link()

    # --- the run ------------------------------------------------------------------------------

    def build(self):
        if self.args.agent:
            return agent_path(self.args.agent)
        exe = os.path.join(ROOT, "build/demo/src/main/vostrel-screensharing")
        if not self.args.no_build:
            log("building the demo preset's agent")
            env = dict(os.environ)
            subprocess.run(["cmake", "--preset", "demo", "-DVOSTREL_EXCLUDE="], cwd=ROOT, check=True,
                           stdout=subprocess.DEVNULL, env=env)
            subprocess.run(["cmake", "--build", "--preset", "demo", "-j2"], cwd=ROOT, check=True, env=env)
        if not os.access(exe, os.X_OK):
            raise Fail(f"no agent at {exe}")
        return exe

    def main(self):
        exe = self.build()
        if os.path.exists(self.run):
            shutil.rmtree(self.run)
        self.rtmp_dir = os.path.join(self.run, "rtmp")
        self.webrtc_dir = os.path.join(self.run, "webrtc")
        os.makedirs(self.rtmp_dir)
        os.makedirs(self.webrtc_dir)
        self.rtmp_url = f"rtmp://127.0.0.1:{RTMP_PORT}/live"
        self.active_fault = None
        try:
            self.setup_link()
            self.start_desktop()
            self.start_devservice()
            self.start_nginx()
            self.make_ca()
            self.start_media()
            self.open_window()
            link = os.path.join(self.run, "vostrel-screensharing")
            os.symlink(exe, link)
            env = sanitizer_env(dict(os.environ, XDG_RUNTIME_DIR=self.run, SSL_CERT_FILE=f"{self.ca}/ca.pem"))
            self.agent = self.spawn("agent", [link, f"http://soak.localhost:{HTTP_PORT}/api/session"],
                                    log_name="agent.stderr", env=env)
            self.t0 = now()
            wait_for("the agent's first report", lambda: self.reports(), timeout=60)
            self.screen_id = self.find_source(lambda s: s.get("type") == "screen", "a screen")
            for target in (self.sampler, self.watch_rtmp, self.watch_webrtc, self.checker, self.load_sampler):
                threading.Thread(target=target, daemon=True).start()
            log(f"agent pid {self.agent.pid}; {self.args.minutes:g} min, "
                f"{'the given faults' if self.args.schedule else f'a schedule of {CYCLE} s, repeated'}; out {self.out}")
            try:
                self.run_schedule()
            except KeyboardInterrupt:
                log(f"interrupted at {self.t():.0f} s: the agent is stopped and what was measured is written")
                self.duration = self.t()
            self.finish()
        finally:
            self.stop_all.set()
            self.cleanup()
        return self.report()

    def plan(self):
        """The schedule of a run: the standard cycle, or the faults --schedule names, once."""
        if not self.args.schedule:
            return CYCLE, self.schedule()
        actions = {name: action for _, name, action in self.schedule()}
        plan = [(0, "mode rtmp", actions["mode rtmp"])]
        for item in self.args.schedule.split(","):
            at, _, name = item.strip().partition(":")
            plan.append((float(at), name.strip(), actions[name.strip()]))
        return self.duration + 1, sorted(plan, key=lambda x: x[0])

    def run_schedule(self):
        period, plan = self.plan()
        cycle = 0
        while True:
            for offset, name, action in plan:
                at = cycle * period + offset
                if at >= self.duration:
                    return
                if self.agent.poll() is not None:
                    raise Fail(f"the agent ended with status {self.agent.returncode} at {self.t():.0f} s")
                delay = at - self.t()
                if delay > 0:
                    time.sleep(delay)
                if cycle == 0 and offset == 0:
                    self.order(mode="rtmp", source=self.screen_id, kind="screen", quality="720", cursor=True, area=True)
                    self.faults.append({"start": self.t(), "end": self.t(), "name": "start", "mode": "rtmp"})
                    continue
                start = self.t()
                self.active_fault = name
                try:
                    action()
                except Fail as e:
                    log(f"{name}: {e}")
                end = self.t()
                self.active_fault = None
                self.faults.append({"start": start, "end": end, "name": name, "mode": self.mode})
                log(f"{start:7.1f} s  {name} ({self.mode}, until {end:.1f} s)")
            cycle += 1

    def finish(self):
        wait = self.duration - self.t()
        if wait > 0:
            time.sleep(wait)
        log("the service stops the agent")
        self.stop_t = self.t()
        self.push({"key": "soak", "data": {"status": "stop"}})
        try:
            self.agent_status = self.agent.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.agent_status = None
            log("the agent did not end within 30 s of the stop; killing it")
            self.agent.kill()
            self.agent.wait()
        self.stop_wait = self.t() - self.stop_t
        try:
            self.media_post("/control/finish")
        except Exception:
            pass

    def cleanup(self):
        for name in ("agent", "media", "nginx", "devservice"):
            self.kill(name, group=name in ("media", "nginx"))
        for p in list(self.windows.values()) + self.extra:
            p.terminate()
        for p in list(self.windows.values()) + self.extra:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
        if getattr(self, "xvfb", None):
            self.xvfb.terminate()
            self.xvfb.wait()

    # --- the results --------------------------------------------------------------------------

    def analyse(self):
        obs = self.obs.snapshot()
        for i, f in enumerate(self.faults):
            # A picture counts for a fault only before the next one begins.
            nxt = self.faults[i + 1]["start"] if i + 1 < len(self.faults) else self.stop_t
            before = {s for (t, p, s, _) in obs if t < f["start"] and p == f["mode"]}
            first = None
            for (t, p, s, _) in obs:
                if f["end"] <= t < nxt and p == f["mode"] and not (f["name"] in self.NEW_STREAM and s in before):
                    first = t
                    break
            f["recovery"] = first - f["end"] if first is not None else None
            # What the agent holds once the fault has settled: the lower of the last two samples
            # before the next fault (or the stop), or the first after a fault that ends later.
            settled = [s for s in self.samples if f["end"] < s["t"] <= nxt][-2:] or \
                [s for s in self.samples if s["t"] > f["end"]][:1]
            f["fds"] = min((s["fds"] for s in settled), default=None)
            f["threads"] = min((s["threads"] for s in settled), default=None)
            f["rss_kib"] = min((s["rss_kib"] for s in settled), default=None)

    def report(self):
        self.analyse()
        self.check_recordings(final=True)
        with open(os.path.join(self.out, "samples.csv"), "w", newline="") as f:
            fields = ["t", "rss_kib", "fds", "threads", "cpu_s", "cpu_pct", "kbps", "decoding", "mode", "source",
                      "quality", "fault"]
            w = csv.DictWriter(f, fieldnames=fields)
            w.writeheader()
            w.writerows(self.samples)
        with open(os.path.join(self.out, "faults.csv"), "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(["start", "end", "fault", "mode", "recovery_s", "settled_fds", "settled_threads", "settled_rss_kib"])
            for x in self.faults:
                w.writerow([f"{x['start']:.1f}", f"{x['end']:.1f}", x["name"], x["mode"],
                            "" if x["recovery"] is None else f"{x['recovery']:.2f}", x["fds"], x["threads"], x["rss_kib"]])
        with open(os.path.join(self.out, "pictures.csv"), "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(["t", "path", "stream", "pictures_or_packets"])
            w.writerows((f"{t:.2f}", p, s, n) for (t, p, s, n) in self.obs.snapshot())
        with open(os.path.join(self.out, "load.csv"), "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(["t", "load1", "load5", "load15", "uptime"])
            w.writerows(self.loads)
        with open(os.path.join(self.out, "recordings.csv"), "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(["recording", "bytes", "decode_warnings", "first_warning", "clock_not_rising", "first_at"])
            for path, r in sorted(self.recordings.items()):
                w.writerow([os.path.relpath(path, self.out), r["bytes"], r["errors"], r["first_error"], r["clock"],
                            r["first_clock"]])
        text = self.summary()
        with open(os.path.join(self.out, "summary.txt"), "w") as f:
            f.write(text)
        print(text, end="")
        try:
            self.plot()
        except Exception as e:
            log(f"no plot: {e}")
        ok = "FAIL" not in text
        return 0 if ok else 1

    def summary(self):
        rows = []
        s = self.samples
        faults = [f for f in self.faults if f["name"] != "start"]
        # Memory: the last sample against the sample at the same place of the schedule, at or
        # after minute 5 (what the agent holds depends on the order of the moment).
        if s:
            last = s[-1]
            ref_t = last["t"] - CYCLE * math.floor((last["t"] - CYCLE) / CYCLE) if last["t"] >= CYCLE else None
            ref = min(s, key=lambda x: abs(x["t"] - ref_t)) if ref_t is not None else None
            if ref and ref is not last:
                growth = last["rss_kib"] - ref["rss_kib"]
                peak = max(x["rss_kib"] for x in s if x["t"] >= ref["t"]) - ref["rss_kib"]
                rows.append(("resident memory growth from min 5 to the end", "<= 4.0 MiB",
                             f"{growth / 1024:+.1f} MiB ({ref['rss_kib'] / 1024:.1f} at {ref['t'] / 60:.1f} min -> "
                             f"{last['rss_kib'] / 1024:.1f}; peak {peak / 1024:+.1f})", growth <= RSS_TARGET_KIB))
            else:
                rows.append(("resident memory growth from min 5 to the end", "<= 4.0 MiB", "run shorter than a cycle", None))
        # The same against the cycle that starts at minute 5, place by place of the schedule: the
        # worst growth over the last whole cycle (runs of three cycles or more).
        if s:
            last_cycle = int(s[-1]["t"] // CYCLE) - 1
            at = {round(x["t"] / SAMPLE): x["rss_kib"] for x in s}
            pairs = [(at[k], at.get(k - round((last_cycle - 1) * CYCLE / SAMPLE))) for k in at
                     if last_cycle * CYCLE <= k * SAMPLE < (last_cycle + 1) * CYCLE]
            pairs = [(a, b) for a, b in pairs if b is not None]
            if last_cycle >= 2 and pairs:
                worst = max(a - b for a, b in pairs)
                rows.append(("resident memory growth, last cycle against the one from min 5, same place", "<= 4.0 MiB",
                             f"worst {worst / 1024:+.1f} MiB over {len(pairs)} samples", worst <= RSS_TARGET_KIB))
            else:
                rows.append(("resident memory growth, last cycle against the one from min 5, same place", "<= 4.0 MiB",
                             "needs three cycles (15 min)", None))
        for what in ("fds", "threads"):
            base = {}
            for f in self.faults:  # the settled value after the first order of each mode
                if f[what] is not None and f["mode"] not in base and f["name"] in ("start", "mode rtmp", "mode webrtc"):
                    base[f["mode"]] = f[what]
            over = [(f, f[what] - base[f["mode"]]) for f in faults if f[what] is not None and f["mode"] in base
                    and f[what] > base[f["mode"]]]
            worst = max(over, key=lambda x: x[1], default=None)
            detail = ", ".join(f"{m} {v}" for m, v in sorted(base.items()))
            detail = f"baseline {detail}; above after {len(over)} of {len(faults)}"
            if worst:
                detail += f" (worst +{worst[1]} after {worst[0]['name']} at {worst[0]['start']:.0f} s)"
            rows.append((f"{'descriptors' if what == 'fds' else 'threads'} back to baseline after every fault",
                         "all", detail, not over))
        late = [f for f in faults if f["recovery"] is None or f["recovery"] > RECOVERY_TARGET]
        rec = [f["recovery"] for f in faults if f["recovery"] is not None]
        detail = f"max {max(rec):.1f} s, median {sorted(rec)[len(rec) // 2]:.1f} s" if rec else "none"
        detail += f"; {len(late)} of {len(faults)} late or never"
        rows.append(("decodable picture within 5 s of every fault's end", "all", detail, not late))
        rows.append(("the agent ends with status 0 on the final stop", "0",
                     f"{self.agent_status} after {getattr(self, 'stop_wait', 0):.1f} s", self.agent_status == 0))
        san = self.sanitizer_reports()
        rows.append(("sanitizer reports on the agent's standard error", "0", str(san), san == 0))
        bad = {p: r for p, r in self.recordings.items() if r["errors"]}
        rows.append(("recordings decoded by ffmpeg without a warning", "info",
                     f"{len(self.recordings) - len(bad)} of {len(self.recordings)}", None))
        back = {p: r for p, r in self.recordings.items() if r["clock"]}
        detail = f"{len(self.recordings) - len(back)} of {len(self.recordings)}"
        if back:
            path, r = min(back.items())
            detail += f"; {os.path.relpath(path, self.out)}: {r['clock']}, first {r['first_clock']}"
        rows.append(("stream clock rising from picture to picture, every recording", "all", detail, not back))
        cpu = [x["cpu_pct"] for x in s if x["cpu_pct"] != ""]
        if cpu:
            rows.append(("agent CPU, mean of the samples", "info", f"{sum(cpu) / len(cpu):.0f} % of a core", None))
        loads = [x[1] for x in self.loads if x[1] is not None]
        if loads:
            rows.append(("machine load average (1 min), every minute", "info",
                         f"min {min(loads):.1f}, median {sorted(loads)[len(loads) // 2]:.1f}, max {max(loads):.1f} "
                         f"on {os.cpu_count()} cores", None))
        logc = self.log_counts()
        rows.append(("agent log lines", "info", ", ".join(f"{k} {v}" for k, v in logc.items()) or "-", None))

        w = max(len(r[0]) for r in rows)
        out = [f"Soak of {self.args.minutes:g} min ({len(faults)} faults), {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}",
               f"{'target':<{w}}  {'aim':<10}  result", "-" * (w + 60)]
        for name, aim, detail, ok in rows:
            verdict = "pass" if ok else ("FAIL" if ok is False else "    ")
            out.append(f"{name:<{w}}  {aim:<10}  {verdict}  {detail}")
        out.append("")
        out.append("faults (start s, fault, mode, seconds to the first decodable picture after its end, settled fds/threads):")
        for f in faults:
            r = "never" if f["recovery"] is None else f"{f['recovery']:.1f}"  # before the next fault
            mark = "  <-- late" if f["recovery"] is None or f["recovery"] > RECOVERY_TARGET else ""
            if mark and self.loads:
                near = min(self.loads, key=lambda x: abs(x[0] - f["end"]))
                mark += f" (load {near[1]})"
            out.append(f"  {f['start']:7.1f}  {f['name']:<22} {f['mode']:<7} {r:>6}  {f['fds']}/{f['threads']}{mark}")
        return "\n".join(out) + "\n"

    def agent_log(self):
        try:
            return open(os.path.join(self.run, "vostrel-screensharing.log"), errors="replace").read()
        except OSError:
            return ""

    def log_counts(self):
        counts = {}
        for line in self.agent_log().splitlines():
            msg = line.split(" ", 2)[-1] if line[:1].isdigit() else line
            for key in ("Connected", "Error:", "Publish:", "Connection:", "Capture:", "Encoder:", "Restreaming",
                        "No source found", "Stream has ended"):
                if key in msg:
                    counts[key.rstrip(":")] = counts.get(key.rstrip(":"), 0) + 1
        return counts

    def sanitizer_reports(self):
        try:
            text = open(os.path.join(self.run, "agent.stderr"), errors="replace").read()
        except OSError:
            return 0
        return sum(text.count(k) for k in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                                           "WARNING: ThreadSanitizer"))

    def plot(self):
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        s = self.samples
        t = [x["t"] / 60 for x in s]
        fig, axes = plt.subplots(5, 1, figsize=(11, 10), sharex=True)
        series = [("resident memory (MiB)", t, [x["rss_kib"] / 1024 for x in s]),
                  ("open descriptors", t, [x["fds"] for x in s]), ("threads", t, [x["threads"] for x in s]),
                  ("delivered (kbit/s)", t, [x["kbps"] if x["kbps"] != "" else float("nan") for x in s]),
                  ("machine load (1 min)", [x[0] / 60 for x in self.loads],
                   [x[1] if x[1] is not None else float("nan") for x in self.loads])]
        colours = {"server restart": "tab:red", "server stop 20 s": "tab:purple", "link throttled 10 s": "tab:orange",
                   "close shared window": "tab:brown", "shrink screen": "tab:olive", "screen full size": "tab:olive"}
        for ax, (label, xs, ys) in zip(axes, series):
            ax.plot(xs, ys, lw=1, color="black")
            ax.set_ylabel(label, fontsize=8)
            ax.grid(alpha=0.3)
            for f in self.faults:
                c = colours.get(f["name"], "tab:blue")
                if f["end"] - f["start"] > 2:
                    ax.axvspan(f["start"] / 60, f["end"] / 60, color=c, alpha=0.25, lw=0)
                else:
                    ax.axvline(f["start"] / 60, color=c, alpha=0.5, lw=0.8)
            # Grey background while the share goes over WebRTC.
            for a, b in self.mode_spans():
                ax.axvspan(a / 60, b / 60, color="grey", alpha=0.08, lw=0)
            if label.startswith("delivered"):
                for x in s:
                    if not x["decoding"]:
                        ax.plot(x["t"] / 60, 0, "x", color="tab:red", ms=4)
        axes[-1].set_xlabel("minutes (grey: WebRTC, white: RTMP; x: no decodable picture at the server in 5 s)")
        from matplotlib.patches import Patch
        handles = [Patch(color=c, alpha=0.5, label=n) for n, c in
                   [("server restart", "tab:red"), ("server stop 20 s", "tab:purple"), ("link throttled 10 s", "tab:orange"),
                    ("window closed", "tab:brown"), ("screen resized", "tab:olive"), ("order switch", "tab:blue")]]
        axes[0].legend(handles=handles, fontsize=7, ncol=6, loc="lower center", bbox_to_anchor=(0.5, 1.02))
        fig.suptitle(f"Agent soak, {self.args.minutes:g} min", y=0.995, fontsize=10)
        fig.tight_layout()
        fig.savefig(os.path.join(self.out, "soak.png"), dpi=80)

    def mode_spans(self):
        spans, start = [], None
        for f in self.faults:
            if f["name"] == "mode webrtc":
                start = f["start"]
            elif f["name"] == "mode rtmp" and start is not None:
                spans.append((start, f["start"]))
                start = None
        if start is not None:
            spans.append((start, getattr(self, "stop_t", self.t())))
        return spans


def clock_stalls(path):
    """Pictures whose timestamp does not rise past the one before, and the first of them. For an
    RTMP recording the FLV timestamps, as the agent sent them. For a WebRTC one the RTP
    timestamps the media server received (its .arrivals file): its recorder stamps the first
    picture after a pause of its input with the previous picture's time, which is not ours."""
    arrivals = os.path.splitext(path)[0] + ".arrivals"
    if path.endswith(".ts") and os.path.exists(arrivals):
        stamps = []
        with open(arrivals) as f:
            for line in f:
                parts = line.split()
                if parts:
                    stamps.append(int(parts[0]))
        # RTP timestamps wrap at 32 bits: serial-number order.
        rising = lambda a, b: 0 < (b - a) % (1 << 32) < (1 << 31)
        unit = 90  # per millisecond
    else:
        r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=dts", "-of",
                            "csv=p=0", path], capture_output=True, text=True)
        stamps = [int(x.strip(",")) for x in r.stdout.split() if x.strip(",").lstrip("-").isdigit()]
        rising = lambda a, b: b > a
        unit = 90 if path.endswith(".ts") else 1
    bad = [(i, a, b) for i, (a, b) in enumerate(zip(stamps, stamps[1:]), 1) if not rising(a, b)]
    first = f"picture {bad[0][0]}: {bad[0][1] / unit:.0f} -> {bad[0][2] / unit:.0f} ms" if bad else ""
    return len(bad), first


def agent_path(given):
    """The program itself, or the one a build tree holds."""
    path = os.path.abspath(given)
    if os.path.isdir(path):
        path = os.path.join(path, AGENT_IN_TREE)
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        raise Fail(f"no agent program at {path}")
    return path


def sanitizer_env(env):
    """Reports go to the agent's standard error (agent.stderr) and the run goes on after one, so a
    10-minute run shows every report, not only the first; the person's own options come last."""
    symbolizer = shutil.which("llvm-symbolizer")
    common = "symbolize=1" + (f":external_symbolizer_path={symbolizer}" if symbolizer else "")
    own = {"TSAN_OPTIONS": f"{common}:halt_on_error=0:second_deadlock_stack=1:history_size=4",
           "ASAN_OPTIONS": f"{common}:halt_on_error=0:detect_leaks=1",
           "UBSAN_OPTIONS": f"{common}:print_stacktrace=1"}
    for name, value in own.items():
        env[name] = value + (":" + env[name] if env.get(name) else "")
    return env


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--minutes", type=float, default=60, help="length of the run (default 60)")
    p.add_argument("--out", default=os.path.join(ROOT, "build/soak"), help="directory for the results")
    p.add_argument("--agent", help="the agent to run, or a build tree holding it (default: the demo preset's, "
                   "built first)")
    p.add_argument("--no-build", action="store_true", help="run the demo preset's agent as it is")
    p.add_argument("--schedule", help="instead of the standard cycle, these faults once: "
                   "'SECONDS:NAME,...' with names as the cycle logs them, e.g. '10:mode webrtc,30:server restart'")
    p.add_argument("--inside", help=argparse.SUPPRESS)  # the namespace this process already runs in
    args = p.parse_args()
    # Ended early by a signal, the run still stops what it started (a background job's SIGINT
    # starts out ignored, so both are set here).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    if args.minutes <= 0:
        p.error("--minutes must be positive")
    if args.schedule:
        names = {"mode rtmp", "mode webrtc", "cursor off", "cursor area off", "share window", "close shared window",
                 "share tracking", "preset 360", "share screen", "shrink screen", "screen full size", "server restart",
                 "server stop 20 s", "link throttled 10 s"}
        for item in args.schedule.split(","):
            at, sep, name = item.strip().partition(":")
            try:
                float(at)
            except ValueError:
                sep = ""
            if not sep or name.strip() not in names:
                p.error(f"--schedule: '{item.strip()}' is not SECONDS:NAME with NAME one of: {', '.join(sorted(names))}")
    if os.geteuid() != 0:
        p.error("needs root: it makes a network namespace and shapes its loopback with tc")
    if args.inside:
        os.makedirs(args.out, exist_ok=True)
        try:
            sys.exit(Soak(args).main())
        except Fail as e:
            log(f"error: {e}")
            sys.exit(2)
    if not args.agent and not args.no_build:
        Soak(args).build()  # outside the namespace: its output is the person's to see
        args.no_build = True
    ns = f"vostrel-soak-{os.getpid()}"
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        argv = [PY, os.path.abspath(__file__), "--inside", ns, "--minutes", str(args.minutes), "--out",
                os.path.abspath(args.out), "--no-build"]
        if args.agent:
            try:
                argv += ["--agent", agent_path(args.agent)]
            except Fail as e:
                p.error(f"--agent: {e}")
        if args.schedule:
            argv += ["--schedule", args.schedule]
        child = subprocess.Popen(["ip", "netns", "exec", ns] + argv)
        try:
            rc = child.wait()
        except KeyboardInterrupt:
            child.send_signal(signal.SIGTERM)
            rc = child.wait()
    finally:
        subprocess.run(["ip", "netns", "del", ns])
    sys.exit(rc)


if __name__ == "__main__":
    main()
