#!/usr/bin/env python3
"""A misbehaving HTTPS server on 127.0.0.1, for testing how a client copes.

    hostile_server.py --cert server.pem --key server.key --log requests.jsonl \
        [--port 0] [--redirect-origin https://127.0.0.1:PORT] [--lifetime 600] \
        --route PATH MODE [KEY=VALUE ...] [--route ...]

Prints the port it listens on as the first line of standard output, then serves until SIGTERM,
SIGINT or the end of its lifetime. Each request goes to the route with the longest matching path
prefix (the query is ignored); other paths get 404. Modes and their keys:

  drip      the whole reply (status line, headers, body) at `rate` bytes/s (default 10; may be
            fractional), or with `headfirst=1` the head at once and then the body; `size` body
            bytes (default 1000) or `body` text; `status` (200)
  huge      a body of `mb` MiB with its Content-Length, or without `mb` an endless chunked body,
            ended after `seconds` (default 120) or when the client goes away
  redirect  307 to the --redirect-origin with the request's path and query, or `to` (a path)
  drop-after-read
            reads the whole request, records it, then closes without replying
  deep      answers 200 with a JSON text of `levels` (default 150000) opening brackets, of the
            size limit's order yet nested beyond any parser's stack
  status    answers `code` (default 200) with `body` (default empty) of `type` (default
            application/json), after `delay` seconds (default 0); `header=Name: value` may repeat

Every request is recorded, once its body is read, as one JSON line in the --log file:
{"time", "method", "path", "query", "headers" (lower-case names), "body_size", "body_sha256",
"mode"}. Only loopback is served, and redirects only name loopback origins.
"""

import argparse
import hashlib
import http.server
import json
import signal
import ssl
import sys
import threading
import time
import urllib.parse

LOOPBACK_HOSTS = {"127.0.0.1", "localhost", "::1"}
MODES = {"drip", "huge", "redirect", "drop-after-read", "deep", "status"}


class Route:
    def __init__(self, words):
        if len(words) < 2:
            raise ValueError("--route needs PATH MODE [KEY=VALUE ...]")
        self.path, self.mode = words[0], words[1]
        if not self.path.startswith("/") or self.mode not in MODES:
            raise ValueError("bad route %s: the path starts with / and the mode is one of %s"
                             % (" ".join(words), ", ".join(sorted(MODES))))
        self.options = {}
        self.headers = []
        for word in words[2:]:
            key, sep, value = word.partition("=")
            if not sep:
                raise ValueError("route option %r is not KEY=VALUE" % word)
            if key == "header":
                name, colon, text = value.partition(":")
                if not colon:
                    raise ValueError("header=%r is not 'Name: value'" % value)
                self.headers.append((name.strip(), text.strip()))
            else:
                self.options[key] = value

    def number(self, key, default):
        return float(self.options.get(key, default))


