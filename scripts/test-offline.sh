#!/usr/bin/env bash
# Takes an area offline as a field team would, on 127.0.0.1, and lets real
# MBTiles readers judge the file:
#   1. seeds a region by its outline (GeoJSON) from scripts/tile-origin.py,
#      which answers real PNG images;
#   2. exports the layer to MBTiles and checks the file with GDAL (gdalinfo:
#      driver, bounds, zoom levels; gdallocationinfo: the pixel at a place is
#      the colour of the origin's tile there, which catches a row order that
#      is not TMS), with OGR's SQLite driver (ogrinfo) and with sqlite3;
#   3. imports the file into an empty cache, stops the origin and serves that
#      cache with gravlin: every tile must come back byte for byte.
# Prints the figures. Exit status: 0 when every check passed, 1 when one
# failed, 2 on bad usage.
set -euo pipefail

usage() {
  cat <<'USAGE'
Usage: scripts/test-offline.sh [options]
  --gravlin DIR     build directory holding gravlin and gravlin-cache
                    (default: build build-release)
  --max-zoom N      seed the region up to zoom N (default 13)
  -h, --help        this text
USAGE
}

cd "$(dirname "$0")/.."
source scripts/lib.sh
readonly ROOT=$PWD
bindir=""
max_zoom=13
while (($#)); do
  case "$1" in
    --gravlin) bindir=${2:?}; shift ;;
    --max-zoom) max_zoom=${2:?}; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "test-offline.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
[[ $max_zoom =~ ^[0-9]+$ ]] && ((max_zoom <= 19)) || { echo "test-offline.sh: --max-zoom 0..19" >&2; exit 2; }

log_tag=offline
plain_loopback_env

# --- dependencies and build ---------------------------------------------------------

scripts/install-deps.sh --offline
for tool in gdalinfo gdallocationinfo ogrinfo sqlite3 curl python3; do
  command -v "$tool" >/dev/null || { echo "test-offline.sh: $tool not found after install" >&2; exit 1; }
done
if [[ -z $bindir ]]; then
  cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DGRAVLIN_TESTS=OFF >/dev/null
  cmake --build build-release -j"$(nproc)" --target gravlin gravlin-cache >/dev/null
  bindir=build-release
fi
gravlin=$(realpath "$bindir/gravlin")
gravlin_cache=$(realpath "$bindir/gravlin-cache")
[[ -x $gravlin && -x $gravlin_cache ]] || { echo "test-offline.sh: no gravlin in $bindir" >&2; exit 1; }

