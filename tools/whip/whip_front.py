#!/usr/bin/python3
"""A front server for a WHIP endpoint, as a load balancer or a busy ingest stands in front of one.

    whip_front.py --listen 10.1.2.1:7081 --target http://10.1.2.1:7080 --log FILE
                  [--busy N --retry-after S] [--redirect]

A POST to /front<path> is answered 503 with "Retry-After: S" the first N times; after that it is
answered 307 with the Location <target><path> (--redirect), or passed on to <target><path>.
Every other request (the session resource's DELETE, for one) is passed on to the target, with
/front taken off its path, so a relative Location of the endpoint keeps working through the front.

Each request is one JSON line in the log: its method, path, status, when it arrived and when its
answer was written (CLOCK_MONOTONIC seconds, which every namespace of the machine shares), and
the Retry-After sent. Prints "port N" once it listens.
"""
import argparse
import http.client
import json
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MAX_BODY = 256 * 1024
# Headers a WHIP exchange needs passed on, both ways.
REQUEST_HEADERS = ("Content-Type", "Authorization", "If-Match", "Accept")
REPLY_HEADERS = ("Content-Type", "Location", "Link", "ETag", "Retry-After", "Accept-Patch")

args = None
lock = threading.Lock()
busy_left = 0


def record(entry):
    with lock, open(args.log, "a") as f:
        f.write(json.dumps(entry) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def reply(self, code, body=b"", headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n > MAX_BODY:
            raise ValueError("body too large")
        return self.rfile.read(n) if n else b""

    def pass_on(self, path, body):
        target = urllib.parse.urlsplit(args.target)
        conn = http.client.HTTPConnection(target.hostname, target.port, timeout=30)
        headers = {k: self.headers[k] for k in REQUEST_HEADERS if self.headers.get(k) is not None}
        conn.request(self.command, path, body=body or None, headers=headers)
        resp = conn.getresponse()
        data = resp.read()
        out = [(k, v) for k, v in resp.getheaders() if k.title() in REPLY_HEADERS]
        conn.close()
        return resp.status, data, out

    def handle_any(self):
        global busy_left
        arrived = time.monotonic()
        entry = {"method": self.command, "path": self.path, "arrived": arrived}
        try:
            body = self.body()
        except ValueError:
            self.reply(413)
            entry.update(status=413, replied=time.monotonic())
            return record(entry)
        status, data, headers = 0, b"", []
        # The endpoint's own paths, also those a relative Location resolved under the front's.
        rest = self.path[len("/front"):] if self.path.startswith("/front/") else self.path
        if self.command == "POST" and self.path.startswith("/front/"):
            with lock:
                busy = busy_left > 0
                if busy:
                    busy_left -= 1
            if busy:
                status, headers = 503, [("Retry-After", str(args.retry_after))]
                entry["retry_after"] = args.retry_after
            elif args.redirect:
                status, headers = 307, [("Location", args.target + rest)]
            else:
                status, data, headers = self.pass_on(rest, body)
        else:
            status, data, headers = self.pass_on(rest, body)
        self.reply(status, data, headers)
        entry.update(status=status, replied=time.monotonic())
        record(entry)

    do_POST = do_DELETE = do_PATCH = do_GET = do_OPTIONS = handle_any


def main():
    global args, busy_left
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", required=True, help="host:port; port 0 picks one")
    ap.add_argument("--target", required=True, help="the endpoint's base URL, http://host:port")
    ap.add_argument("--log", required=True)
    ap.add_argument("--busy", type=int, default=0)
    ap.add_argument("--retry-after", type=int, default=1)
    ap.add_argument("--redirect", action="store_true")
    args = ap.parse_args()
    busy_left = args.busy
    host, _, port = args.listen.rpartition(":")
    server = ThreadingHTTPServer((host, int(port)), Handler)
    server.daemon_threads = True
    print("port", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
