#!/usr/bin/env bash
# Load benchmark: gravlin against nginx proxy_cache and Varnish on this machine.
#
# Generates a tile set, serves it from an origin nginx on loopback, puts each
# cache (gravlin, nginx proxy_cache, Varnish) in front of it on its own
# loopback port, and measures these scenarios:
#   hot         a working set of cached tiles requested uniformly at random (wrk)
#   cold        every request a tile this cache was never asked for in this run (wrk)
#   cold-https  as cold, from the origin over HTTPS (wrk)
#   coldstart   a freshly started cache gets 64 concurrent misses for distinct
#               tiles from the HTTPS origin, while one cached tile is asked
#               every 20 ms on a connection of its own (bench/burst.py): the
#               time to the last answer, and the slowest answer of the tile
#   zipf        a freshly started cache with a size limit well below the tile
#               set gets requests drawn from a Zipf law over the whole set
#               (wrk, bench/zipf.lua): a warm-up, then a measured run; the
#               miss ratio, and the cache's size sampled every second
#               against its limit
# The HTTPS origin is the same nginx, also listening with TLS on a
# self-signed certificate made by the run; the caches verify it against a
# bundle of the system's roots plus that certificate. Varnish has no HTTPS
# backend and takes no part in the HTTPS scenarios.
# Targets take turns within each repetition so that drift on a shared machine
# spreads over all of them. Before each hot run the whole working set is
# fetched through the target and compared byte for byte with the tile files;
# the origin's access log must not grow during a hot run, and must grow by at
# least one line per answered request during a cold run.
#
# Everything runs from bench/out/ as the current user and listens on
# 127.0.0.1 only; each server is stopped by its own pid on exit.
# Exit status: 0 when every check passed, 1 when one failed, 2 on bad usage.
set -euo pipefail

usage() {
  cat <<'USAGE'
Usage: bench/run.sh [options]
  --quick               CI mode: small tile set, 1 repetition, a few seconds per run
  --targets LIST        comma-separated subset of gravlin,nginx,varnish (default: all)
  --reps N              repetitions (default 3; 1 with --quick)
  --hot-secs N          seconds per hot run (default 10; 3 with --quick)
  --cold-secs N         seconds per cold run (default 6; 2 with --quick)
  --connections N       wrk keep-alive connections (default 64)
  --hot-tiles N         size of the hot working set (default 2000)
  --max-zoom N          tile pyramid 0..N (default 9; 8 with --quick)
  --images N            distinct tile images behind the pyramid (default 4096; 1024 with --quick)
  --burst N             concurrent misses of the coldstart scenario (default 64)
  --zipf                the zipf scenario only (the others are left out)
  --scenarios LIST      comma-separated subset of hot,cold,cold-https,coldstart,zipf
                        (default: all)
  --zipf-tiles N        tiles the Zipf law ranges over (default 100000; 10000 with --quick)
  --zipf-exponent S     exponent of the Zipf law (default 1.0)
  --zipf-limit-mb N     cache size limit of every server in the zipf scenario, MiB
                        (default 256; 24 with --quick)
  --zipf-secs N         seconds of the measured zipf run (default 20; 4 with --quick)
  --zipf-warmup-secs N  seconds of the zipf warm-up before it (default: --zipf-secs)
  --zipf-interval N     gravlin's eviction_interval_secs in the zipf scenario (default 1)
  --gravlin-binary PATH measure this gravlin instead of building one (another build, say)
  --jobs N              parallel build jobs (default: number of processors)
  --keep-caches         keep the caches under bench/out/run/ after the run
  -h, --help            this text
USAGE
}

cd "$(dirname "$0")/.."
readonly ROOT=$PWD
readonly OUT=$ROOT/bench/out
readonly RUN=$OUT/run
readonly BUILD=$ROOT/build-bench
readonly SEED=20250301

quick=0
targets_arg=gravlin,nginx,varnish
reps=""
hot_secs=""
cold_secs=""
connections=64
hot_tiles=2000
max_zoom=""
images=""
jobs=$(nproc)
keep_caches=0
burst=64
gravlin_binary=""
zipf_only=0
scenarios_arg=
zipf_tiles=""
zipf_exponent=1.0
zipf_limit_mb=""
zipf_secs=""
zipf_warmup_secs=""
zipf_interval=1
while (($#)); do
  case "$1" in
    --quick) quick=1 ;;
    --targets) targets_arg=${2:?}; shift ;;
    --reps) reps=${2:?}; shift ;;
    --hot-secs) hot_secs=${2:?}; shift ;;
    --cold-secs) cold_secs=${2:?}; shift ;;
    --connections) connections=${2:?}; shift ;;
    --hot-tiles) hot_tiles=${2:?}; shift ;;
    --max-zoom) max_zoom=${2:?}; shift ;;
    --images) images=${2:?}; shift ;;
    --jobs) jobs=${2:?}; shift ;;
    --keep-caches) keep_caches=1 ;;
    --burst) burst=${2:?}; shift ;;
    --gravlin-binary) gravlin_binary=$(realpath "${2:?}"); shift ;;
    --zipf) zipf_only=1 ;;
    --scenarios) scenarios_arg=${2:?}; shift ;;
    --zipf-tiles) zipf_tiles=${2:?}; shift ;;
    --zipf-exponent) zipf_exponent=${2:?}; shift ;;
    --zipf-limit-mb) zipf_limit_mb=${2:?}; shift ;;
    --zipf-secs) zipf_secs=${2:?}; shift ;;
    --zipf-warmup-secs) zipf_warmup_secs=${2:?}; shift ;;
    --zipf-interval) zipf_interval=${2:?}; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
if ((quick)); then
  : "${reps:=1}" "${hot_secs:=3}" "${cold_secs:=2}" "${max_zoom:=8}" "${images:=1024}"
  : "${zipf_tiles:=10000}" "${zipf_limit_mb:=24}" "${zipf_secs:=4}"
else
  : "${reps:=3}" "${hot_secs:=10}" "${cold_secs:=6}" "${max_zoom:=9}" "${images:=4096}"
  : "${zipf_tiles:=100000}" "${zipf_limit_mb:=256}" "${zipf_secs:=20}"
fi
: "${zipf_warmup_secs:=$zipf_secs}"
for n in "$reps" "$hot_secs" "$cold_secs" "$connections" "$hot_tiles" "$max_zoom" "$images" "$jobs" "$burst" \
  "$zipf_tiles" "$zipf_limit_mb" "$zipf_secs" "$zipf_warmup_secs" "$zipf_interval"; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: not a positive number: $n" >&2; exit 2; }
done
[[ $zipf_exponent =~ ^[0-9]+(\.[0-9]+)?$ ]] || { echo "run.sh: not an exponent: $zipf_exponent" >&2; exit 2; }
if ((zipf_only)); then
  scenarios=(zipf)
elif [[ -n $scenarios_arg ]]; then
  IFS=, read -r -a scenarios <<<"$scenarios_arg"
  for s in "${scenarios[@]}"; do
    [[ $s =~ ^(hot|cold|cold-https|coldstart|zipf)$ ]] || { echo "run.sh: unknown scenario: $s" >&2; exit 2; }
  done
  [[ ${scenarios[*]} == zipf ]] && zipf_only=1
else
  scenarios=(hot cold cold-https coldstart zipf)
fi
IFS=, read -r -a targets <<<"$targets_arg"
https_targets=()
for t in "${targets[@]}"; do
  [[ $t == gravlin || $t == nginx || $t == varnish ]] || { echo "run.sh: unknown target $t" >&2; exit 2; }
  # Varnish has no HTTPS backend.
  [[ $t == varnish ]] || https_targets+=("$t")
done
[[ -z $gravlin_binary || -x $gravlin_binary ]] || { echo "run.sh: not an executable: $gravlin_binary" >&2; exit 2; }
# fail (checks a run fails on, printed at the end: exit status 1 when any),
# log, pick_port and port_in_use come from the scripts' common shell.
source scripts/lib.sh
log_tag=bench