def loopback_origin(origin):
    parts = urllib.parse.urlsplit(origin)
    if parts.scheme not in ("http", "https") or parts.hostname not in LOOPBACK_HOSTS:
        raise ValueError("--redirect-origin must be http(s) on loopback, not %r" % origin)
    return origin.rstrip("/")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "hostile/1"
    timeout = 60  # a client that sends nothing for this long is let go

    def setup(self):
        super().setup()
        self.connection.do_handshake()

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        sys.stderr.write("%s\n" % (format % args))

    # Every method is handled alike.
    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, ssl.SSLError, TimeoutError):
            self.close_connection = True

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.serve
        raise AttributeError(name)

    def read_body(self):
        """Reads and discards the body; returns its size and SHA-256."""
        digest = hashlib.sha256()
        size = 0
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            while True:
                line = self.rfile.readline(1024)
                if not line:
                    break
                length = int(line.split(b";")[0].strip() or b"0", 16)
                if length == 0:
                    while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass
                    break
                left = length
                while left:
                    piece = self.rfile.read(min(left, 65536))
                    if not piece:
                        return size, digest.hexdigest()
                    digest.update(piece)
                    size += len(piece)
                    left -= len(piece)
                self.rfile.readline(1024)
        else:
            left = int(self.headers.get("Content-Length") or 0)
            while left > 0:
                piece = self.rfile.read(min(left, 65536))
                if not piece:
                    break
                digest.update(piece)
                size += len(piece)
                left -= len(piece)
        return size, digest.hexdigest()

    def record(self, route, size, sha):
        path, _, query = self.path.partition("?")
        headers = {}
        for name, value in self.headers.items():
            name = name.lower()
            headers[name] = headers[name] + ", " + value if name in headers else value
        entry = {"time": time.time(), "method": self.command, "path": path, "query": query,
                 "headers": headers, "body_size": size, "body_sha256": sha,
                 "mode": route.mode if route else "none"}
        with self.server.log_lock:
            self.server.log.write(json.dumps(entry) + "\n")
            self.server.log.flush()

    def route(self):
        path = self.path.partition("?")[0]
        best = None
        for route in self.server.routes:
            if path.startswith(route.path) and (best is None or len(route.path) > len(best.path)):
                best = route
        return best

    def head(self, status, headers):
        lines = ["HTTP/1.1 %d %s" % (status, self.responses.get(status, ("Unknown",))[0])]
        lines += ["%s: %s" % h for h in headers]
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")

    def serve(self):
        route = self.route()
        size, sha = self.read_body()
        self.record(route, size, sha)
        self.close_connection = True
        if route is None:
            body = b'{"error":"no route"}'
            self.wfile.write(self.head(404, [("Content-Type", "application/json"),
                                             ("Content-Length", len(body)), ("Connection", "close")]) + body)
        else:
            getattr(self, "mode_" + route.mode.replace("-", "_"))(route)

    def mode_drip(self, route):
        body = route.options["body"].encode() if "body" in route.options else b"d" * int(route.number("size", 1000))
        head = self.head(int(route.number("status", 200)),
                         [("Content-Type", "text/plain"), ("Content-Length", len(body)), ("Connection", "close")])
        if route.options.get("headfirst") == "1":
            self.wfile.write(head)
            reply = body
        else:
            reply = head + body
        rate = route.number("rate", 10)
        piece = max(1, int(rate / 10))
        for at in range(0, len(reply), piece):
            self.wfile.write(reply[at:at + piece])
            self.wfile.flush()
            time.sleep(piece / rate)

    def mode_huge(self, route):
        block = b"h" * 65536
        if "mb" in route.options:
            left = int(route.number("mb", 0) * 1024 * 1024)
            self.wfile.write(self.head(200, [("Content-Type", "application/octet-stream"),
                                             ("Content-Length", left), ("Connection", "close")]))
            while left > 0:
                self.wfile.write(block[:min(left, len(block))])
                left -= min(left, len(block))
            return
        self.wfile.write(self.head(200, [("Content-Type", "application/octet-stream"),
                                         ("Transfer-Encoding", "chunked"), ("Connection", "close")]))
        chunk = b"%x\r\n" % len(block) + block + b"\r\n"
        end = time.monotonic() + route.number("seconds", 120)
        while time.monotonic() < end:
            self.wfile.write(chunk)

    def mode_redirect(self, route):
        origin = self.server.redirect_origin
        if not origin:
            raise RuntimeError("redirect routes need --redirect-origin")
        location = origin + route.options.get("to", self.path)
        self.wfile.write(self.head(307, [("Location", location), ("Content-Length", 0), ("Connection", "close")]))

    def mode_drop_after_read(self, route):
        pass  # the request is read and recorded: the connection closes with no reply

    def mode_deep(self, route):
        body = b"[" * int(route.number("levels", 150000))
        self.wfile.write(self.head(200, [("Content-Type", "application/json"), ("Content-Length", len(body)),
                                         ("Connection", "close")]) + body)

    def mode_status(self, route):
        time.sleep(route.number("delay", 0))
        body = route.options.get("body", "").encode()
        headers = [("Content-Type", route.options.get("type", "application/json")),
                   ("Content-Length", len(body)), ("Connection", "close")] + route.headers
        self.wfile.write(self.head(int(route.number("code", 200)), headers) + body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def handle_error(self, request, client_address):
        sys.stderr.write("connection from port %d ended: %s\n" % (client_address[1], sys.exc_info()[1]))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cert", required=True, help="certificate chain (PEM)")
    parser.add_argument("--key", required=True, help="private key (PEM)")
    parser.add_argument("--log", required=True, help="JSON-lines file the requests are appended to")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free one")
    parser.add_argument("--redirect-origin", default="", help="where redirect routes point")
    parser.add_argument("--lifetime", type=float, default=600, help="seconds before the server stops by itself")
    parser.add_argument("--route", nargs="+", action="append", default=[], metavar="WORD",
                        help="PATH MODE [KEY=VALUE ...]")
    args = parser.parse_args()
    try:
        routes = [Route(words) for words in args.route]
        origin = loopback_origin(args.redirect_origin) if args.redirect_origin else ""
    except ValueError as e:
        parser.error(str(e))

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server = Server(("127.0.0.1", args.port), Handler)
    # The handshake happens in the request's thread, so a slow client holds up no other.
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    server.routes = routes
    server.redirect_origin = origin
    server.log = open(args.log, "a", encoding="utf-8")
    server.log_lock = threading.Lock()

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    print(server.server_address[1], flush=True)
    stop.wait(args.lifetime)
    server.shutdown()
    server.server_close()
    server.log.close()


if __name__ == "__main__":
    main()
