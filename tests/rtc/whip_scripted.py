#!/usr/bin/python3
"""A scripted WHIP endpoint on 127.0.0.1 for the WHIP client's tests.

The path's first segment picks the behaviour; every request is recorded and GET /_log returns
the records as JSON. Prints "port N" on standard output once it listens.
"""
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ANSWER = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
TOKEN = "s3cret-token"

log = []
deleted = set()
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, body=b"", headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def record(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode("utf-8", "replace") if n else ""
        with lock:
            log.append({"method": self.command, "path": self.path, "body": body,
                        "headers": {k.lower(): v for k, v in self.headers.items()}})
        return body

    def created(self, location, extra=()):
        self.reply(201, ANSWER.encode(), [("Content-Type", "application/sdp"), ("Location", location), *extra])

    def do_GET(self):
        if self.path == "/_log":
            with lock:
                body = json.dumps({"requests": log, "deleted": sorted(deleted)}).encode()
            return self.reply(200, body, [("Content-Type", "application/json")])
        self.reply(405)

    def do_DELETE(self):
        self.record()
        if "/res/" in self.path:
            with lock:
                deleted.add(self.path)
            return self.reply(200)
        if self.path.startswith("/slowres/"):
            threading.Event().wait(30)
        self.reply(404)

    def do_POST(self):
        body = self.record()
        parts = self.path.split("/")
        case = parts[1] if len(parts) > 1 else ""
        if self.headers.get("Content-Type") != "application/sdp" or not body.startswith("v=0"):
            return self.reply(415)
        if case == "ok":  # relative Location against the request's URL
            return self.created("res/1")
        if case == "abs":
            port = self.server.server_address[1]
            return self.created(f"http://127.0.0.1:{port}/res/abs")
        if case == "auth":
            if self.headers.get("Authorization") != "Bearer " + TOKEN:
                return self.reply(401, b"no")
            return self.created("/res/auth")
        if case in ("r307", "r308"):  # then the final endpoint under /ok/
            return self.reply(int(case[1:]), headers=[("Location", "/ok/moved/" + case)])
        if case in ("r301", "r302"):
            return self.reply(int(case[1:]), headers=[("Location", "/ok/x")])
        if case == "loop":
            return self.reply(307, headers=[("Location", self.path)])
        if case == "nolocation":
            return self.reply(201, ANSWER.encode(), [("Content-Type", "application/sdp")])
        if case == "notsdp":
            return self.reply(201, b"{}", [("Content-Type", "application/json"), ("Location", "/res/x")])
        if case == "busy":
            return self.reply(503, headers=[("Retry-After", parts[2] if len(parts) > 2 else "2")])
        if case == "forbidden":
            return self.reply(403)
        if case == "huge":
            return self.created("/res/huge", [("X-Pad", "a" * 8000)]) if parts[2:] == ["headers"] else \
                self.reply(201, b"v=0\r\n" + b"a" * 300000, [("Content-Type", "application/sdp"), ("Location", "/res/h")])
        if case == "links":
            return self.created("/res/links", [
                ("Link", '<stun:127.0.0.1:3479>; rel="ice-server"'),
                ("Link", '<turn:127.0.0.1:3480?transport=udp>; rel="ice-server"; username="u"; '
                         'credential="turn-pass"; credential-type="password", <https://x/y>; rel="next"')])
        if case == "stun":  # /stun/<port>/...: one STUN server on loopback
            return self.created("/res/stun", [("Link", f'<stun:127.0.0.1:{parts[2]}>; rel="ice-server"')])
        if case == "slowres":
            return self.created("/slowres/1")
        self.reply(404)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("port", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