# Servers, wrk and the origin may hold many descriptors; take what the hard
# limit allows, up to 65536.
hard_nofile=$(ulimit -Hn)
if [[ $hard_nofile == unlimited ]] || ((hard_nofile > 65536)); then hard_nofile=65536; fi
ulimit -Sn "$hard_nofile"

# Proxy variables would send curl's and gravlin's loopback requests elsewhere.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
export NO_COLOR=1 LC_ALL=C

# --- dependencies and build -------------------------------------------------

scripts/install-deps.sh --bench
for tool in nginx varnishd wrk curl taskset ss openssl python3; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool not found after install" >&2; exit 1; }
done
cmake_targets=(tilegen)
[[ ,$targets_arg, == *,gravlin,* && -z $gravlin_binary ]] && cmake_targets+=(gravlin)
: "${gravlin_binary:=$BUILD/gravlin}"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DGRAVLIN_TESTS=OFF -DGRAVLIN_BENCH=ON >/dev/null
mkdir -p "$OUT"
for t in "${cmake_targets[@]}"; do
  if ! cmake --build "$BUILD" -j"$jobs" --target "$t" >"$OUT/build-$t.log" 2>&1; then
    tail -n 30 "$OUT/build-$t.log" >&2
    echo "run.sh: building $t failed (log: bench/out/build-$t.log)" >&2
    exit 1
  fi
done

# --- CPU placement ------------------------------------------------------------

