#!/usr/bin/env python3
"""An HTTP(S) server on 127.0.0.1 for the outgoing-request tests.

Prints {"port": N} once it listens, then one JSON line per request:
{"method", "path" (with query), "headers" (names lower-case), "body"}.
Answers every request with the status scripted for its path (without query), else with
--default-status; "never" holds the request open without an answer until the client goes.

  capture_server.py [--tls CERT KEY] [--default-status 200] [--status /e=404 --status /s=never ...]
"""
import argparse
import http.server
import json
import ssl
import sys
import threading
import time
import urllib.parse

out_lock = threading.Lock()


def emit(obj):
    with out_lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    ap.add_argument("--default-status", default="200")
    ap.add_argument("--status", action="append", default=[])
    args = ap.parse_args()
    scripted = dict(s.split("=", 1) for s in args.status)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_any(self):
            length = int(self.headers.get("Content-Length", "0") or "0")
            body = self.rfile.read(length) if length else b""
            emit({
                "method": self.command,
                "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace"),
            })
            status = scripted.get(urllib.parse.urlsplit(self.path).path, args.default_status)
            if status == "never":
                deadline = time.monotonic() + 60
                self.connection.settimeout(0.5)
                while time.monotonic() < deadline:
                    try:
                        if not self.connection.recv(1):
                            break
                    except (TimeoutError, ssl.SSLError, OSError):
                        continue
                self.close_connection = True
                return
            code = int(status)
            self.send_response(code)
            if 300 <= code < 400:
                self.send_header("Location", "/followed")
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True

        do_POST = do_any
        do_GET = do_any
        do_PUT = do_any

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls[0], args.tls[1])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    emit({"port": server.server_address[1]})
    server.serve_forever()


if __name__ == "__main__":
    main()
