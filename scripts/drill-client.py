#!/usr/bin/env python3
"""Clients and checks for scripts/drills.sh, all on 127.0.0.1.

  load      a cold load: distinct tiles of one zoom over keep-alive
            connections, each answer compared with the origin's bytes
  verify    a layer's cache directory against its meta.db and the origin
  idle      holds idle connections, then times /health and a cached tile
  stampede  many clients asking for one tile at the same moment
  slow      slow clients of large misses, one after another, and the
            server's resident memory before, while they wait, at its peak
            and after

Each prints one line of JSON with its figures; the exit status is 0 unless
the command could not run at all (the shell script judges the figures).
"""

import argparse
import http.client
import importlib.util
import json
import os
import resource
import socket
import sqlite3
import threading
import time

_spec = importlib.util.spec_from_file_location(
    "tile_origin", os.path.join(os.path.dirname(os.path.abspath(__file__)), "tile-origin.py"))
tile_origin = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(tile_origin)
tile_body = tile_origin.tile_body

ZOOM = 12  # 16.7 million tiles: every run asks for tiles nobody asked for yet


def tile_path(index):
    side = 1 << ZOOM
    return f"/{ZOOM}/{index % side}/{index // side}.png"


def get(conn, path, timeout):
    conn.timeout = timeout
    conn.request("GET", path)
    resp = conn.getresponse()
    return resp.status, resp.read()


