#!/usr/bin/env bash
# Real web maps in a real browser: headless Chromium loads a Leaflet and a
# MapLibre GL page whose tiles come through gravlin, as in a deployment where
# the page and the tiles live on two origins.
#
# Starts, each on its own loopback port: a tile origin drawing PNG tiles (it
# counts the requests it gets), gravlin with cors_allow_origin = "*",
# public_url and metrics_bind_addr, and a second one without these keys, both
# in front of that origin, and a static server for the pages. Before the
# first gravlin starts, gravlin-cache seeds a box of its layer "coverage" at
# zoom 6, and part of the box is made expired. Then tests/browser/run.mjs
# checks, for each client, that every tile answers 200, that the map is drawn,
# and that a reload is served by gravlin without asking the origin; that
# MapLibre without the key is blocked by the browser's CORS check; that
# MapLibre draws from a style whose source is only the layer's TileJSON URL;
# and that the coverage page of the metrics listener shows the seeded box
# fresh and expired where it is, and nothing elsewhere. Screenshots and logs
# are left in build-browser/ (shots/coverage-page.png is the README's
# docs/coverage.png). Every server is stopped by its pid when the script
# exits.
#
# Installs what it needs (scripts/install-deps.sh --browser: Debian's chromium
# and libjs-leaflet; puppeteer-core and maplibre-gl from npm, as pinned in
# tests/browser/package-lock.json, without any browser download). Builds
# gravlin and gravlin-cache in build-test/ (as scripts/test.sh does) unless
# GRAVLIN_BIN names the directory that holds both. Exits non-zero when a check
# fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
root=$PWD

scripts/install-deps.sh --browser
export PUPPETEER_SKIP_DOWNLOAD=1
(cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)

bindir=${GRAVLIN_BIN:-}
if [[ -z $bindir ]]; then
  if [[ ! -f build-test/CMakeCache.txt ]]; then
    cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DGRAVLIN_SANITIZE=ON -DGRAVLIN_WERROR=ON >/dev/null
  fi
  cmake --build build-test -j"$(nproc)" --target gravlin gravlin-cache
  bindir=$root/build-test
fi
bin=$bindir/gravlin
cache_bin=$bindir/gravlin-cache

run=$root/build-browser
rm -rf "$run"
mkdir -p "$run/site" "$run/shots"
cp tests/browser/pages/*.html "$run/site/"
ln -s /usr/share/javascript/leaflet "$run/site/leaflet"
ln -s "$root/tests/browser/node_modules/maplibre-gl/dist" "$run/site/maplibre"

pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do stop_pid "$pid"; done
}
trap cleanup EXIT

# start NAME PORT COMMAND...: runs COMMAND in the background, logging to
# build-browser/NAME.log, and waits until it listens on PORT.
start() {
  local name=$1 port=$2
  shift 2
  "$@" >"$run/$name.log" 2>&1 &
  pids+=($!)
  wait_listening "$name" "$port" "$!" "$run/$name.log"
}

# gravlin_config PORT ORIGIN_PORT CACHE EXTRA: a configuration with one layer
# per client, both in front of the origin.
gravlin_config() {
  cat <<EOF
bind_addr = "127.0.0.1:$1"
cache_dir = "$3"
max_cache_size_gb = 1
tile_ttl_days = 30
user_agent = "gravlin-browser-test"
eviction_interval_secs = 3600
$4

[layers.leaflet]
upstream_url = "http://127.0.0.1:$2/{z}/{x}/{y}.png"

[layers.maplibre]
upstream_url = "http://127.0.0.1:$2/{z}/{x}/{y}.png"

[layers.coverage]
upstream_url = "http://127.0.0.1:$2/{z}/{x}/{y}.png"

# The box the coverage page must show: zoom 6, columns 32-35, rows 21-24.
[seed]
min_zoom = 6
max_zoom = 6
min_lat = 40.5
max_lat = 50.5
min_lon = 0.5
max_lon = 20.5
parallelism = 2
delay_ms = 0
EOF
}

origin_port=$(pick_port)
start origin "$origin_port" python3 tests/browser/serve.py origin "$origin_port"
pages_port=$(pick_port "$origin_port")
start pages "$pages_port" python3 tests/browser/serve.py static "$pages_port" "$run/site"

cors_port=$(pick_port "$origin_port" "$pages_port")
metrics_port=$(pick_port "$origin_port" "$pages_port" "$cors_port")
gravlin_config "$cors_port" "$origin_port" "$run/cache-cors" "cors_allow_origin = \"*\"
public_url = \"http://127.0.0.1:$cors_port\"
metrics_bind_addr = \"127.0.0.1:$metrics_port\"" >"$run/cors.toml"
# The coverage layer's box: seeded, then its two eastern columns made expired.
NO_COLOR=1 "$cache_bin" -c "$run/cors.toml" seed --layer coverage >"$run/seed.log" 2>&1
python3 - "$run/cache-cors/coverage/meta.db" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
with db:
    n = db.execute("SELECT COUNT(*) FROM tiles WHERE z = 6 AND x BETWEEN 32 AND 35 AND y BETWEEN 21 AND 24").fetchone()[0]
    assert n == 16, f"the seed stored {n} of the box's 16 tiles"
    db.execute("UPDATE tiles SET fetched_at = 1 WHERE z = 6 AND x >= 34")
db.close()
PY
start gravlin-cors "$cors_port" env NO_COLOR=1 GRAVLIN_LOG=gravlin=info "$bin" -c "$run/cors.toml"
plain_port=$(pick_port "$origin_port" "$pages_port" "$cors_port" "$metrics_port")
gravlin_config "$plain_port" "$origin_port" "$run/cache-plain" '' >"$run/plain.toml"
start gravlin-plain "$plain_port" env NO_COLOR=1 GRAVLIN_LOG=gravlin=info "$bin" -c "$run/plain.toml"

# The page's origin (127.0.0.1:pages_port) differs from gravlin's by port, as
# a map site and its tile server differ in a deployment.
CHROMIUM=/usr/bin/chromium \
  PAGES="http://127.0.0.1:$pages_port" \
  ORIGIN="http://127.0.0.1:$origin_port" \
  GRAVLIN_CORS="http://127.0.0.1:$cors_port" \
  GRAVLIN_PLAIN="http://127.0.0.1:$plain_port" \
  GRAVLIN_METRICS="http://127.0.0.1:$metrics_port" \
  OUT="$run/shots" \
  timeout 240 node tests/browser/run.mjs
