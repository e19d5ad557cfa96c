#!/usr/bin/python3
"""Janus with simple-whip-server in front, in a network namespace of its own, for tests and the demo.

    janus_whip.py --dir DIR [--token T] [--tcp] [--ready-file FILE]
    janus_whip.py --dir DIR --aiortc [--token T] [--loss 0.05] [--ready-file FILE]
    either with [--front-busy N --front-retry-after S] [--front-redirect]

Makes two network namespaces joined by a veth pair: the server's, holding Janus (its
configuration written into DIR) and simple-whip-server, and the agent's, where the caller runs
the agent (`ip netns exec <agent_netns> ...`, or setns). Their addresses exist only inside these
namespaces; libnice leaves loopback out of its candidates, so Janus gathers on the veth alone.
With --tcp Janus runs ICE-lite with ICE-TCP candidates. With --aiortc the server's namespace
holds the aiortc endpoint (aiortc_endpoint.py, bound to the veth address) instead of Janus.

With a --front-* flag the endpoint is reached through whip_front.py (in the server's namespace),
which answers its first N POSTs 503 with that Retry-After and then redirects (307) to the endpoint
or passes the offer on; the ready file's whip_url is then the front's, and front_log its log of
requests (see whip_front.py).

The ready file gets JSON: whip_url, agent_netns, server_netns, agent_address, server_address and
control (a port on 127.0.0.1 of the namespace this script was started in):
    GET  /status   simple-whip-server's endpoint list and Janus's recordings
    POST /finish   turns each recording into DIR/rec/<name>.mp4 with janus-pp-rec; lists them
SIGTERM stops everything and removes both namespaces. Needs root (ip netns).
"""
import argparse
import glob
import http.server
import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SWS = os.path.join(HERE, "simple-whip-server")
JANUS_LIB = "/usr/lib/x86_64-linux-gnu/janus"
ROOM = 1234
WS_PORT = 8188
WHIP_PORT = 7080
FRONT_PORT = 7081
ENDPOINT = "vostrel"
AIORTC_HOST = [""]

procs = []
namespaces = []


def log(fmt, *a):
    print("janus-whip: " + (fmt % a if a else fmt), file=sys.stderr, flush=True)