def cmd_load(args):
    lock = threading.Lock()
    state = {"next": args.first, "ok": 0, "wrong": 0, "not_200": 0, "errors": 0}
    end_index = args.first + args.count
    deadline = time.monotonic() + args.seconds

    def worker():
        conn = None
        while time.monotonic() < deadline:
            with lock:
                if state["next"] >= end_index:
                    return
                index = state["next"]
                state["next"] += 1
            path = tile_path(index)
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", args.port, timeout=10)
                status, body = get(conn, "/tiles/osm" + path, 10)
            except (OSError, http.client.HTTPException):
                with lock:
                    state["errors"] += 1
                if conn is not None:
                    conn.close()
                conn = None
                time.sleep(0.02)  # the server is down: do not spin
                continue
            with lock:
                if status != 200:
                    state["not_200"] += 1
                elif body != tile_body(path):
                    state["wrong"] += 1
                else:
                    state["ok"] += 1
        if conn is not None:
            conn.close()

    threads = [threading.Thread(target=worker) for _ in range(args.connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    state["asked"] = state.pop("next") - args.first
    print(json.dumps(state))


def cmd_verify(args):
    layer = args.layer_dir
    db = sqlite3.connect(f"file:{os.path.join(layer, 'meta.db')}?mode=ro", uri=True)
    rows = {(z, x, y): size for z, x, y, size in db.execute("SELECT z, x, y, file_size FROM tiles")}
    db.close()
    out = {"rows": len(rows), "rows_without_file": 0, "size_mismatch": 0, "files": 0,
           "wrong_bytes": 0, "files_without_row": 0, "temp_files": 0, "other_files": 0}
    seen = set()
    for dirpath, _, names in os.walk(layer):
        rel = os.path.relpath(dirpath, layer)
        for name in names:
            if rel == "." and name.startswith("meta.db"):
                continue
            if ".tmp." in name:
                out["temp_files"] += 1
                continue
            parts = rel.split(os.sep)
            if len(parts) != 2 or not name.endswith(".png"):
                out["other_files"] += 1
                continue
            key = (int(parts[0]), int(parts[1]), int(name[:-4]))
            out["files"] += 1
            seen.add(key)
            with open(os.path.join(dirpath, name), "rb") as f:
                data = f.read()
            if data != tile_body(f"/{key[0]}/{key[1]}/{key[2]}.png"):
                out["wrong_bytes"] += 1
            if key not in rows:
                out["files_without_row"] += 1
            elif rows[key] != len(data):
                out["size_mismatch"] += 1
    out["rows_without_file"] = sum(1 for k in rows if k not in seen)
    print(json.dumps(out))


def timed_get(port, path):
    start = time.monotonic()
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        status, body = get(conn, path, 5)
        conn.close()
    except (OSError, http.client.HTTPException) as e:
        return {"status": None, "error": str(e), "secs": round(time.monotonic() - start, 3)}
    return {"status": status, "bytes": len(body), "secs": round(time.monotonic() - start, 3)}


def cmd_idle(args):
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    socks = []
    refused = 0
    start = time.monotonic()
    for _ in range(args.count):
        if time.monotonic() - start > args.seconds:
            break
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(5)
        try:
            s.connect(("127.0.0.1", args.port))
        except OSError:
            refused += 1
            s.close()
            continue
        socks.append(s)
    time.sleep(0.5)
    health = timed_get(args.port, "/health")
    tile = timed_get(args.port, "/tiles/osm" + args.tile)
    # Are the idle ones still open (not closed by the server meanwhile)?
    open_now = 0
    for s in socks:
        s.setblocking(False)
        try:
            open_now += s.recv(1) != b""
        except BlockingIOError:
            open_now += 1
        except OSError:
            pass
    for s in socks:
        s.close()
    tile_ok = tile.get("status") == 200
    print(json.dumps({"held": len(socks), "refused": refused, "still_open": open_now,
                      "health": health, "tile": tile, "tile_bytes_ok": tile_ok and
                      tile["bytes"] == len(tile_body(args.tile))}))


def cmd_stampede(args):
    barrier = threading.Barrier(args.clients)
    lock = threading.Lock()
    state = {"ok": 0, "wrong": 0, "not_200": 0, "errors": 0}

    def worker():
        conn = http.client.HTTPConnection("127.0.0.1", args.port, timeout=30)
        try:
            conn.connect()
            barrier.wait(timeout=30)
            status, body = get(conn, "/tiles/osm" + args.tile, 30)
        except (OSError, http.client.HTTPException, threading.BrokenBarrierError):
            with lock:
                state["errors"] += 1
            return
        finally:
            conn.close()
        with lock:
            if status != 200:
                state["not_200"] += 1
            elif body != tile_body(args.tile):
                state["wrong"] += 1
            else:
                state["ok"] += 1

    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    threads = [threading.Thread(target=worker) for _ in range(args.clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps(state))


def rss_mib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) // 1024
    return None


def cmd_slow(args):
    # Each client asks for a tile nobody asked for yet and reads only the
    # first bytes of the answer: the server has fetched and stored the tile
    # and is waiting for the client to take the rest.
    tile_origin.pad_bytes = args.pad_bytes
    before = rss_mib(args.pid)
    socks = []
    for i in range(args.clients):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(60)
        s.connect(("127.0.0.1", args.port))
        path = f"/{ZOOM}/{args.first + i}/1.png"
        s.sendall(f"GET /tiles/osm{path} HTTP/1.1\r\nHost: drill\r\n\r\n".encode())
        socks.append((s, path, s.recv(16)))
    waiting = rss_mib(args.pid)
    # One answer read whole: the bytes are the origin's.
    s, path, first = socks[0]
    got = bytearray(first)
    while b"\r\n\r\n" not in got:
        got += s.recv(65536)
    head_end = got.index(b"\r\n\r\n") + 4
    expected = tile_body(path)
    while len(got) < head_end + len(expected):
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        got += chunk
    whole = got.startswith(b"HTTP/1.1 200") and got[head_end:] == expected
    for s, _, _ in socks:
        s.close()
    # Left alone, the server lets go of what the clients held once their
    # connections fail: the figure is read when it has stopped falling.
    after, previous = rss_mib(args.pid), None
    for _ in range(50):
        time.sleep(0.1)
        previous, after = after, rss_mib(args.pid)
        if after == previous:
            break
    print(json.dumps({"clients": args.clients, "before_mib": before, "waiting_mib": waiting,
                      "peak_mib": rss_mib(args.pid, "VmHWM"), "after_mib": after,
                      "first_answer_whole": whole}))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("load")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--first", type=int, required=True)
    p.add_argument("--count", type=int, required=True)
    p.add_argument("--connections", type=int, default=32)
    p.add_argument("--seconds", type=float, default=60)
    p = sub.add_parser("verify")
    p.add_argument("--layer-dir", required=True)
    p = sub.add_parser("idle")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--count", type=int, required=True)
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--tile", required=True)
    p = sub.add_parser("stampede")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--clients", type=int, default=200)
    p.add_argument("--tile", required=True)
    p = sub.add_parser("slow")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--pid", type=int, required=True, help="the server's, for its resident memory")
    p.add_argument("--clients", type=int, required=True)
    p.add_argument("--first", type=int, default=0, help="column of the first tile")
    p.add_argument("--pad-bytes", type=int, required=True, help="as the origin's --pad-bytes")
    args = parser.parse_args()
    {"load": cmd_load, "verify": cmd_verify, "idle": cmd_idle, "stampede": cmd_stampede,
     "slow": cmd_slow}[args.cmd](args)


if __name__ == "__main__":
    main()
