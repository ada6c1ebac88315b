#!/usr/bin/env python3
"""Cold-start burst for bench/run.sh: many concurrent misses, and a probe.

Sends one GET for each path of a list, all at once, each on its own new
connection, and meanwhile asks for one cached tile every 20 ms on a
keep-alive connection of its own. Prints one line:

  BURST requests=N ok=N last_us=N probe_max_us=N probe_requests=N probe_errors=N

last_us is the time from the release of the burst to its last answer;
probe_max_us the slowest probe answer from just before the burst until its
last answer. Bounded: every socket has a timeout, the probe stops with the
burst and at the latest after --limit seconds.
"""

import argparse
import http.client
import threading
import time


def fetch(host, port, path, timeout):
    """Status of one GET on a new connection, its body read; 0 on failure."""
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        resp.read()
        return resp.status
    except OSError:
        return 0
    finally:
        conn.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--paths", required=True, help="file of request paths, one a line")
    ap.add_argument("--probe", required=True, help="path of a cached tile")
    ap.add_argument("--interval-ms", type=float, default=20.0)
    ap.add_argument("--limit", type=float, default=60.0, help="seconds before everything gives up")
    args = ap.parse_args()
    host = "127.0.0.1"
    with open(args.paths) as f:
        paths = [line.strip() for line in f if line.strip()]

    done = threading.Event()
    probe_lat = []
    probe_errors = [0]

    def probe():
        conn = http.client.HTTPConnection(host, args.port, timeout=args.limit)
        deadline = time.monotonic() + args.limit
        next_at = time.monotonic()
        while not done.is_set() and time.monotonic() < deadline:
            start = time.monotonic()
            try:
                conn.request("GET", args.probe)
                resp = conn.getresponse()
                resp.read()
                if resp.status != 200:
                    probe_errors[0] += 1
            except OSError:
                probe_errors[0] += 1
                conn.close()
                conn = http.client.HTTPConnection(host, args.port, timeout=args.limit)
            probe_lat.append(time.monotonic() - start)
            next_at += args.interval_ms / 1000.0
            time.sleep(max(0.0, next_at - time.monotonic()))
        conn.close()

    statuses = [0] * len(paths)
    finished = [0.0] * len(paths)
    gate = threading.Barrier(len(paths) + 1)

    def one(i):
        gate.wait()
        statuses[i] = fetch(host, args.port, paths[i], args.limit)
        finished[i] = time.monotonic()

    prober = threading.Thread(target=probe)
    prober.start()
    # A few probe answers before the burst, so that the probe's connection is
    # open and warm when it starts.
    time.sleep(0.1)
    workers = [threading.Thread(target=one, args=(i,)) for i in range(len(paths))]
    for w in workers:
        w.start()
    released = time.monotonic()
    gate.wait()
    for w in workers:
        w.join()
    last = max(finished) - released
    done.set()
    prober.join()
    print(
        "BURST requests=%d ok=%d last_us=%d probe_max_us=%d probe_requests=%d probe_errors=%d"
        % (
            len(paths),
            sum(1 for s in statuses if s == 200),
            int(last * 1e6),
            int(max(probe_lat, default=0) * 1e6),
            len(probe_lat),
            probe_errors[0],
        )
    )


if __name__ == "__main__":
    main()
