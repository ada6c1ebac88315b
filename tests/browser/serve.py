#!/usr/bin/env python3
"""The two local servers of the browser tests, each on 127.0.0.1 only.

    serve.py origin PORT       a tile origin: GET /{z}/{x}/{y}.png answers a
                               256x256 PNG drawn for that tile; GET /stats
                               answers {"tile_requests": N}, the number of tile
                               requests so far.
    serve.py static PORT DIR   the files below DIR (the map pages and the map
                               libraries), with JavaScript modules typed as such.

Both run until killed.
"""

import functools
import json
import re
import struct
import sys
import threading
import zlib
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer, BaseHTTPRequestHandler

TILE_PATH = re.compile(r"^/(\d+)/(\d+)/(\d+)\.png$")


def png(width, height, rows):
    """An 8-bit RGB PNG of `rows` (one bytes object of width*3 per row)."""

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + row for row in rows)  # filter type 0 on each row
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 6))
            + chunk(b"IEND", b""))


def tile_image(z, x, y):
    """A tile in a checkerboard of two greens and two blues (so neighbours
    differ), with a dark 4-pixel border and a darker block whose width grows
    with z: far from the pages' grey background wherever it lands."""
    palette = [(46, 139, 87), (60, 179, 113), (70, 130, 180), (100, 149, 237)]
    fill = palette[(x + y) % 2 + 2 * (z % 2)]
    border = (25, 25, 112)
    block = (139, 69, 19)
    side = 256
    block_w = 16 + 8 * min(z, 19)
    rows = []
    border_row = bytes(border) * side
    for row in range(side):
        if row < 4 or row >= side - 4:
            rows.append(border_row)
            continue
        inner = bytes(fill) * (side - 8)
        if 96 <= row < 160:
            start = (side - 8 - block_w) // 2
            inner = inner[: 3 * start] + bytes(block) * block_w + inner[3 * (start + block_w):]
        rows.append(bytes(border) * 4 + inner + bytes(border) * 4)
    return png(side, side, rows)


class Origin(BaseHTTPRequestHandler):
    lock = threading.Lock()
    tile_requests = 0
    images = {}

    def do_GET(self):
        if self.path == "/stats":
            with Origin.lock:
                body = json.dumps({"tile_requests": Origin.tile_requests}).encode()
            return self.answer(200, "application/json", body)
        m = TILE_PATH.match(self.path)
        if not m:
            return self.answer(404, "text/plain", b"not a tile\n")
        z, x, y = (int(v) for v in m.groups())
        with Origin.lock:
            Origin.tile_requests += 1
        if z > 19 or x >= 1 << z or y >= 1 << z:
            return self.answer(404, "text/plain", b"no such tile\n")
        key = (z, x, y)
        if key not in Origin.images:
            Origin.images[key] = tile_image(z, x, y)
        self.answer(200, "image/png", Origin.images[key])

    def answer(self, status, content_type, body):
        self.send_response(status)
        self.send_header("content-type", content_type)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):
        pass


class Static(SimpleHTTPRequestHandler):
    extensions_map = {**SimpleHTTPRequestHandler.extensions_map,
                      ".mjs": "text/javascript", ".js": "text/javascript", ".css": "text/css"}

    def log_message(self, format, *args):
        pass


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "origin":
        handler = Origin
    elif mode == "static":
        handler = functools.partial(Static, directory=sys.argv[3])
    else:
        sys.exit(f"unknown mode {mode}")
    server = ThreadingHTTPServer(("127.0.0.1", port), handler)
    print(f"{mode} listening on 127.0.0.1:{port}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