def run(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def in_ns(ns, *argv):
    return ["ip", "netns", "exec", ns, *argv]


def make_namespaces(tag):
    srv, agt = f"vwhip-s-{tag}", f"vwhip-a-{tag}"
    # A /30 from 10.x.y.0 picked by the tag; it exists only between these two namespaces.
    n = int(tag, 16)
    net = f"10.{200 + n % 50}.{(n >> 8) % 256}"
    srv_ip, agt_ip = f"{net}.1", f"{net}.2"
    for ns in (srv, agt):
        run("ip", "netns", "add", ns)
        namespaces.append(ns)
        run(*in_ns(ns, "ip", "link", "set", "lo", "up"))
    vs, va = f"vws{tag}", f"vwa{tag}"
    run("ip", "link", "add", vs, "netns", srv, "type", "veth", "peer", "name", va, "netns", agt)
    run(*in_ns(srv, "ip", "addr", "add", srv_ip + "/30", "dev", vs))
    run(*in_ns(agt, "ip", "addr", "add", agt_ip + "/30", "dev", va))
    run(*in_ns(srv, "ip", "link", "set", vs, "up"))
    run(*in_ns(agt, "ip", "link", "set", va, "up"))
    return srv, agt, srv_ip, agt_ip, vs


def write_janus_config(d, iface, tcp):
    rec = os.path.join(d, "janus-rec")
    os.makedirs(rec, exist_ok=True)
    keep_plugins = {"libjanus_videoroom.so"}
    plugins = [os.path.basename(p) for p in glob.glob(JANUS_LIB + "/plugins/*.so")]
    transports = [os.path.basename(p) for p in glob.glob(JANUS_LIB + "/transports/*.so")]
    with open(os.path.join(d, "janus.jcfg"), "w") as f:
        f.write(f"""general: {{
  configs_folder = "{d}"
  plugins_folder = "{JANUS_LIB}/plugins"
  transports_folder = "{JANUS_LIB}/transports"
  events_folder = "{JANUS_LIB}/events"
  loggers_folder = "{JANUS_LIB}/loggers"
  debug_level = 4
  log_to_file = "{d}/janus.log"
}}
media: {{
  rtp_port_range = "20000-20200"
}}
nat: {{
  nice_debug = false
  ice_lite = {"true" if tcp else "false"}
  ice_tcp = {"true" if tcp else "false"}
  ice_enforce_list = "{iface}"
  ignore_mdns = true
}}
plugins: {{
  disable = "{",".join(p for p in plugins if p not in keep_plugins)}"
}}
transports: {{
  disable = "{",".join(t for t in transports if t != "libjanus_websockets.so")}"
}}
loggers: {{
  disable = "libjanus_jsonlog.so"
}}
events: {{
  broadcast = false
}}
""")
    with open(os.path.join(d, "janus.transport.websockets.jcfg"), "w") as f:
        f.write(f"""general: {{
  json = "indented"
  ws = true
  ws_port = {WS_PORT}
  ws_ip = "127.0.0.1"
  wss = false
}}
admin: {{
  admin_ws = false
  admin_wss = false
}}
""")
    with open(os.path.join(d, "janus.plugin.videoroom.jcfg"), "w") as f:
        f.write(f"""general: {{
}}
room-{ROOM}: {{
  description = "Vostrel WHIP"
  publishers = 1
  bitrate = 4000000
  fir_freq = 10
  audiocodec = "opus"
  videocodec = "h264"
  record = true
  rec_dir = "{rec}"
}}
""")
    return rec


def write_whip_config(d, token):
    src = os.path.join(d, "sws")
    if os.path.exists(src):
        shutil.rmtree(src)
    os.makedirs(src)
    for name in ("server.js", "whip-janus.js"):
        shutil.copy(os.path.join(SWS, "src", name), src)
    with open(os.path.join(src, "config.js"), "w") as f:
        f.write("module.exports = " + json.dumps({
            "janus": {"address": f"ws://127.0.0.1:{WS_PORT}"},
            "port": WHIP_PORT, "rest": "/whip", "allowTrickle": True, "strictETags": False,
            "iceServers": []}, indent=1) + ";\n")
    return src


def wait_http(ns, url, timeout=60):
    end = time.time() + timeout
    while time.time() < end:
        r = subprocess.run(in_ns(ns, "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", url),
                           capture_output=True, text=True)
        if r.stdout == "200":
            return True
        for p in procs:
            if p.poll() is not None:
                raise RuntimeError(f"{p.args} exited with {p.returncode}")
        time.sleep(0.2)
    return False


def ns_curl(ns, *argv):
    r = subprocess.run(in_ns(ns, "curl", "-s", *argv), capture_output=True, text=True, timeout=30)
    return r.stdout


def finish(rec, out):
    files = []
    for mjr in sorted(glob.glob(os.path.join(rec, "*-video-*.mjr"))):
        mp4 = os.path.join(out, os.path.basename(mjr)[:-4] + ".mp4")
        if not os.path.exists(mp4):
            subprocess.run(["janus-pp-rec", mjr, mp4], capture_output=True, timeout=300)
        if os.path.exists(mp4):
            files.append(mp4)
    return files


def serve_control(srv_ns, rec, out, aiortc_port=0):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def reply(self, obj):
            body = json.dumps(obj).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            if self.path != "/status":
                return self.send_error(404)
            if aiortc_port:
                st = json.loads(ns_curl(srv_ns, f"http://{AIORTC_HOST[0]}:{aiortc_port}/control/status") or "{}")
                return self.reply({"endpoints": st.get("sessions"), "active": st.get("active"), "recordings": []})
            text = ns_curl(srv_ns, f"http://127.0.0.1:{WHIP_PORT}/whip/endpoints")
            try:
                endpoints = json.loads(text)
            except ValueError:
                endpoints = None
            self.reply({"endpoints": endpoints,
                        "active": sum(1 for e in endpoints or [] if e.get("enabled")),
                        "recordings": sorted(os.path.basename(p) for p in glob.glob(rec + "/*.mjr"))})

        def do_POST(self):
            if self.path != "/finish":
                return self.send_error(404)
            if aiortc_port:
                st = json.loads(ns_curl(srv_ns, f"http://{AIORTC_HOST[0]}:{aiortc_port}/control/status") or "{}")
                return self.reply({"recordings": [x["recording"] for x in st.get("sessions", []) if x["deleted"]]})
            self.reply({"recordings": finish(rec, out)})

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def read_text(path):
    with open(path) as f:
        return f.read()


def start_front(srv, srv_ip, d, args, ready):
    """Puts whip_front.py in front of the endpoint named by ready["whip_url"]."""
    if not (args.front_busy or args.front_redirect):
        return ready
    target = f"http://{srv_ip}:{WHIP_PORT}"
    path = ready["whip_url"][len(target):]
    flog = os.path.join(d, "front.log")
    argv = ["/usr/bin/python3", os.path.join(HERE, "whip_front.py"), "--listen", f"{srv_ip}:{FRONT_PORT}",
            "--target", target, "--log", flog, "--busy", str(args.front_busy),
            "--retry-after", str(args.front_retry_after)]
    if args.front_redirect:
        argv.append("--redirect")
    out = open(os.path.join(d, "front.out"), "w")
    procs.append(subprocess.Popen(in_ns(srv, *argv), stdout=out, stderr=subprocess.STDOUT))
    end = time.time() + 30
    while "port" not in read_text(os.path.join(d, "front.out")):
        if time.time() > end or procs[-1].poll() is not None:
            raise RuntimeError("the WHIP front did not start")
        time.sleep(0.1)
    return dict(ready, whip_url=f"http://{srv_ip}:{FRONT_PORT}/front{path}", front_log=flog)


def cleanup(*_):
    for p in reversed(procs):
        if p.poll() is None:
            p.terminate()
    for p in reversed(procs):
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
    for ns in namespaces:
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)
    namespaces.clear()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--token", default="")
    ap.add_argument("--tcp", action="store_true")
    ap.add_argument("--aiortc", action="store_true")
    ap.add_argument("--loss", type=float, default=0.0)
    ap.add_argument("--front-busy", type=int, default=0)
    ap.add_argument("--front-retry-after", type=int, default=1)
    ap.add_argument("--front-redirect", action="store_true")
    ap.add_argument("--ready-file")
    args = ap.parse_args()
    if not args.aiortc and not os.path.exists(os.path.join(SWS, "src", "server.js")):
        sys.exit("janus-whip: simple-whip-server is missing: run scripts/bootstrap whip")
    d = os.path.abspath(args.dir)
    out = os.path.join(d, "rec")
    os.makedirs(out, exist_ok=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    tag = secrets.token_hex(2)
    try:
        srv, agt, srv_ip, agt_ip, iface = make_namespaces(tag)
        if args.aiortc:
            AIORTC_HOST[0] = srv_ip
            argv = ["/usr/bin/python3", os.path.join(HERE, "aiortc_endpoint.py"), "--dir", out, "--address", srv_ip,
                    "--port", str(WHIP_PORT), "--ready-file", os.path.join(d, "aiortc.json"), "--loss", str(args.loss)]
            if args.token:
                argv += ["--token", args.token]
            alog = open(os.path.join(d, "aiortc.out"), "w")
            procs.append(subprocess.Popen(in_ns(srv, *argv), stdout=alog, stderr=subprocess.STDOUT))
            end = time.time() + 60
            while not os.path.exists(os.path.join(d, "aiortc.json")):
                if time.time() > end or procs[-1].poll() is not None:
                    raise RuntimeError("the aiortc endpoint did not start")
                time.sleep(0.2)
            control = serve_control(srv, "", out, WHIP_PORT)
            ready = {"whip_url": f"http://{srv_ip}:{WHIP_PORT}/whip/{ENDPOINT}", "agent_netns": agt,
                     "server_netns": srv, "agent_address": agt_ip, "server_address": srv_ip, "control": control}
            return serve(start_front(srv, srv_ip, d, args, ready), args.ready_file)
        rec = write_janus_config(d, iface, args.tcp)
        sws = write_whip_config(d, args.token)
        jlog = open(os.path.join(d, "janus.out"), "w")
        procs.append(subprocess.Popen(in_ns(srv, "janus", "-C", os.path.join(d, "janus.jcfg"), "-F", d),
                                      stdout=jlog, stderr=subprocess.STDOUT))
        wlog = open(os.path.join(d, "whip-server.out"), "w")
        env = dict(os.environ, NODE_PATH=os.path.join(HERE, "node_modules"), DEBUG="whip:*")
        procs.append(subprocess.Popen(in_ns(srv, "node", os.path.join(sws, "server.js")),
                                      cwd=os.path.join(SWS, "web") if os.path.isdir(os.path.join(SWS, "web")) else sws,
                                      env=env, stdout=wlog, stderr=subprocess.STDOUT))
        if not wait_http(srv, f"http://127.0.0.1:{WHIP_PORT}/whip/healthcheck"):
            raise RuntimeError("simple-whip-server did not start")
        create = {"id": ENDPOINT, "room": ROOM}
        if args.token:
            create["token"] = args.token
        ns_curl(srv, "-XPOST", "-H", "Content-Type: application/json", "-d", json.dumps(create),
                f"http://127.0.0.1:{WHIP_PORT}/whip/create")
        control = serve_control(srv, rec, out)
        ready = {"whip_url": f"http://{srv_ip}:{WHIP_PORT}/whip/endpoint/{ENDPOINT}", "agent_netns": agt,
                 "server_netns": srv, "agent_address": agt_ip, "server_address": srv_ip, "control": control}
        return serve(start_front(srv, srv_ip, d, args, ready), args.ready_file)
    finally:
        cleanup()


def serve(ready, ready_file):
    log("ready: %s", json.dumps(ready))
    if ready_file:
        with open(ready_file + ".tmp", "w") as f:
            json.dump(ready, f)
        os.replace(ready_file + ".tmp", ready_file)
    while all(p.poll() is None for p in procs):
        time.sleep(0.5)
    log("a server exited: %s", [(p.args[-1], p.returncode) for p in procs])
    return 1


if __name__ == "__main__":
    sys.exit(main())
