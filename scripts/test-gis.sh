#!/usr/bin/env bash
# GIS clients read gravlin the way they read any tile server: through the
# WMTS capabilities that gravlin publishes with public_url.
#   1. starts scripts/tile-origin.py --png (one colour per tile) and gravlin
#      with public_url and two layers in front of it, on 127.0.0.1;
#   2. checks the capabilities document is well-formed XML (xmllint; Debian
#      ships no OGC schema to validate it against, so the clients below are
#      the check of its content), and the TileJSON of each layer;
#   3. gdalinfo WMTS:... lists both layers, and opens one with the Web
#      Mercator square and zoom 19 as its full resolution;
#   4. gdal_translate reads a 2 x 2 tile area at zoom 5 through gravlin, and
#      the raster must equal, pixel for pixel, the four tiles gravlin serves
#      for that area, each in its place.
# Exit status: 0 when every check passed, 1 when one failed, 2 on bad usage.
set -euo pipefail

usage() {
  cat <<'USAGE'
Usage: scripts/test-gis.sh [--gravlin DIR]
  --gravlin DIR     build directory holding gravlin (default: build build-release)
USAGE
}

cd "$(dirname "$0")/.."
source scripts/lib.sh
bindir=""
while (($#)); do
  case "$1" in
    --gravlin) bindir=${2:?}; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "test-gis.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
log_tag=gis
plain_loopback_env

scripts/install-deps.sh --gis
for tool in gdalinfo gdal_translate xmllint curl python3; do
  command -v "$tool" >/dev/null || { echo "test-gis.sh: $tool not found after install" >&2; exit 1; }
done
if [[ -z $bindir ]]; then
  cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DGRAVLIN_TESTS=OFF >/dev/null
  cmake --build build-release -j"$(nproc)" --target gravlin >/dev/null
  bindir=build-release
fi
gravlin=$(realpath "$bindir/gravlin")

RUN=$(mktemp -d /tmp/gravlin-gis.XXXXXX)
readonly RUN
started_pids=()
cleanup() {
  set +e
  for ((i = ${#started_pids[@]} - 1; i >= 0; i--)); do stop_pid "${started_pids[i]}"; done
  rm -rf "$RUN"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# GDAL's WMTS driver keeps the tiles it read in ./gdalwmscache unless told
# otherwise: in the run's directory, every read goes to gravlin.
export GDAL_DEFAULT_WMS_CACHE_PATH=$RUN/gdalwmscache

start_origin origin --png
origin=$ORIGIN

port=$(pick_port)
base="http://127.0.0.1:$port"
cat >"$RUN/config.toml" <<TOML
bind_addr = "127.0.0.1:$port"
cache_dir = "$RUN/cache"
max_cache_size_gb = 1
tile_ttl_days = 30
user_agent = "gravlin-gis-test"
eviction_interval_secs = 3600
public_url = "$base/"

[layers.osm]
upstream_url = "$origin/{z}/{x}/{y}.png"
attribution = "test tiles"

[layers."second layer"]
upstream_url = "$origin/{z}/{x}/{y}.png"

[seed]
min_zoom = 0
max_zoom = 0
min_lat = 0
max_lat = 1
min_lon = 0
max_lon = 1
parallelism = 1
delay_ms = 0
TOML
"$gravlin" -c "$RUN/config.toml" >"$RUN/gravlin.log" 2>&1 &
gravlin_pid=$!
started_pids+=("$gravlin_pid")
wait_http gravlin "$gravlin_pid" "$base/health" "$RUN/gravlin.log"

caps="$base/wmts/1.0.0/WMTSCapabilities.xml"
log "capabilities and TileJSON"
curl -sf -D "$RUN/caps.head" -o "$RUN/caps.xml" "$caps" || fail "GET $caps failed"
grep -qi '^content-type: application/xml' "$RUN/caps.head" || fail "capabilities: not application/xml"
xmllint --noout "$RUN/caps.xml" || fail "capabilities: not well-formed XML"
curl -sf -o "$RUN/osm.json" "$base/tiles/osm.json" || fail "GET /tiles/osm.json failed"
python3 - "$RUN/osm.json" "$base" <<'PY' || fail "TileJSON of osm"
import json, sys
doc = json.load(open(sys.argv[1]))
want = {"tilejson": "3.0.0", "name": "osm", "tiles": [sys.argv[2] + "/tiles/osm/{z}/{x}/{y}.png"],
        "minzoom": 0, "maxzoom": 19, "bounds": [-180, -85.0511, 180, 85.0511], "attribution": "test tiles"}
assert doc == want, doc
PY

log "gdalinfo WMTS:"
gdalinfo "WMTS:$caps" >"$RUN/gdalinfo.txt" 2>&1 || { cat "$RUN/gdalinfo.txt" >&2; fail "gdalinfo WMTS: failed"; }
for layer in 'osm' '"second layer"'; do
  grep -qF "_NAME=WMTS:$caps,layer=$layer" "$RUN/gdalinfo.txt" || fail "gdalinfo does not list layer $layer"
done
gdalinfo "WMTS:$caps,layer=osm" >"$RUN/gdalinfo-osm.txt" 2>&1 || fail "gdalinfo of layer osm failed"
grep -q 'Size is 134217728, 134217728' "$RUN/gdalinfo-osm.txt" || fail "layer osm: not zoom 19 of the whole square"
grep -q 'Pseudo-Mercator\|EPSG","3857' "$RUN/gdalinfo-osm.txt" || fail "layer osm: not in EPSG:3857"
head -n 12 "$RUN/gdalinfo.txt" >&2

# Tiles (16, 10) to (17, 11) of zoom 5: 512 x 512 pixels at that zoom's resolution.
z=5 x0=16 y0=10
read -r ulx uly lrx lry < <(python3 -c "
h = 20037508.3427892; size = 2 * h / 2 ** $z
print(-h + $x0 * size, h - $y0 * size, -h + ($x0 + 2) * size, h - ($y0 + 2) * size)")
log "gdal_translate -projwin $ulx $uly $lrx $lry -outsize 512 512"
gdal_translate -q -of GTiff -projwin "$ulx" "$uly" "$lrx" "$lry" -outsize 512 512 \
  "WMTS:$caps,layer=osm" "$RUN/area.tif" || fail "gdal_translate through WMTS failed"
for dx in 0 1; do
  for dy in 0 1; do
    curl -sf -o "$RUN/tile-$dx-$dy.png" "$base/tiles/osm/$z/$((x0 + dx))/$((y0 + dy)).png" \
      || fail "GET tile $z/$((x0 + dx))/$((y0 + dy)) failed"
  done
done
# Debian's Python, which python3-gdal installs into (another python3 may come
# first on PATH).
/usr/bin/python3 - "$RUN" <<'PY' || fail "the raster read through WMTS is not the tiles gravlin serves"
import sys
from osgeo import gdal
run = sys.argv[1]
area = gdal.Open(f"{run}/area.tif")
assert (area.RasterXSize, area.RasterYSize) == (512, 512), (area.RasterXSize, area.RasterYSize)
bands = [area.GetRasterBand(b + 1).ReadRaster(0, 0, 512, 512) for b in range(3)]
wrong = 0
colours = set()
for dx in (0, 1):
    for dy in (0, 1):
        tile = gdal.Open(f"{run}/tile-{dx}-{dy}.png")
        tb = [tile.GetRasterBand(b + 1).ReadRaster(0, 0, 256, 256) for b in range(3)]
        colours.add(tuple(tb[b][0] for b in range(3)))
        for row in range(256):
            for b in range(3):
                start = (dy * 256 + row) * 512 + dx * 256
                if bands[b][start:start + 256] != tb[b][row * 256:(row + 1) * 256]:
                    wrong += 1
assert len(colours) == 4, f"the origin's four tiles should differ: {colours}"
assert wrong == 0, f"{wrong} rows of 256 pixels differ"
print("raster equals the four tiles, pixel for pixel")
PY

if ((${#failures[@]})); then
  printf 'FAILED: %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "test-gis.sh: every check passed"
