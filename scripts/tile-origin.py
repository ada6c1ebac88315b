#!/usr/bin/env python3
"""A tile origin for tests on loopback that counts the requests per tile.

GET /{z}/{x}/{y}.png answers 200 with a body made from the path (a PNG
signature, the path, and padding whose length depends on the path), so that a
cache's answer can be compared with it. GET /_counts answers one line
"count path" per tile asked for so far, and GET /_body/{z}/{x}/{y}.png the
tile's body without counting it. With --delay-ms, each tile answer waits
that long first (a slow origin). With --png, the bodies are real PNG images
(256 x 256, one colour from the path, the path in a tEXt chunk) that image
readers decode. With --pad-bytes N, each body is padded to N bytes (large
tiles). Listens on 127.0.0.1 on a free port (or --port), which it
writes to --port-file once it accepts connections, and serves until killed.
"""

import argparse
import os
import re
import struct
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TILE = re.compile(r"^/([0-9]+)/([0-9]+)/([0-9]+)\.png$")
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

counts = {}
counts_lock = threading.Lock()
delay_secs = 0.0
real_png = False
pad_bytes = 0


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png_image(path):
    crc = zlib.crc32(path.encode())
    rgb = bytes([crc & 0xFF, (crc >> 8) & 0xFF, (crc >> 16) & 0xFF])
    rows = (b"\x00" + rgb * 256) * 256
    return (PNG_SIGNATURE
            + png_chunk(b"IHDR", struct.pack(">IIBBBBB", 256, 256, 8, 2, 0, 0, 0))
            + png_chunk(b"tEXt", b"Comment\x00tile " + path.encode())
            + png_chunk(b"IDAT", zlib.compress(rows, 9))
            + png_chunk(b"IEND", b""))


def tile_body(path):
    if real_png:
        return png_image(path)
    head = PNG_SIGNATURE + f"tile {path}\n".encode()
    padding = max(64 + zlib.crc32(path.encode()) % 960, pad_bytes - len(head))
    return head + b"." * padding


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def reply(self, status, body, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if TILE.match(self.path):
            with counts_lock:
                counts[self.path] = counts.get(self.path, 0) + 1
            if delay_secs > 0:
                time.sleep(delay_secs)
            self.reply(200, tile_body(self.path), "image/png")
        elif self.path.startswith("/_body/") and TILE.match(self.path[len("/_body"):]):
            self.reply(200, tile_body(self.path[len("/_body"):]), "image/png")
        elif self.path == "/_counts":
            with counts_lock:
                text = "".join(f"{n} {p}\n" for p, n in sorted(counts.items()))
            self.reply(200, text.encode(), "text/plain")
        else:
            self.reply(404, b"", "text/plain")

    def log_message(self, format, *args):
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--delay-ms", type=int, default=0)
    parser.add_argument("--port", type=int, default=0, help="listen on this port (default: a free one)")
    parser.add_argument("--png", action="store_true", help="answer real PNG images")
    parser.add_argument("--pad-bytes", type=int, default=0, help="pad each body to this many bytes")
    args = parser.parse_args()
    global delay_secs, real_png, pad_bytes
    delay_secs = args.delay_ms / 1000
    real_png = args.png
    pad_bytes = args.pad_bytes
    ThreadingHTTPServer.daemon_threads = True
    ThreadingHTTPServer.request_queue_size = 256
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(f"{server.server_address[1]}\n")
    os.replace(tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