RUN=$(mktemp -d /tmp/gravlin-offline.XXXXXX)
readonly RUN
started_pids=()
cleanup() {
  set +e
  for ((i = ${#started_pids[@]} - 1; i >= 0; i--)); do
    stop_pid "${started_pids[i]}"
  done
  rm -rf "$RUN"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- the origin, the region and two caches -----------------------------------------

start_origin origin --png
origin=$ORIGIN

# A field area in the Swiss midlands: a concave outline, so that its box
# holds tiles the outline does not.
cat >"$RUN/region.geojson" <<'EOF'
{"type": "FeatureCollection", "features": [{"type": "Feature", "properties": {"name": "field area"},
 "geometry": {"type": "Polygon", "coordinates": [[[6.95, 46.62], [7.32, 46.33], [7.86, 46.41], [8.38, 46.72],
  [8.12, 46.98], [7.71, 46.86], [7.55, 47.31], [7.07, 47.12], [6.95, 46.62]]]}}]}
EOF

server_port=$(pick_port)
# write_config FILE CACHE_DIR BIND_PORT
write_config() {
  cat >"$1" <<EOF
bind_addr = "127.0.0.1:$3"
cache_dir = "$2"
max_cache_size_gb = 1
tile_ttl_days = 30
user_agent = "gravlin-test-offline"
eviction_interval_secs = 3600

[layers.osm]
upstream_url = "$origin/{z}/{x}/{y}.png"
attribution = "Tiles: the local test origin"

[seed]
min_zoom = 0
max_zoom = $max_zoom
min_lat = 0.0
max_lat = 0.0
min_lon = 0.0
max_lon = 0.0
parallelism = 8
delay_ms = 0
EOF
}
write_config "$RUN/base.toml" "$RUN/base-cache" 1
write_config "$RUN/field.toml" "$RUN/field-cache" "$server_port"

# --- 1. seed by the outline ------------------------------------------------------------

log "seed: the region's outline, zoom 0-$max_zoom"
start=$SECONDS
"$gravlin_cache" -c "$RUN/base.toml" seed --area "$RUN/region.geojson" >"$RUN/seed.out" 2>"$RUN/seed.err" ||
  { cat "$RUN/seed.out" "$RUN/seed.err" >&2; fail "seed by outline failed"; }
outline_line=$(grep '^  outline' "$RUN/seed.out" || true)
planned=$(sed -n 's/^  total *\([0-9]*\) tiles.*/\1/p' "$RUN/seed.out")
seeded=$(sqlite3 "$RUN/base-cache/osm/meta.db" 'SELECT count(*) FROM tiles;')
figure "seed: $seeded tiles stored in $((SECONDS - start))s; plan: ${outline_line#  outline   }"
[[ $seeded == "$planned" && $seeded -gt 0 ]] || fail "seed: $seeded tiles stored, the plan said $planned"

# --- 2. export and let the readers judge ----------------------------------------------

file=$RUN/region.mbtiles
start_ns=$(date +%s%N)
"$gravlin_cache" -c "$RUN/base.toml" export --mbtiles "$file" >"$RUN/export.out" 2>"$RUN/export.err" ||
  { cat "$RUN/export.out" "$RUN/export.err" >&2; fail "export failed"; }
export_ms=$((($(date +%s%N) - start_ns) / 1000000))
figure "export: $(head -n 1 "$RUN/export.out") ($(stat -c %s "$file") bytes, ${export_ms} ms)"
leftovers=$(find "$RUN" -maxdepth 1 -name 'region.mbtiles.tmp.*' | wc -l)
((leftovers == 0)) || fail "export left $leftovers temporary files"

# sqlite3: the schema, the rows, the metadata.
[[ $(sqlite3 "$file" 'PRAGMA integrity_check;') == ok ]] || fail "sqlite3: integrity_check is not ok"
[[ $(sqlite3 "$file" 'SELECT count(*) FROM tiles;') == "$seeded" ]] || fail "sqlite3: the file does not hold $seeded tiles"
[[ $(sqlite3 "$file" "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'tile_index' AND sql LIKE 'CREATE UNIQUE INDEX%';") == 1 ]] ||
  fail "sqlite3: no unique index tile_index"
meta() { sqlite3 "$file" "SELECT value FROM metadata WHERE name = '$1';"; }
bounds=$(meta bounds)
for pair in "format=png" "minzoom=0" "maxzoom=$max_zoom" "type=baselayer" "name=osm" \
  "attribution=Tiles: the local test origin"; do
  [[ $(meta "${pair%%=*}") == "${pair#*=}" ]] || fail "sqlite3: metadata ${pair%%=*} is '$(meta "${pair%%=*}")', not '${pair#*=}'"
done
figure "sqlite3: integrity ok, $(sqlite3 "$file" 'SELECT count(*) FROM tiles;') tiles, bounds $bounds, center $(meta center)"

# ogrinfo, through OGR's SQLite driver.
ogr=$(ogrinfo -ro -q "SQLite:$file" -sql "SELECT name, value FROM metadata WHERE name IN ('format', 'bounds')" 2>&1)
grep -q "value (String) = png" <<<"$ogr" || fail "ogrinfo: format png not read back: $ogr"
grep -qF "value (String) = $bounds" <<<"$ogr" || fail "ogrinfo: bounds not read back: $ogr"
figure "ogrinfo (SQLite driver): format png and bounds $bounds read back"

# gdalinfo: the MBTiles driver, its extent and its zoom levels.
gdalinfo -json "$file" >"$RUN/gdalinfo.json" 2>"$RUN/gdalinfo.err" || fail "gdalinfo failed: $(<"$RUN/gdalinfo.err")"
gdal_summary=$(python3 - "$RUN/gdalinfo.json" "$bounds" "$max_zoom" <<'EOF'
import json, sys
info = json.load(open(sys.argv[1]))
west, south, east, north = map(float, sys.argv[2].split(","))
max_zoom = int(sys.argv[3])
problems = []
if info.get("driverShortName") != "MBTiles":
    problems.append(f"driver {info.get('driverShortName')}")
md = info.get("metadata", {}).get("", {})
if md.get("ZOOM_LEVEL") != str(max_zoom):
    problems.append(f"ZOOM_LEVEL {md.get('ZOOM_LEVEL')}")
ring = info["wgs84Extent"]["coordinates"][0]
lons = [p[0] for p in ring]
lats = [p[1] for p in ring]
# GDAL snaps the extent to whole tiles of the highest zoom: within one tile.
slack = 360 / 2 ** max_zoom
for name, got, want in (("west", min(lons), west), ("east", max(lons), east),
                        ("south", min(lats), south), ("north", max(lats), north)):
    if abs(got - want) > slack:
        problems.append(f"{name} {got} is not {want}")
overviews = len(info["bands"][0].get("overviews", []))
if overviews == 0:
    problems.append("no overviews (lower zoom levels)")
print(f"driver {info['driverShortName']}, {info['size'][0]}x{info['size'][1]} px at zoom {md.get('ZOOM_LEVEL')}, "
      f"{len(info['bands'])} bands, {overviews} overviews, extent lon {min(lons):.4f}..{max(lons):.4f} "
      f"lat {min(lats):.4f}..{max(lats):.4f}")
if problems:
    print("PROBLEMS: " + "; ".join(problems))
EOF
)
figure "gdalinfo: $gdal_summary"
[[ $gdal_summary != *PROBLEMS* ]] || fail "gdalinfo: $gdal_summary"

# gdallocationinfo: GDAL decodes the tile at a place, and its colour must be
# that of the origin's tile there (tile-origin.py --png colours a tile by
# the CRC-32 of its path).
for place in "7.5 46.8" "7.2 46.6" "8.2 46.75"; do
  # shellcheck disable=SC2086
  got=$(gdallocationinfo -wgs84 -valonly "$file" $place | head -n 3 | tr '\n' ' ')
  want=$(python3 - $place "$max_zoom" <<'EOF'
import math, sys, zlib
lon, lat, z = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
x = int((lon + 180) / 360 * 2 ** z)
y = int((1 - math.asinh(math.tan(math.radians(lat))) / math.pi) / 2 * 2 ** z)
c = zlib.crc32(f"/{z}/{x}/{y}.png".encode())
print(c & 255, (c >> 8) & 255, (c >> 16) & 255, end=" ")
EOF
)
  [[ $got == "$want" ]] || fail "gdallocationinfo at $place: RGB $got, the origin's tile there is $want"
done
figure "gdallocationinfo: the pixels at 3 places have the colours of the origin's tiles there"

# --- 3. import into an empty cache and serve it without the origin ---------------------

start_ns=$(date +%s%N)
"$gravlin_cache" -c "$RUN/field.toml" import --mbtiles "$file" >"$RUN/import.out" 2>"$RUN/import.err" ||
  { cat "$RUN/import.out" "$RUN/import.err" >&2; fail "import failed"; }
import_ms=$((($(date +%s%N) - start_ns) / 1000000))
figure "import: $(tail -n 1 "$RUN/import.out") (${import_ms} ms)"
rows() { sqlite3 "$1" 'SELECT z, x, y, file_size FROM tiles ORDER BY z, x, y;'; }
[[ $(rows "$RUN/base-cache/osm/meta.db") == "$(rows "$RUN/field-cache/osm/meta.db")" ]] ||
  fail "import: the rows (keys and sizes) differ from the seeded cache's"

stop_pid "$origin_pid"
"$gravlin" --config "$RUN/field.toml" >"$RUN/server.log" 2>&1 &
server_pid=$!
started_pids+=("$server_pid")
wait_http gravlin "$server_pid" "http://127.0.0.1:$server_port/health" "$RUN/server.log"
served=$(python3 - "$ROOT/scripts/tile-origin.py" "$RUN/base-cache/osm/meta.db" "$server_port" <<'EOF'
import http.client, runpy, sqlite3, sys
png_image = runpy.run_path(sys.argv[1], run_name="tile_origin")["png_image"]
keys = sqlite3.connect(sys.argv[2]).execute("SELECT z, x, y FROM tiles").fetchall()
conn = http.client.HTTPConnection("127.0.0.1", int(sys.argv[3]), timeout=10)
same = wrong = 0
for z, x, y in keys:
    conn.request("GET", f"/tiles/osm/{z}/{x}/{y}.png")
    r = conn.getresponse()
    body = r.read()
    if r.status == 200 and body == png_image(f"/{z}/{x}/{y}.png"):
        same += 1
    else:
        wrong += 1
print(same, wrong)
EOF
)
read -r same wrong <<<"$served"
figure "serve: origin stopped; $same of $seeded tiles answered 200 with the origin's bytes, $wrong not"
((same == seeded && wrong == 0)) || fail "serve: $wrong tiles not served as seeded"
stop_pid "$server_pid"

echo
echo "Offline figures:"
for f in "${figures[@]}"; do echo "  $f"; done
if ((${#failures[@]})); then
  echo "FAILED checks:"
  for f in "${failures[@]}"; do echo "  $f"; done
  exit 1
fi
echo "All offline checks passed (${SECONDS}s)."
