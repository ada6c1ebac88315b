#!/usr/bin/env python3
"""Writes a GeoJSON FeatureCollection of N disjoint squares (parcels) on a
grid, for timing how long an outline of many features takes to plan:

    bench/area_squares.py 100000 > /tmp/parcels-100k.geojson
    build-bench/bench/area_bench /tmp/parcels-100k.geojson 0 19

Each square is 0.0008 degrees (about 90 m) on a side, 0.001 degrees apart,
north-east of 8.5 E 47.3 N; --overlap makes each square reach into the next
one's cell, so that neighbours overlap."""
import argparse
import math
import sys


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("count", type=int)
    parser.add_argument("--overlap", action="store_true", help="neighbouring squares overlap")
    args = parser.parse_args()
    side = math.ceil(math.sqrt(args.count))
    step, size = 0.001, (0.0015 if args.overlap else 0.0008)
    out = sys.stdout
    out.write('{"type":"FeatureCollection","features":[\n')
    for i in range(args.count):
        west = 8.5 + (i % side) * step
        south = 47.3 + (i // side) * step
        east, north = west + size, south + size
        ring = [[west, south], [east, south], [east, north], [west, north], [west, south]]
        coords = ",".join(f"[{lon:.7f},{lat:.7f}]" for lon, lat in ring)
        sep = ",\n" if i + 1 < args.count else "\n"
        out.write('{"type":"Feature","properties":{"id":%d},"geometry":{"type":"Polygon","coordinates":[[%s]]}}%s'
                  % (i, coords, sep))
    out.write("]}\n")


if __name__ == "__main__":
    main()
