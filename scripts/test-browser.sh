#!/usr/bin/env bash
# Real web maps in a real browser: headless Chromium loads a Leaflet and a
# MapLibre GL page whose tiles come through gravlin, as in a deployment where
# the page and the tiles live on two origins.
#
# Starts, each on its own loopback port: a tile origin drawing PNG tiles (it
# counts the requests it gets), gravlin with cors_allow_origin = "*" and a
# second one without the key, both in front of that origin, and a static
# server for the pages. Then tests/browser/run.mjs checks, for each client,
# that every tile answers 200, that the map is drawn, and that a reload is
# served by gravlin without asking the origin; and that MapLibre without the
# key is blocked by the browser's CORS check. Screenshots and logs are left in
# build-browser/. Every server is stopped by its pid when the script exits.
#
# Installs what it needs (scripts/install-deps.sh --browser: Debian's chromium
# and libjs-leaflet; puppeteer-core and maplibre-gl from npm, as pinned in
# tests/browser/package-lock.json, without any browser download). Builds
# gravlin in build-test/ (as scripts/test.sh does) unless GRAVLIN_BIN names a
# binary. Exits non-zero when a check fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
root=$PWD

scripts/install-deps.sh --browser
export PUPPETEER_SKIP_DOWNLOAD=1
(cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)

bin=${GRAVLIN_BIN:-}
if [[ -z $bin ]]; then
  if [[ ! -f build-test/CMakeCache.txt ]]; then
    cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DGRAVLIN_SANITIZE=ON -DGRAVLIN_WERROR=ON >/dev/null
  fi
  cmake --build build-test -j"$(nproc)" --target gravlin
  bin=$root/build-test/gravlin
fi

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

[seed]
min_zoom = 0
max_zoom = 1
min_lat = 0
max_lat = 1
min_lon = 0
max_lon = 1
parallelism = 1
delay_ms = 0
EOF
}

origin_port=$(pick_port)
start origin "$origin_port" python3 tests/browser/serve.py origin "$origin_port"
pages_port=$(pick_port "$origin_port")
start pages "$pages_port" python3 tests/browser/serve.py static "$pages_port" "$run/site"

cors_port=$(pick_port "$origin_port" "$pages_port")
gravlin_config "$cors_port" "$origin_port" "$run/cache-cors" 'cors_allow_origin = "*"' >"$run/cors.toml"
start gravlin-cors "$cors_port" env NO_COLOR=1 GRAVLIN_LOG=gravlin=info "$bin" -c "$run/cors.toml"
plain_port=$(pick_port "$origin_port" "$pages_port" "$cors_port")
gravlin_config "$plain_port" "$origin_port" "$run/cache-plain" '' >"$run/plain.toml"
start gravlin-plain "$plain_port" env NO_COLOR=1 GRAVLIN_LOG=gravlin=info "$bin" -c "$run/plain.toml"

# The page's origin (127.0.0.1:pages_port) differs from gravlin's by port, as
# a map site and its tile server differ in a deployment.
CHROMIUM=/usr/bin/chromium \
  PAGES="http://127.0.0.1:$pages_port" \
  ORIGIN="http://127.0.0.1:$origin_port" \
  GRAVLIN_CORS="http://127.0.0.1:$cors_port" \
  GRAVLIN_PLAIN="http://127.0.0.1:$plain_port" \
  OUT="$run/shots" \
  timeout 240 node tests/browser/run.mjs
