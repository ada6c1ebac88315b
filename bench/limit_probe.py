#!/usr/bin/env python3
"""Does gravlin's size limit hold under a steady stream of misses?

Starts an origin and one gravlin on loopback, asks gravlin for a new tile at a
steady rate (every request a miss), and reads its metrics after every
eviction pass: the recorded size the pass left, and what it was before the
pass (that plus what the pass evicted). Prints one line per pass and a
summary. Every tile of the origin has its own size, on average --tile-bytes.

Example (the numbers of the issue that brought this probe in):
  bench/limit_probe.py --gravlin build-bench/gravlin --rate 150 --limit-gb 0.01 \
      --interval 10 --secs 65
"""

import argparse
import http.client
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TILE = re.compile(r"^/([0-9]+)/([0-9]+)/([0-9]+)\.png$")
kLoaders = 4  # client connections sharing the schedule


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_origin(mean_bytes):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # Headers and body go in two writes: without this, Nagle's algorithm
        # and the peer's delayed ACK hold every body back for 40 ms.
        disable_nagle_algorithm = True

        def do_GET(self):
            if not TILE.match(self.path):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            # Between half and one and a half times the mean, by path.
            size = mean_bytes // 2 + zlib.crc32(self.path.encode()) % max(mean_bytes, 1)
            body = b"\x89PNG\r\n\x1a\n" + b"t" * size
            self.send_response(200)
            self.send_header("Content-Type", "image/png")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    ThreadingHTTPServer.daemon_threads = True
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def metrics(port):
    """The probe layer's series as {name: value}; empty when unreachable."""
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
        c.request("GET", "/metrics")
        text = c.getresponse().read().decode()
        c.close()
    except OSError:
        return {}
    out = {}
    for line in text.splitlines():
        m = re.match(r'^(gravlin_[a-z_]+)\{layer="probe"\} ([0-9.e+]+)$', line)
        if m:
            out[m.group(1)] = float(m.group(2))
    return out


def du_bytes(path):
    total = 0
    for root, _, files in os.walk(path):
        for f in files:
            try:
                total += os.lstat(os.path.join(root, f)).st_blocks * 512
            except FileNotFoundError:
                pass
    return total


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--gravlin", required=True, help="the gravlin binary")
    p.add_argument("--rate", type=float, default=150, help="misses per second")
    p.add_argument("--limit-gb", type=float, default=0.01, help="max_cache_size_gb")
    p.add_argument("--interval", type=int, default=10, help="eviction_interval_secs")
    p.add_argument("--secs", type=float, default=65, help="how long the misses go on")
    p.add_argument("--tile-bytes", type=int, default=12 * 1024, help="mean tile size")
    args = p.parse_args()
    args.gravlin = os.path.abspath(args.gravlin)

    origin = make_origin(args.tile_bytes)
    work = tempfile.mkdtemp(prefix="gravlin-limit-probe-")
    port, metrics_port = free_port(), free_port()
    with open(os.path.join(work, "config.toml"), "w") as f:
        f.write(f"""bind_addr = "127.0.0.1:{port}"
metrics_bind_addr = "127.0.0.1:{metrics_port}"
cache_dir = "{work}/cache"
max_cache_size_gb = {args.limit_gb}
tile_ttl_days = 30
user_agent = "gravlin-limit-probe"
eviction_interval_secs = {args.interval}
[layers.probe]
upstream_url = "http://127.0.0.1:{origin.server_address[1]}/{{z}}/{{x}}/{{y}}.png"
[seed]
min_zoom = 0
max_zoom = 1
min_lat = 0
max_lat = 1
min_lon = 0
max_lon = 1
parallelism = 1
delay_ms = 0
""")
    log = open(os.path.join(work, "gravlin.log"), "w+")
    env = dict(os.environ, NO_COLOR="1")
    for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        env.pop(k, None)
    server = subprocess.Popen([args.gravlin, "-c", os.path.join(work, "config.toml")], cwd=work,
                              stdout=log, stderr=subprocess.STDOUT, env=env)
    try:
        deadline = time.monotonic() + 15
        while not metrics(metrics_port):
            if server.poll() is not None or time.monotonic() > deadline:
                log.seek(0)
                sys.exit("gravlin did not start:\n" + log.read())
            time.sleep(0.05)
        limit = metrics(metrics_port).get("gravlin_cache_limit_bytes", 0)

        answered, failed = [0] * kLoaders, [0] * kLoaders
        stop = threading.Event()
        start = time.monotonic()

        # Loader i asks for tiles i, i + kLoaders, ..., each at its moment of
        # a steady schedule of --rate a second over all loaders.
        def load(i):
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            n = i
            while not stop.is_set():
                due = start + n / args.rate
                now = time.monotonic()
                if due > now:
                    time.sleep(due - now)
                # Distinct tiles: column and row of zoom 18 from the count.
                c.request("GET", f"/tiles/probe/18/{n % 262144}/{n // 262144}.png")
                r = c.getresponse()
                r.read()
                answered[i] += r.status == 200
                failed[i] += r.status != 200
                n += kLoaders

        loaders = [threading.Thread(target=load, args=(i,)) for i in range(kLoaders)]
        for t in loaders:
            t.start()
        t0 = time.monotonic()
        passes = metrics(metrics_port).get("gravlin_eviction_passes_total", 0)
        evicted_bytes = metrics(metrics_port).get("gravlin_evicted_bytes_total", 0)
        evicted_tiles = metrics(metrics_port).get("gravlin_evicted_tiles_total", 0)
        largest_disk, largest_before = 0, 0
        print(f"limit {limit / 1e6:.1f} MB, {args.rate:.0f} misses/s of ~{args.tile_bytes} B, "
              f"eviction_interval_secs {args.interval}")
        print("pass  time s  before pass MB  after pass MB  evicted tiles")
        next_du = t0
        while time.monotonic() - t0 < args.secs:
            time.sleep(0.1)
            if time.monotonic() >= next_du:
                largest_disk = max(largest_disk, du_bytes(os.path.join(work, "cache")))
                next_du += 1
            m = metrics(metrics_port)
            if m.get("gravlin_eviction_passes_total", 0) > passes:
                passes = m["gravlin_eviction_passes_total"]
                freed = m["gravlin_evicted_bytes_total"] - evicted_bytes
                tiles = m["gravlin_evicted_tiles_total"] - evicted_tiles
                evicted_bytes, evicted_tiles = m["gravlin_evicted_bytes_total"], m["gravlin_evicted_tiles_total"]
                after = m["gravlin_cache_recorded_bytes"]
                largest_before = max(largest_before, after + freed)
                print(f"{int(passes):4d}  {time.monotonic() - t0:6.1f}  {(after + freed) / 1e6:14.1f}"
                      f"  {after / 1e6:13.1f}  {int(tiles):13d}", flush=True)
        stop.set()
        for t in loaders:
            t.join()
        log.seek(0)
        batches = log.read().count("Evicted LRU tiles")
        print(f"{sum(answered)} tiles answered ({sum(failed)} failed) in {args.secs:.0f} s; {batches} "
              f"\"Evicted LRU tiles\" lines; largest recorded size before a pass "
              f"{largest_before / 1e6:.1f} MB ({largest_before / limit:.2f}x the limit); largest "
              f"on disk {largest_disk / 1e6:.1f} MB ({largest_disk / limit:.2f}x)")
    finally:
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        origin.shutdown()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