# The server under test gets one processor, wrk and the origin another.
mapfile -t cpus < <(taskset -cp $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ if (NF == 2) for (i = $1; i <= $2; i++) print i; else print $1 }')
load_cpu=${cpus[0]}
server_cpu=${cpus[${#cpus[@]} - 1]}
if ((${#cpus[@]} < 2)); then
  log "only one processor available: servers and load generator share processor $load_cpu"
fi

# --- tile set -------------------------------------------------------------------

tiles_dir=$OUT/tiles-z$max_zoom-i$images
stamp="max_zoom=$max_zoom images=$images seed=$SEED src=$(sha256sum bench/tilegen.cpp | cut -c1-16)"
if [[ ! -f $tiles_dir/stamp || $(<"$tiles_dir/stamp") != "$stamp" ]]; then
  log "generating tiles: zoom 0..$max_zoom, $images distinct images"
  rm -rf "$tiles_dir"
  "$BUILD/bench/tilegen" --out "$tiles_dir" --max-zoom "$max_zoom" --images "$images" --seed "$SEED" \
    >"$tiles_dir.summary"
  mv "$tiles_dir.summary" "$tiles_dir/summary.txt"
  echo "$stamp" >"$tiles_dir/stamp"
fi
tileset_summary=$(<"$tiles_dir/summary.txt")
log "$tileset_summary"

rm -rf "$RUN"
mkdir -p "$RUN"
# The same shuffled order for every run: the hot working set first, then the
# tiles the cold runs walk through, one slice per repetition.
shuf --random-source=<(yes "$SEED") "$tiles_dir/tiles.txt" >"$RUN/shuffled.txt"
total_tiles=$(wc -l <"$RUN/shuffled.txt")
((hot_tiles < total_tiles / 2)) || { echo "run.sh: --hot-tiles too large for the tile set" >&2; exit 2; }
head -n "$hot_tiles" "$RUN/shuffled.txt" >"$RUN/hot.txt"
tail -n +"$((hot_tiles + 1))" "$RUN/shuffled.txt" >"$RUN/cold.txt"
sed 's|^|/tiles/osm/|' "$RUN/hot.txt" >"$RUN/hot-paths.txt"
sed 's|^|/tiles/osm/|' "$RUN/cold.txt" >"$RUN/cold-paths.txt"
# The HTTPS origin is behind its own layer (its own location in nginx), so
# the same tiles are misses there again.
sed 's|^|/tiles/tls/|' "$RUN/cold.txt" >"$RUN/cold-tls-paths.txt"
# Each repetition's slice of cold tiles ends with the coldstart bursts' tiles
# (one burst per target), which the wrk runs never reach.
burst_reserve=$((burst * ${#https_targets[@]}))
cold_slice=$(($(wc -l <"$RUN/cold.txt") / reps - burst_reserve))
((cold_slice > 0)) || { echo "run.sh: the tile set is too small for --burst" >&2; exit 2; }
mean_tile_bytes=$(($(du -sb --apparent-size "$tiles_dir/images" | cut -f1) / images))
# The zipf scenario's tiles, rank by rank: the first of the shuffled list, so
# that popularity has nothing to do with position in the pyramid.
((zipf_tiles <= total_tiles)) || { echo "run.sh: --zipf-tiles larger than the tile set ($total_tiles)" >&2; exit 2; }
head -n "$zipf_tiles" "$RUN/shuffled.txt" >"$RUN/zipf.txt"
sed 's|^|/tiles/zipf/|' "$RUN/zipf.txt" >"$RUN/zipf-paths.txt"
zipf_set_bytes=$(cd "$tiles_dir/tiles" && xargs -a "$RUN/zipf.txt" stat -L -c %s | awk '{ s += $1 } END { print s }')
readonly zipf_limit_bytes=$((zipf_limit_mb * 1048576))

# --- the HTTPS origin's certificate ----------------------------------------------

# Self-signed, for DNS localhost and IP 127.0.0.1; the bundle the caches trust
# is the system's roots plus this certificate, so that they parse as much as
# they would to reach a public tile server.
readonly TLS=$RUN/tls
mkdir -p "$TLS"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$TLS/origin.key" -out "$TLS/origin.pem" 2>"$TLS/openssl.log" ||
  { cat "$TLS/openssl.log" >&2; echo "run.sh: making the origin's certificate failed" >&2; exit 1; }
system_roots=/etc/ssl/certs/ca-certificates.crt
[[ -r $system_roots ]] || { echo "run.sh: $system_roots not readable (ca-certificates)" >&2; exit 1; }
cat "$system_roots" "$TLS/origin.pem" >"$TLS/bundle.pem"
log "origin certificate made; trust bundle of $(grep -c 'BEGIN CERTIFICATE' "$TLS/bundle.pem") certificates"

# --- servers --------------------------------------------------------------------

declare -A port pid origin_port origin_tls_port
started_pids=()

# A free port that no server of this run has been given yet.
free_port() { pick_port "${port[@]}" "${origin_port[@]}" "${origin_tls_port[@]}"; }

# Stops a server by its pid, then any of its child processes that outlived it
# (a Varnish cache child, nginx workers), each by its own pid.
stop_tree() {
  local p=$1 c children
  kill -0 "$p" 2>/dev/null || return 0
  children=$(ps -o pid= --ppid "$p" | tr -d ' ' || true)
  kill -TERM "$p" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$p" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
  for c in $children; do
    for _ in $(seq 50); do
      kill -0 "$c" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$c" 2>/dev/null || true
  done
}

cleanup() {
  # Stop everything even if one step fails; the exit status stays the run's.
  set +e
  local p
  for ((i = ${#started_pids[@]} - 1; i >= 0; i--)); do
    p=${started_pids[i]}
    stop_tree "$p"
  done
  if ((!keep_caches)) && [[ -d $RUN ]]; then
    rm -rf "$RUN/gravlin/cache" "$RUN/nginx/cache" "$RUN/check"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_server() {
  local name=$1 p=$2 logfile=$3
  for _ in $(seq 150); do
    if ! kill -0 "${pid[$name]}" 2>/dev/null; then
      echo "run.sh: $name exited during start-up; its log ($logfile):" >&2
      tail -n 20 "$logfile" >&2
      exit 1
    fi
    port_in_use "$p" && return 0
    sleep 0.1
  done
  echo "run.sh: $name did not listen on 127.0.0.1:$p within 15 s" >&2
  exit 1
}

# nginx runs as root only when the script does; its workers then need the
# user directive to keep writing to the cache below bench/out.
nginx_user=""
(($(id -u) == 0)) && nginx_user="user root;"

nginx_common() {
  local dir=$1
  cat <<EOF
$nginx_user
worker_processes 1;
error_log $dir/error.log warn;
pid $dir/nginx.pid;
events { worker_connections 4096; }
EOF
}
nginx_http_common() {
  local dir=$1
  cat <<EOF
  types { image/png png; }
  default_type application/octet-stream;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 60s;
  keepalive_requests 1000000;
EOF
}

# One origin nginx with one server block per target, each on its own port
# with its own access log, so that every origin request is counted against
# the target that made it, even one still in flight from an earlier run.
# Each log line also carries the request's number on its connection, so a 1
# marks a connection the target opened.
start_origin() {
  local dir=$RUN/origin t
  mkdir -p "$dir/tmp"
  for t in "${targets[@]}"; do origin_port[$t]=$(free_port); done
  for t in "${https_targets[@]}"; do origin_tls_port[$t]=$(free_port); done
  {
    nginx_common "$dir"
    echo "http {"
    nginx_http_common "$dir"
    echo "  log_format origin '\$request_uri \$status \$connection \$connection_requests';"
    # The same fields, then "r" when the TLS handshake resumed a session.
    echo "  log_format origin_tls '\$request_uri \$status \$connection \$connection_requests \$ssl_session_reused';"
    for t in "${https_targets[@]}"; do
      cat <<EOF
  server {
    listen 127.0.0.1:${origin_tls_port[$t]} ssl;
    ssl_certificate $TLS/origin.pem;
    ssl_certificate_key $TLS/origin.key;
    access_log $dir/access-$t.log origin_tls;
    root $tiles_dir/tiles;
    location / { }
  }
EOF
    done
    for t in "${targets[@]}"; do
      cat <<EOF
  server {
    listen 127.0.0.1:${origin_port[$t]};
    access_log $dir/access-$t.log origin;
    root $tiles_dir/tiles;
    location / { }
  }
EOF
    done
    echo "}"
  } >"$dir/nginx.conf"
  taskset -c "$load_cpu" nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' >"$dir/stdout.log" 2>&1 &
  pid[origin]=$!
  started_pids+=("${pid[origin]}")
  for t in "${targets[@]}"; do
    wait_server origin "${origin_port[$t]}" "$dir/error.log"
    touch "$dir/access-$t.log"
  done
  for t in "${https_targets[@]}"; do wait_server origin "${origin_tls_port[$t]}" "$dir/error.log"; done
}

start_gravlin() {
  local dir=$RUN/gravlin
  mkdir -p "$dir/cache"
  port[gravlin]=$(free_port)
  cat >"$dir/config.toml" <<EOF
bind_addr = "127.0.0.1:${port[gravlin]}"
cache_dir = "$dir/cache"
max_cache_size_gb = 10
tile_ttl_days = 30
user_agent = "gravlin-bench/1 (load benchmark on loopback)"
eviction_interval_secs = 300

[layers.osm]
upstream_url = "http://127.0.0.1:${origin_port[gravlin]}/{z}/{x}/{y}.png"

[layers.tls]
upstream_url = "https://127.0.0.1:${origin_tls_port[gravlin]}/{z}/{x}/{y}.png"

[seed]
min_zoom = 0
max_zoom = 12
min_lat = 47.0
max_lat = 55.0
min_lon = 5.0
max_lon = 15.0
parallelism = 2
delay_ms = 100
EOF
  (cd "$dir" && SSL_CERT_FILE=$TLS/bundle.pem exec taskset -c "$server_cpu" "$gravlin_binary" -c "$dir/config.toml") \
    >>"$dir/gravlin.log" 2>&1 &
  pid[gravlin]=$!
  started_pids+=("${pid[gravlin]}")
  wait_server gravlin "${port[gravlin]}" "$dir/gravlin.log"
}

start_nginx() {
  local dir=$RUN/nginx
  mkdir -p "$dir/tmp" "$dir/cache"
  port[nginx]=$(free_port)
  {
    nginx_common "$dir"
    echo "http {"
    nginx_http_common "$dir"
    cat <<EOF
  access_log off;
  proxy_cache_path $dir/cache levels=1:2 keys_zone=tiles:64m max_size=10g inactive=30d use_temp_path=off;
  upstream origin {
    server 127.0.0.1:${origin_port[nginx]};
    keepalive 64;
  }
  upstream origin_tls {
    server 127.0.0.1:${origin_tls_port[nginx]};
    keepalive 64;
  }
  server {
    listen 127.0.0.1:${port[nginx]};
    location /tiles/osm/ {
      proxy_pass http://origin/;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_cache tiles;
      proxy_cache_key \$uri;
      proxy_cache_valid 200 30d;
      proxy_cache_valid 404 1m;
      proxy_cache_lock on;
      proxy_cache_use_stale error timeout updating http_500 http_502 http_503 http_504;
      proxy_ignore_headers Cache-Control Expires Set-Cookie;
    }
    location /tiles/tls/ {
      proxy_pass https://origin_tls/;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_ssl_verify on;
      proxy_ssl_trusted_certificate $TLS/bundle.pem;
      proxy_ssl_name localhost;
      proxy_cache tiles;
      proxy_cache_key \$uri;
      proxy_cache_valid 200 30d;
      proxy_cache_valid 404 1m;
      proxy_cache_lock on;
      proxy_cache_use_stale error timeout updating http_500 http_502 http_503 http_504;
      proxy_ignore_headers Cache-Control Expires Set-Cookie;
    }
  }
}
EOF
  } >"$dir/nginx.conf"
  taskset -c "$server_cpu" nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' >"$dir/stdout.log" 2>&1 &
  pid[nginx]=$!
  started_pids+=("${pid[nginx]}")
  wait_server nginx "${port[nginx]}" "$dir/error.log"
}

start_varnish() {
  local dir=$RUN/varnish
  mkdir -p "$dir/work"
  port[varnish]=$(free_port)
  # Storage for every tile a run can insert, so that Varnish, like the disk
  # caches, never evicts; malloc storage takes memory only as it fills.
  local need_mb=$(((hot_tiles + reps * cold_slice) * mean_tile_bytes * 3 / 2 / 1048576 + 64))
  local avail_mb=$(($(awk '/MemAvailable/ { print $2 }' /proc/meminfo) / 1024 / 2))
  varnish_mb=$((need_mb < avail_mb ? need_mb : avail_mb))
  cat >"$dir/tiles.vcl" <<EOF
vcl 4.1;
backend origin {
  .host = "127.0.0.1";
  .port = "${origin_port[varnish]}";
}
sub vcl_backend_fetch {
  set bereq.url = regsub(bereq.url, "^/tiles/osm/", "/");
}
sub vcl_backend_response {
  if (beresp.status == 200) {
    set beresp.ttl = 30d;
    set beresp.grace = 1d;
  }
}
EOF
  taskset -c "$server_cpu" varnishd -F -j none -n "$dir/work" -f "$dir/tiles.vcl" \
    -a "127.0.0.1:${port[varnish]}" -T "127.0.0.1:0" -s "malloc,${varnish_mb}m" \
    >"$dir/varnishd.log" 2>&1 &
  pid[varnish]=$!
  started_pids+=("${pid[varnish]}")
  wait_server varnish "${port[varnish]}" "$dir/varnishd.log"
}

# The zipf scenario's servers: each a fresh instance of its own with an empty
# cache limited to --zipf-limit-mb, on the target's origin server block, in
# place of the target's main instance while the scenario runs; layer (nginx:
# location) zipf.
start_zipf_gravlin() {
  local dir=$RUN/zipf-gravlin
  rm -rf "$dir"
  mkdir -p "$dir/cache"
  port[gravlin]=$(free_port)
  cat >"$dir/config.toml" <<EOF
bind_addr = "127.0.0.1:${port[gravlin]}"
cache_dir = "$dir/cache"
max_cache_size_gb = $(awk -v m="$zipf_limit_mb" 'BEGIN { printf "%.12g", m / 1024 }')
tile_ttl_days = 30
user_agent = "gravlin-bench/1 (load benchmark on loopback)"
eviction_interval_secs = $zipf_interval

[layers.zipf]
upstream_url = "http://127.0.0.1:${origin_port[gravlin]}/{z}/{x}/{y}.png"

[seed]
min_zoom = 0
max_zoom = 12
min_lat = 47.0
max_lat = 55.0
min_lon = 5.0
max_lon = 15.0
parallelism = 2
delay_ms = 100
EOF
  (cd "$dir" && exec taskset -c "$server_cpu" "$gravlin_binary" -c "$dir/config.toml") >>"$dir/gravlin.log" 2>&1 &
  pid[gravlin]=$!
  started_pids+=("${pid[gravlin]}")
  wait_server gravlin "${port[gravlin]}" "$dir/gravlin.log"
}

start_zipf_nginx() {
  local dir=$RUN/zipf-nginx
  rm -rf "$dir"
  mkdir -p "$dir/tmp" "$dir/cache"
  port[nginx]=$(free_port)
  {
    nginx_common "$dir"
    echo "http {"
    nginx_http_common "$dir"
    cat <<EOF
  access_log off;
  proxy_cache_path $dir/cache levels=1:2 keys_zone=zipf:32m max_size=${zipf_limit_mb}m inactive=30d use_temp_path=off;
  upstream origin {
    server 127.0.0.1:${origin_port[nginx]};
    keepalive 64;
  }
  server {
    listen 127.0.0.1:${port[nginx]};
    location /tiles/zipf/ {
      proxy_pass http://origin/;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_cache zipf;
      proxy_cache_key \$uri;
      proxy_cache_valid 200 30d;
      proxy_cache_valid 404 1m;
      proxy_cache_lock on;
      proxy_cache_use_stale error timeout updating http_500 http_502 http_503 http_504;
      proxy_ignore_headers Cache-Control Expires Set-Cookie;
    }
  }
}
EOF
  } >"$dir/nginx.conf"
  taskset -c "$server_cpu" nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' >"$dir/stdout.log" 2>&1 &
  pid[nginx]=$!
  started_pids+=("${pid[nginx]}")
  wait_server nginx "${port[nginx]}" "$dir/error.log"
}

start_zipf_varnish() {
  local dir=$RUN/zipf-varnish
  rm -rf "$dir"
  mkdir -p "$dir/work"
  port[varnish]=$(free_port)
  cat >"$dir/tiles.vcl" <<EOF
vcl 4.1;
backend origin {
  .host = "127.0.0.1";
  .port = "${origin_port[varnish]}";
}
sub vcl_backend_fetch {
  set bereq.url = regsub(bereq.url, "^/tiles/zipf/", "/");
}
sub vcl_backend_response {
  if (beresp.status == 200) {
    set beresp.ttl = 30d;
    set beresp.grace = 1d;
  }
}
EOF
  taskset -c "$server_cpu" varnishd -F -j none -n "$dir/work" -f "$dir/tiles.vcl" \
    -a "127.0.0.1:${port[varnish]}" -T "127.0.0.1:0" -s "malloc,${zipf_limit_mb}m" \
    >"$dir/varnishd.log" 2>&1 &
  pid[varnish]=$!
  started_pids+=("${pid[varnish]}")
  wait_server varnish "${port[varnish]}" "$dir/varnishd.log"
}

# The zipf instance's cache size in bytes: "<allocated> <apparent>". On disk
# for gravlin (tile files, meta.db and its log, directories) and nginx (cache
# files and directories): what du counts in blocks, and the files' own
# sizes. Varnish keeps its cache in memory: the bytes its malloc storage
# holds, both times.
zipf_cache_size() {
  local dir=$RUN/zipf-$1 b
  case $1 in
    varnish)
      b=$(varnishstat -n "$dir/work" -1 -f SMA.s0.g_bytes 2>/dev/null | awk '{ print $2 }' || true)
      echo "${b:-0} ${b:-0}"
      ;;
    *)
      echo "$(du -s -B1 "$dir/cache" 2>/dev/null | cut -f1 || true) $(du -s -b "$dir/cache" 2>/dev/null | cut -f1 || true)"
      ;;
  esac
}

log "starting origin and targets: ${targets[*]}"
start_origin
for t in "${targets[@]}"; do "start_$t"; done

# Every socket our servers listen on must be a loopback one.
for name in origin "${targets[@]}"; do
  own=("${pid[$name]}")
  mapfile -t -O 1 own < <(ps -o pid= --ppid "${pid[$name]}" | tr -d ' ')
  for p in "${own[@]}"; do
    ss -Hltnp | awk -v name="$name" -v p="pid=$p," 'index($0, p) { print name, $4 }'
  done
done >"$RUN/listeners.txt"
for name in origin "${targets[@]}"; do
  grep -q "^$name " "$RUN/listeners.txt" || fail "no listening socket found for $name"
done
if grep -Ev ' (127\.0\.0\.1|\[::1\]):[0-9]+$' "$RUN/listeners.txt" >"$RUN/listen-check.txt"; then
  fail "listening on non-loopback addresses: $(tr '\n' ';' <"$RUN/listen-check.txt")"
fi
if [[ -n ${pid[gravlin]:-} ]]; then
  log "gravlin runs $(awk '/^Threads:/ { print $2 }' "/proc/${pid[gravlin]}/status") threads on processor $server_cpu"
fi

# --- measurements -------------------------------------------------------------

# The server's processes: gravlin is one; nginx is a master with a worker
# and cache helpers; Varnish a manager with one cache child.
server_pids() { echo "${pid[$1]}"; ps -o pid= --ppid "${pid[$1]}" | tr -d ' ' || true; }
rss_reset_failed=0
reset_peak_rss() {
  local p
  for p in $(server_pids "$1"); do
    # A helper process may have exited since it was listed.
    echo 5 2>/dev/null >"/proc/$p/clear_refs" || { [[ ! -e /proc/$p ]] || rss_reset_failed=1; }
  done
}
# Sum of VmHWM (peak resident set since the last reset) over the server's
# processes, in KiB.
peak_rss_kib() {
  local p sum=0 v
  for p in $(server_pids "$1"); do
    v=$(awk '/^VmHWM:/ { print $2 }' "/proc/$p/status" 2>/dev/null || true)
    sum=$((sum + ${v:-0}))
  done
  echo "$sum"
}
origin_lines() { wc -l <"$RUN/origin/access-$1.log"; }
# Connections target $1 opened to the origin among its origin log lines
# $2+1..$3: those whose request was the first on its connection.
origin_conns() {
  awk -v first="$(($2 + 1))" -v last="$3" 'NR > last { exit } NR >= first && $4 == 1 { n++ } END { print n + 0 }' \
    "$RUN/origin/access-$1.log"
}
readonly clk_tck=$(getconf CLK_TCK)
io_unreadable=0
# "<CPU microseconds> <bytes written>" summed over the server's processes:
# utime + stime from /proc/PID/stat, plus cutime + cstime, which hold the
# time of children already reaped (an nginx cache loader that finished), and
# write_bytes from /proc/PID/io, which likewise takes in reaped children.
# Counted from each process's start; the caller takes differences.
server_usage() {
  local p stat f ticks=0 written=0 w
  for p in $(server_pids "$1"); do
    { stat=$(<"/proc/$p/stat"); } 2>/dev/null || continue
    # Fields after the command name, which may hold spaces: state is f[0],
    # utime f[11], stime f[12], cutime f[13], cstime f[14].
    read -r -a f <<<"${stat##*) }"
    ticks=$((ticks + f[11] + f[12] + f[13] + f[14]))
    w=$(awk '/^write_bytes:/ { print $2 }' "/proc/$p/io" 2>/dev/null || true)
    if [[ -z $w ]]; then
      [[ ! -e /proc/$p ]] || io_unreadable=1
      w=0
    fi
    written=$((written + w))
  done
  echo "$((ticks * 1000000 / clk_tck)) $written"
}

# Fetches the tiles listed in $2 (z/x/y.png lines) through target $1 and
# layer $4 (default osm) and compares status, type and bytes with the tile
# files.
check_bodies() {
  local name=$1 list=$2 what=$3 layer=${4:-osm}
  local got=$RUN/check/$name
  rm -rf "$got"
  mkdir -p "$got"
  awk -v base="http://127.0.0.1:${port[$name]}/tiles/$layer/" -v dir="$got/" \
    '{ printf "url = \"%s%s\"\noutput = \"%s%s\"\n", base, $0, dir, $0 }' "$list" >"$got.curl"
  curl -s --noproxy '*' --create-dirs --max-time 120 -K "$got.curl" \
    -w '%{http_code} %{content_type}\n' >"$got.status" || true
  local bad
  bad=$(grep -cv '^200 image/png$' "$got.status" || true)
  if (($(wc -l <"$got.status") != $(wc -l <"$list"))) || ((bad > 0)); then
    fail "$name $what: $bad of $(wc -l <"$list") tiles not answered 200 image/png"
    return
  fi
  # Equal sizes file by file and equal concatenations mean equal files.
  if ! diff -q <(cd "$got" && xargs -a "$list" stat -c %s) \
    <(cd "$tiles_dir/tiles" && xargs -a "$list" stat -L -c %s) >/dev/null ||
    ! cmp -s <(cd "$got" && xargs -a "$list" cat) <(cd "$tiles_dir/tiles" && xargs -a "$list" cat); then
    local first
    first=$(while read -r f; do cmp -s "$got/$f" "$tiles_dir/tiles/$f" || { echo "$f"; break; }; done <"$list")
    fail "$name $what: body of $first differs from the tile file"
  fi
}

# Runs wrk against target $1 and prints its BENCH line.
run_wrk() {
  local name=$1 secs=$2 script=$3
  shift 3
  taskset -c "$load_cpu" wrk -t1 -c"$connections" -d"${secs}s" --timeout 5s -s "$ROOT/bench/$script" \
    "http://127.0.0.1:${port[$name]}" -- "$@"
}
field() { sed -n "s/.* $2=\([0-9]*\).*/\1/p" <<<" $1"; }

results=$RUN/results.tsv
printf 'target\tscenario\trep\trps\tp50_us\tp99_us\trequests\tsocket_errors\ttimeouts\torigin_lines\tpeak_rss_kib\tcpu_us\twrite_bytes\torigin_conns\n' >"$results"

# Arguments: target, scenario, repetition, wrk's BENCH line, origin log lines
# before and after the run, peak RSS, and server_usage before and after.
record() {
  local name=$1 scenario=$2 rep=$3 line=$4 origin_before=$5 origin_after=$6 rss=$7
  local -a usage_before usage_after
  read -r -a usage_before <<<"$8"
  read -r -a usage_after <<<"$9"
  local requests duration cpu_us written conns
  requests=$(field "$line" requests)
  duration=$(field "$line" duration_us)
  cpu_us=$((usage_after[0] - usage_before[0]))
  written=$((usage_after[1] - usage_before[1]))
  conns=$(origin_conns "$name" "$origin_before" "$origin_after")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$scenario" "$rep" \
    "$(awk -v r="$requests" -v d="$duration" 'BEGIN { printf "%.0f", r * 1e6 / d }')" \
    "$(field "$line" p50_us)" "$(field "$line" p99_us)" "$requests" \
    "$(field "$line" socket_errors)" "$(field "$line" timeouts)" "$((origin_after - origin_before))" "$rss" \
    "$cpu_us" "$written" "$conns" >>"$results"
  log "$name $scenario rep $rep: $(tail -n 1 "$results" | cut -f4) req/s, p50 $(field "$line" p50_us) us, p99 $(field "$line" p99_us) us, $(awk -v c="$cpu_us" -v w="$written" -v r="$requests" \
    'BEGIN { if (r > 0) printf "CPU %.1f us/req, disk %.0f B/req", c / r, w / r; else printf "no requests" }'), $conns origin connections"
}

hot_phase() {
  local name=$1 rep=$2 before after usage_before usage_after line out=$RUN/wrk-$1-hot-$2.txt
  # Fills the cache (first repetition) or confirms it still holds the working
  # set, and checks what the target serves.
  check_bodies "$name" "$RUN/hot.txt" "hot working set (rep $rep)"
  run_wrk "$name" 1 hot.lua "$RUN/hot-paths.txt" "$((SEED + rep))" >/dev/null
  sleep 0.2
  reset_peak_rss "$name"
  before=$(origin_lines "$name")
  usage_before=$(server_usage "$name")
  run_wrk "$name" "$hot_secs" hot.lua "$RUN/hot-paths.txt" "$((SEED + rep))" >"$out"
  sleep 0.2
  usage_after=$(server_usage "$name")
  after=$(origin_lines "$name")
  line=$(grep '^BENCH ' "$out" || true)
  [[ -n $line ]] || { fail "$name hot rep $rep: wrk printed no result (see $out)"; return; }
  ((after == before)) || fail "$name hot rep $rep: $((after - before)) requests reached the origin"
  (($(field "$line" status_errors) == 0)) || fail "$name hot rep $rep: $(field "$line" status_errors) error statuses"
  record "$name" hot "$rep" "$line" "$before" "$after" "$(peak_rss_kib "$name")" "$usage_before" "$usage_after"
}

# The cold scenario through layer $3 (default osm, plain HTTP; tls: the
# HTTPS origin), recorded as scenario $4 (default cold).
cold_phase() {
  local name=$1 rep=$2 layer=${3:-osm} scenario=${4:-cold}
  local before after usage_before usage_after line first requests out=$RUN/wrk-$1-$scenario-$2.txt
  local paths=$RUN/cold-paths.txt
  [[ $layer == tls ]] && paths=$RUN/cold-tls-paths.txt
  first=$(((rep - 1) * (cold_slice + burst_reserve) + 1))
  reset_peak_rss "$name"
  before=$(origin_lines "$name")
  usage_before=$(server_usage "$name")
  run_wrk "$name" "$cold_secs" cold.lua "$paths" "$first" "$cold_slice" 1 >"$out"
  sleep 0.5
  usage_after=$(server_usage "$name")
  after=$(origin_lines "$name")
  line=$(grep '^BENCH ' "$out" || true)
  [[ -n $line ]] || { fail "$name $scenario rep $rep: wrk printed no result (see $out)"; return; }
  requests=$(field "$line" requests)
  (($(field "$line" exhausted) == 0)) ||
    fail "$name $scenario rep $rep: ran out of distinct tiles after $cold_slice; raise --max-zoom or lower --cold-secs"
  (($(field "$line" status_errors) == 0)) || fail "$name $scenario rep $rep: $(field "$line" status_errors) error statuses"
  # Every answered cold request must have been a miss that went to the origin.
  ((after - before >= requests)) ||
    fail "$name $scenario rep $rep: $requests answers but only $((after - before)) origin requests"
  record "$name" "$scenario" "$rep" "$line" "$before" "$after" "$(peak_rss_kib "$name")" "$usage_before" "$usage_after"
  # What the cold run stored must be the tiles: read back the first ones,
  # now from the cache.
  if ((requests >= 2)); then
    sed -n "${first},$((first + (requests < 200 ? requests / 2 : 100) - 1))p" "$RUN/cold.txt" >"$RUN/cold-sample.txt"
    check_bodies "$name" "$RUN/cold-sample.txt" "$scenario tiles read back (rep $rep)" "$layer"
  fi
}

cold-https_phase() { cold_phase "$1" "$2" tls cold-https; }

coldstart=$RUN/coldstart.tsv
printf 'target\trep\tlast_us\tprobe_max_us\tok\trequests\tprobe_requests\tprobe_errors\torigin_tls_conns\tresumed\n' >"$coldstart"

# Restarts target $1, then sends it $burst concurrent misses for distinct
# tiles from the HTTPS origin while bench/burst.py asks for a cached tile
# every 20 ms. The tiles are the last of this repetition's cold slice, one
# share per target.
coldstart_phase() {
  local name=$1 rep=$2 first before after line out=$RUN/burst-$1-$2.txt i conns resumed
  for ((i = 0; i < ${#https_targets[@]}; i++)); do [[ ${https_targets[i]} == "$name" ]] && break; done
  first=$(((rep - 1) * (cold_slice + burst_reserve) + cold_slice + i * burst + 1))
  sed -n "${first},$((first + burst - 1))p" "$RUN/cold-tls-paths.txt" >"$RUN/burst-paths.txt"
  # The probe's tile must be a hit: the hot phase cached it, this confirms it.
  head -n 1 "$RUN/hot.txt" >"$RUN/probe.txt"
  check_bodies "$name" "$RUN/probe.txt" "coldstart probe tile (rep $rep)"
  stop_tree "${pid[$name]}"
  "start_$name"
  before=$(origin_lines "$name")
  taskset -c "$load_cpu" python3 "$ROOT/bench/burst.py" --port "${port[$name]}" \
    --paths "$RUN/burst-paths.txt" --probe "$(head -n 1 "$RUN/hot-paths.txt")" --limit 60 >"$out"
  sleep 0.2
  after=$(origin_lines "$name")
  line=$(grep '^BURST ' "$out" || true)
  [[ -n $line ]] || { fail "$name coldstart rep $rep: burst.py printed no result (see $out)"; return; }
  (($(field "$line" ok) == burst)) || fail "$name coldstart rep $rep: $(field "$line" ok) of $burst answers were 200"
  (($(field "$line" probe_errors) == 0)) || fail "$name coldstart rep $rep: $(field "$line" probe_errors) probe errors"
  ((after - before >= burst)) || fail "$name coldstart rep $rep: $burst misses but $((after - before)) origin requests"
  # TLS connections the burst opened to the origin, and how many resumed.
  read -r conns resumed < <(awk -v first="$((before + 1))" -v last="$after" \
    'NR > last { exit } NR >= first && $4 == 1 { n++; if ($5 == "r") r++ } END { print n + 0, r + 0 }' \
    "$RUN/origin/access-$name.log")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$rep" "$(field "$line" last_us)" \
    "$(field "$line" probe_max_us)" "$(field "$line" ok)" "$burst" "$(field "$line" probe_requests)" \
    "$(field "$line" probe_errors)" "$conns" "$resumed" >>"$coldstart"
  log "$name coldstart rep $rep: last answer after $(($(field "$line" last_us) / 1000)) ms, slowest cached tile $(($(field "$line" probe_max_us) / 1000)) ms ($(field "$line" probe_requests) asked), $conns origin TLS connections ($resumed resumed)"
}

zipf_sizes=$RUN/zipf.tsv
printf 'target\trep\tlimit_bytes\tmax_alloc_bytes\tmax_apparent_bytes\tsamples\tsamples_over_1_1\n' >"$zipf_sizes"

# Replaces target $1's main instance with a fresh zipf instance, runs the
# warm-up and then the measured run of Zipf requests (bench/zipf.lua, the
# same seed for every target) while the cache's size is sampled every
# second, and puts the main instance back.
zipf_phase() {
  local name=$1 rep=$2 before after usage_before usage_after line out=$RUN/wrk-$1-zipf-$2.txt
  local samples=$RUN/zipf-sizes-$1-$2.txt sampler
  stop_tree "${pid[$name]}"
  "start_zipf_$name"
  : >"$samples"
  # Sampled from the start of the warm-up to the end of the measured run.
  (
    while :; do
      echo "$(date +%s.%N) $(zipf_cache_size "$name")" >>"$samples"
      sleep 1
    done
  ) &
  sampler=$!
  started_pids+=("$sampler")
  taskset -cp "$load_cpu" "$sampler" >/dev/null
  run_wrk "$name" "$zipf_warmup_secs" zipf.lua "$RUN/zipf-paths.txt" "$zipf_tiles" "$zipf_exponent" "$SEED" \
    >"$RUN/wrk-$name-zipf-warmup-$rep.txt"
  reset_peak_rss "$name"
  before=$(origin_lines "$name")
  usage_before=$(server_usage "$name")
  run_wrk "$name" "$zipf_secs" zipf.lua "$RUN/zipf-paths.txt" "$zipf_tiles" "$zipf_exponent" "$((SEED + 1))" >"$out"
  sleep 0.5
  usage_after=$(server_usage "$name")
  after=$(origin_lines "$name")
  stop_tree "$sampler"
  line=$(grep '^BENCH ' "$out" || true)
  if [[ -z $line ]]; then
    fail "$name zipf rep $rep: wrk printed no result (see $out)"
  else
    (($(field "$line" status_errors) == 0)) || fail "$name zipf rep $rep: $(field "$line" status_errors) error statuses"
    record "$name" zipf "$rep" "$line" "$before" "$after" "$(peak_rss_kib "$name")" "$usage_before" "$usage_after"
    # The most popular tiles, read back through the cache.
    head -n 100 "$RUN/zipf.txt" >"$RUN/zipf-sample.txt"
    check_bodies "$name" "$RUN/zipf-sample.txt" "zipf tiles read back (rep $rep)" zipf
  fi
  awk -v t="$name" -v rep="$rep" -v limit="$zipf_limit_bytes" '
    { n++; if ($2 > a) a = $2; if ($3 > p) p = $3; if ($2 > 1.1 * limit) over++ }
    END { printf "%s\t%s\t%d\t%d\t%d\t%d\t%d\n", t, rep, limit, a, p, n, over }' "$samples" >>"$zipf_sizes"
  log "$name zipf rep $rep: largest size sample $(tail -n 1 "$zipf_sizes" |
    awk -F'\t' '{ printf "%.0f MiB allocated, %.0f MiB apparent (limit %.0f MiB), %d samples", $4 / 1048576, $5 / 1048576, $3 / 1048576, $6 }')"
  stop_tree "${pid[$name]}"
  ((zipf_only)) || "start_$name"
}

log "processors: servers on $server_cpu, wrk and origin on $load_cpu; $reps repetition(s), hot ${hot_secs}s, cold ${cold_secs}s, $connections connections"
for ((rep = 1; rep <= reps; rep++)); do
  # Rotate the order each repetition so no target always runs first.
  order=()
  for ((i = 0; i < ${#targets[@]}; i++)); do order+=("${targets[(i + rep - 1) % ${#targets[@]}]}"); done
  for scenario in "${scenarios[@]}"; do
    for t in "${order[@]}"; do
      # Varnish has no HTTPS backend.
      [[ $scenario == hot || $scenario == cold || $scenario == zipf || $t != varnish ]] || continue
      log "rep $rep/$reps: $scenario on $t"
      "${scenario}_phase" "$t" "$rep"
    done
  done
done

# --- report ---------------------------------------------------------------------

report() {
  local has_gravlin=0 peers=() t
  [[ ,$targets_arg, == *,gravlin,* ]] && has_gravlin=1
  for t in "${targets[@]}"; do [[ $t == gravlin ]] || peers+=("$t"); done
  cat <<EOF
# gravlin load benchmark

$(date -u +%Y-%m-%dT%H:%M:%SZ) on $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), $(nproc) processors;
each server pinned to processor $server_cpu, wrk (1 thread, $connections connections) and the origin
nginx to processor $load_cpu. $reps repetition(s); hot runs ${hot_secs} s over $hot_tiles cached tiles,
cold runs ${cold_secs} s over tiles never requested before.
Tile set: $tileset_summary.

EOF
  local has_varnish=0
  [[ ,$targets_arg, == *,varnish,* ]] && has_varnish=1
  awk -F'\t' -v has_gravlin="$has_gravlin" -v has_varnish="$has_varnish" -v peer_list="$(IFS=,; echo "${peers[*]}")" '
    NR == 1 { next }
    {
      key = $2 SUBSEP $1
      if (!(key in seen)) { seen[key] = 1; order[++n] = key }
      if (!($2 in scen_seen)) { scen_seen[$2] = 1; scens[++nscen] = $2 }
      rps[key, $3] = $4; p50[key, $3] = $5; p99[key, $3] = $6
      reps[key] = ($3 > reps[key]) ? $3 : reps[key]
      if ($11 > rss[key]) rss[key] = $11
      rss_rep[key, $3] = $11
      # Per request served, and origin connections per 1,000 origin requests.
      if ($7 > 0) { cpu[key, $3] = $12 / $7; disk[key, $3] = $13 / $7 }
      conns[key, $3] = $14
      if ($10 > 0) conns_k[key, $3] = $14 * 1000 / $10
    }
    # Median of v[1..m], sorting v in place.
    function median_of(v, m,    i, j, t) {
      for (i = 2; i <= m; i++) { t = v[i]; for (j = i - 1; j >= 1 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
      return (m % 2) ? v[(m + 1) / 2] : (v[m / 2] + v[m / 2 + 1]) / 2
    }
    function median(a, k,    i, m, v) {
      m = 0
      for (i = 1; i <= reps[k]; i++) if ((k, i) in a) v[++m] = a[k, i]
      return median_of(v, m)
    }
    # The median formatted, or "-" when no repetition has the figure.
    function median_fmt(a, k, f,    i) {
      for (i = 1; i <= reps[k]; i++) if ((k, i) in a) return sprintf(f, median(a, k))
      return "-"
    }
    # gravlin over the peer, repetition by repetition, then the median.
    function ratios(a, scen, peer,    g, p, i, m, r, list) {
      g = scen SUBSEP "gravlin"; p = scen SUBSEP peer
      m = 0; list = ""
      for (i = 1; i <= reps[p]; i++) {
        if (((g, i) in a) && ((p, i) in a) && a[p, i] > 0) {
          r[++m] = a[g, i] / a[p, i]
          list = list (m > 1 ? " " : "") sprintf("%.2f", r[m])
        }
      }
      if (m == 0) return "n/a"
      return m > 1 ? sprintf("%.2f (%s)", median_of(r, m), list) : list
    }
    function ratio_row(scen, label, a,    j, row, any, cell) {
      row = "| " scen " | " label " |"; any = 0
      for (j = 1; j <= npeers; j++) {
        cell = ratios(a, scen, peers[j])
        if (cell != "n/a") any = 1
        row = row " " cell " |"
      }
      if (any) print row
    }
    END {
      print "| scenario | server | req/s | req/s per rep | p50 ms | p99 ms | peak RSS MiB | CPU µs/req | disk B/req | origin conns | per 1k origin req | gravlin/server req/s | gravlin/server p99 |"
      print "|---|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---|---|"
      for (i = 1; i <= n; i++) {
        k = order[i]; split(k, parts, SUBSEP); scen = parts[1]; srv = parts[2]
        list = ""
        for (r = 1; r <= reps[k]; r++) if ((k, r) in rps) list = list (r > 1 ? " " : "") rps[k, r]
        rr = "-"; rp = "-"
        if (has_gravlin && srv != "gravlin") { rr = ratios(rps, scen, srv); rp = ratios(p99, scen, srv) }
        printf "| %s | %s | %.0f | %s | %.2f | %.2f | %.1f | %s | %s | %s | %s | %s | %s |\n", scen, srv,
          median(rps, k), list, median(p50, k) / 1000, median(p99, k) / 1000, rss[k] / 1024,
          median_fmt(cpu, k, "%.1f"), median_fmt(disk, k, "%.0f"), median_fmt(conns, k, "%.0f"),
          median_fmt(conns_k, k, "%.1f"), rr, rp
      }
      if (has_varnish && ("cold-https" in scen_seen))
        print "| cold-https | varnish | no HTTPS backend: not measured | | | | | | | | | | |"
      npeers = (peer_list == "") ? 0 : split(peer_list, peers, ",")
      if (!has_gravlin || npeers == 0) exit
      name["nginx"] = "nginx proxy_cache"; name["varnish"] = "Varnish"
      printf "\n| scenario | measure |"
      for (j = 1; j <= npeers; j++) printf " gravlin / %s |", name[peers[j]]
      printf "\n|---|---|"
      for (j = 1; j <= npeers; j++) printf "---|"
      printf "\n"
      for (s = 1; s <= nscen; s++) {
        scen = scens[s]
        ratio_row(scen, "req/s", rps)
        ratio_row(scen, "p99", p99)
        ratio_row(scen, "CPU µs/req", cpu)
        ratio_row(scen, "disk B/req", disk)
        ratio_row(scen, "peak RSS", rss_rep)
        ratio_row(scen, "origin conns per 1k origin req", conns_k)
      }
    }' "$results"
  # The HTTPS scenarios and coldstart, when they ran.
  if [[ " ${scenarios[*]} " == *" coldstart "* ]]; then
  cat <<EOF

cold-https is the cold scenario with the origin reached over HTTPS (TLS 1.3,
the certificate verified against a bundle of $(grep -c 'BEGIN CERTIFICATE' "$TLS/bundle.pem") roots); Varnish has no HTTPS
backend and is left out of it and of coldstart.

## coldstart: $burst concurrent misses on a freshly started cache, HTTPS origin

EOF
  awk -F'\t' -v has_gravlin="$has_gravlin" -v has_varnish="$has_varnish" '
    NR == 1 { next }
    {
      if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 }
      last[$1, $2] = $3 / 1000; probe[$1, $2] = $4 / 1000
      ok[$1] += $5; asked[$1] += $6; conns[$1] += $9; resumed[$1] += $10
      reps[$1] = ($2 > reps[$1]) ? $2 : reps[$1]
    }
    function median_of(v, m,    i, j, t) {
      for (i = 2; i <= m; i++) { t = v[i]; for (j = i - 1; j >= 1 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
      return (m % 2) ? v[(m + 1) / 2] : (v[m / 2] + v[m / 2 + 1]) / 2
    }
    function median(a, k,    i, m, v) {
      m = 0
      for (i = 1; i <= reps[k]; i++) if ((k, i) in a) v[++m] = a[k, i]
      return m ? median_of(v, m) : 0
    }
    function list(a, k,    i, out) {
      out = ""
      for (i = 1; i <= reps[k]; i++) if ((k, i) in a) out = out (out == "" ? "" : " ") sprintf("%.0f", a[k, i])
      return out
    }
    function ratios(a, peer,    i, m, r, out) {
      m = 0; out = ""
      for (i = 1; i <= reps[peer]; i++) {
        if ((("gravlin", i) in a) && ((peer, i) in a) && a[peer, i] > 0) {
          r[++m] = a["gravlin", i] / a[peer, i]
          out = out (m > 1 ? " " : "") sprintf("%.2f", r[m])
        }
      }
      if (m == 0) return "-"
      return m > 1 ? sprintf("%.2f (%s)", median_of(r, m), out) : out
    }
    END {
      print "| server | time to last answer ms | per rep | slowest cached tile ms | per rep | answers 200 | origin TLS conns (resumed) | gravlin/server last answer | gravlin/server slowest cached tile |"
      print "|---|---:|---|---:|---|---:|---|---|---|"
      for (i = 1; i <= n; i++) {
        k = order[i]; rl = "-"; rs = "-"
        if (has_gravlin && k != "gravlin") { rl = ratios(last, k); rs = ratios(probe, k) }
        printf "| %s | %.0f | %s | %.1f | %s | %d/%d | %d (%d) | %s | %s |\n", k, median(last, k), list(last, k),
          median(probe, k), list(probe, k), ok[k], asked[k], conns[k], resumed[k], rl, rs
      }
      if (has_varnish) print "| varnish | no HTTPS backend: not measured | | | | | | | |"
    }' "$coldstart"
  cat <<EOF

Each repetition restarts the server, then bench/burst.py (on the load
processor) opens $burst connections at once, one GET each for a tile never
asked for, and measures the time from their release to the last answer;
meanwhile one more connection asks for a cached tile every 20 ms, from 0.1 s
before the burst until its end, and the slowest of those answers is given.
Origin TLS conns counts the connections the server opened to the HTTPS origin
during the burst, and how many of their handshakes resumed a TLS session.
EOF
  fi
  cat <<EOF

req/s, p50 and p99 are medians over the repetitions; the ratio columns divide
gravlin's figure by the server's of the same repetition and give the median
(the per-repetition ratios in brackets). req/s above 1 and p99 below 1 favour
gravlin. Peak RSS is the largest VmHWM over the repetitions of a scenario,
reset before each run (/proc/PID/clear_refs): for nginx the sum over master,
worker and cache manager, for Varnish over the manager and its cache child
(pages shared between processes count once per process). Varnish keeps tiles
in its malloc storage (${varnish_mb:-0} MiB reserved), so its RSS grows with what it
caches; gravlin and nginx keep them on disk.

CPU µs/req and disk B/req cover the server's processes from just before wrk
starts until shortly after it stops (0.2 s hot, 0.5 s cold), divided by the
requests wrk counted: utime + stime from /proc/PID/stat (in clock ticks
of $((1000 / clk_tck)) ms) and write_bytes from /proc/PID/io, the bytes sent
or queued to storage, summed over the same processes as peak RSS. Origin conns
counts the connections the server opened to the origin during the run (the
origin's log lines that were the first request on their connection); per 1k
origin req divides them by the origin requests it made. Each is the median
over the repetitions. The second table gives every figure as gravlin's over
the server's, median of the per-repetition ratios (lower favours gravlin
except for req/s); n/a where the server's figure was 0, and a row is left out
when every cell would be n/a (no origin requests in a hot run).
EOF
  if [[ $(wc -l <"$zipf_sizes") -gt 1 ]]; then
    cat <<EOF

## zipf: a cache limited to $zipf_limit_mb MiB under Zipf requests over $zipf_tiles tiles

EOF
    awk -F'\t' -v has_nginx="$([[ ,$targets_arg, == *,nginx,* ]] && echo 1 || echo 0)" '
      FNR == 1 { next }
      FILENAME == ARGV[1] && $2 == "zipf" {
        k = $1
        if (!(k in seen)) { seen[k] = 1; order[++n] = k }
        if ($3 > reps[k]) reps[k] = $3
        rps[k, $3] = $4; p50[k, $3] = $5 / 1000; p99[k, $3] = $6 / 1000
        if ($7 > 0) { miss[k, $3] = $10 / $7; disk[k, $3] = $13 / $7; cpu[k, $3] = $12 / $7 }
        if ($11 > rss[k]) rss[k] = $11
        next
      }
      FILENAME == ARGV[2] {
        k = $1; limit = $3
        alloc[k, $2] = $4 / $3; apparent[k, $2] = $5 / $3
        if ($4 / $3 > alloc_max[k]) alloc_max[k] = $4 / $3
        if ($5 / $3 > apparent_max[k]) apparent_max[k] = $5 / $3
        over[k] += $7; samples[k] += $6
      }
      function median_of(v, m,    i, j, t) {
        for (i = 2; i <= m; i++) { t = v[i]; for (j = i - 1; j >= 1 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
        return (m % 2) ? v[(m + 1) / 2] : (v[m / 2] + v[m / 2 + 1]) / 2
      }
      function median(a, k,    i, m, v) {
        m = 0
        for (i = 1; i <= reps[k]; i++) if ((k, i) in a) v[++m] = a[k, i]
        return m ? median_of(v, m) : 0
      }
      function list(a, k, f,    i, out) {
        out = ""
        for (i = 1; i <= reps[k]; i++) if ((k, i) in a) out = out (out == "" ? "" : " ") sprintf(f, a[k, i])
        return out
      }
      # gravlin over nginx, per repetition, and their median.
      function ratio(a,    i, m, r) {
        m = 0
        for (i = 1; i <= reps["gravlin"]; i++) {
          if ((("gravlin", i) in a) && (("nginx", i) in a) && a["nginx", i] > 0) r[++m] = a["gravlin", i] / a["nginx", i]
        }
        return m ? median_of(r, m) : -1
      }
      function verdict(ok) { return ok ? "met" : "NOT met" }
      END {
        print "| server | req/s | miss ratio | per rep | p50 ms | p99 ms | largest size sample × limit | per rep | apparent × limit | samples > 1.1 × limit | disk B/req | CPU µs/req | peak RSS MiB |"
        print "|---|---:|---:|---|---:|---:|---:|---|---:|---:|---:|---:|---:|"
        for (i = 1; i <= n; i++) {
          k = order[i]
          printf "| %s | %.0f | %.3f | %s | %.2f | %.2f | %.2f | %s | %.2f | %d of %d | %.0f | %.1f | %.1f |\n", k,
            median(rps, k), median(miss, k), list(miss, k, "%.3f"), median(p50, k), median(p99, k),
            alloc_max[k], list(alloc, k, "%.2f"), apparent_max[k], over[k], samples[k],
            median(disk, k), median(cpu, k), rss[k] / 1024
        }
        if (!has_nginx || !("gravlin" in seen)) exit
        r = ratio(rps); q = ratio(p99); m = ratio(miss); d = ratio(disk)
        print ""
        print "Targets for gravlin against nginx proxy_cache in the same run (medians of the per-repetition ratios):"
        print ""
        printf "- req/s ≥ 1.0× nginx: %.2f×, %s\n", r, verdict(r >= 1.0)
        printf "- p99 ≤ 1.5× nginx: %.2f×, %s\n", q, verdict(q >= 0 && q <= 1.5)
        printf "- size never above 1.1× the limit in any one-second sample: largest %.2f× allocated, %.2f× apparent, %s\n",
          alloc_max["gravlin"], apparent_max["gravlin"], verdict(over["gravlin"] == 0)
        printf "- miss ratio ≤ nginx: %.2f×, %s\n", m, verdict(m >= 0 && m <= 1.0)
        printf "- disk written per request ≤ 2× nginx: %.2f×, %s\n", d, verdict(d >= 0 && d <= 2.0)
      }' "$results" "$zipf_sizes"
    cat <<EOF

Each repetition starts every server afresh with an empty cache limited to
$zipf_limit_mb MiB (nginx \`max_size\`, Varnish \`-s malloc\`, gravlin
\`max_cache_size_gb\` with \`eviction_interval_secs = $zipf_interval\`), then runs
wrk for ${zipf_warmup_secs} s of warm-up and ${zipf_secs} s measured, each request a tile
drawn from a Zipf law (exponent $zipf_exponent, fixed seeds) over $zipf_tiles tiles of
the set ($(awk -v b="$zipf_set_bytes" 'BEGIN { printf "%.2f GiB", b / 1073741824 }')). The miss ratio is the origin's requests per answered
request in the measured run. The cache's size is sampled about once a second
from the start of the warm-up to the end of the measured run: on disk for
gravlin (tiles, meta.db with its log, directories) and nginx (cache files,
directories), as blocks allocated (du) and as the files' own sizes
(apparent); for Varnish the bytes in its malloc storage. The largest sample is
given as a multiple of the limit, the largest over the repetitions first.
EOF
  fi
  if ((rss_reset_failed)); then
    echo
    echo "This kernel refused to reset VmHWM: peak RSS counts from each server's start."
  fi
  if ((io_unreadable)); then
    echo
    echo "/proc/PID/io of a server process could not be read: its bytes written count as 0."
  fi
}

report >"$OUT/results.md"
echo
cat "$OUT/results.md"
echo
if ((${#failures[@]})); then
  echo "FAILED checks (${#failures[@]}):" >&2
  printf '  %s\n' "${failures[@]}" >&2
  exit 1
fi
log "all checks passed; table written to bench/out/results.md"
