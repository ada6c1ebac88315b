#!/usr/bin/env bash
# Several gravlin nodes behind a load balancer that hashes the request path
# consistently (deploy/haproxy/haproxy.cfg, or deploy/nginx/gravlin-nodes.conf
# with --balancer nginx), all on 127.0.0.1:
#
#   origin    scripts/tile-origin.py, which counts the requests per tile
#   node1..3  gravlin (release build), each with its own cache_dir and port
#   balancer  HAProxy (or nginx) running the shipped file, its server and bind
#             lines pointed at the three nodes; nginx installed as the README
#             says, in a copy of Debian's stock /etc/nginx (the shipped file in
#             conf.d/, the default site removed)
#
# First seeds an area of a second layer through the balancer
# (gravlin-cache seed --through) and checks that the origin is asked once per
# tile and that each tile is stored on exactly one node, and that a second
# seed asks the origin nothing. Then requests a list of distinct tiles
# through the balancer four times and checks:
#   pass 1  every answer 200; the origin is asked once per tile; each tile is
#           stored on exactly one node (its file and its metadata row)
#   pass 2  every answer 200 and the origin is asked nothing
#   pass 3  after one node is stopped (by its pid): every answer 200; the
#           origin is asked exactly for the stopped node's tiles, once each
#           (the other nodes' tiles are still hits there), which is about a
#           third of the tiles (a fraction between 0.15 and 0.55); the other
#           nodes keep their tiles and store the moved ones
#   pass 4  once the balancer has taken the node out (HAProxy: its health
#           checks mark it down), every answer 200 and the origin is asked
#           nothing: the moved tiles stay where pass 3 put them
# and that a sample of answers matches the origin's bytes. Prints the figures.
# Exit status: 0 when every check passed, 1 when one failed, 2 on bad usage.
set -euo pipefail

usage() {
  cat <<'USAGE'
Usage: scripts/test-nodes.sh [options]
  --quick             CI mode: 1,500 tiles instead of 3,000
  --tiles N           number of distinct tiles to request
  --balancer NAME     haproxy (default) or nginx
  --gravlin PATH      gravlin binary to run (default: build build-release/gravlin)
  --parallel N        concurrent requests of the client (default 16)
  -h, --help          this text
USAGE
}

cd "$(dirname "$0")/.."
source scripts/lib.sh
readonly ROOT=$PWD
tiles=3000
balancer=haproxy
gravlin=""
parallel=16
while (($#)); do
  case "$1" in
    --quick) tiles=1500 ;;
    --tiles) tiles=${2:?}; shift ;;
    --balancer) balancer=${2:?}; shift ;;
    --gravlin) gravlin=${2:?}; shift ;;
    --parallel) parallel=${2:?}; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "test-nodes.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
for n in "$tiles" "$parallel"; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "test-nodes.sh: not a positive number: $n" >&2; exit 2; }
done
((tiles >= 30)) || { echo "test-nodes.sh: --tiles must be 30 or more" >&2; exit 2; }
[[ $balancer == haproxy || $balancer == nginx ]] || { echo "test-nodes.sh: unknown balancer $balancer" >&2; exit 2; }

log_tag=nodes

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
export NO_COLOR=1 LC_ALL=C

# --- dependencies and build -----------------------------------------------------

scripts/install-deps.sh --deploy
for tool in haproxy python3 curl sqlite3; do
  command -v "$tool" >/dev/null || { echo "test-nodes.sh: $tool not found after install" >&2; exit 1; }
done
if [[ $balancer == nginx ]]; then
  command -v nginx >/dev/null || { echo "test-nodes.sh: nginx not found after install" >&2; exit 1; }
fi
if [[ -z $gravlin ]]; then
  cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DGRAVLIN_TESTS=OFF >/dev/null
  cmake --build build-release -j"$(nproc)" --target gravlin gravlin-cache >/dev/null
  gravlin=build-release/gravlin
fi
[[ -x $gravlin ]] || { echo "test-nodes.sh: $gravlin is not an executable" >&2; exit 1; }
gravlin=$(realpath "$gravlin")
# The cache tool beside the server.
gravlin_cache=$(dirname "$gravlin")/gravlin-cache
[[ -x $gravlin_cache ]] || { echo "test-nodes.sh: $gravlin_cache is not an executable" >&2; exit 1; }

# The shipped configurations as they are, before the test adapts them.
haproxy -c -q -f deploy/haproxy/haproxy.cfg || fail "haproxy -c rejects deploy/haproxy/haproxy.cfg"

readonly RUN=$ROOT/build-nodes
rm -rf "$RUN"
mkdir -p "$RUN"

# --- processes ------------------------------------------------------------------

started_pids=()
cleanup() {
  set +e
  for ((i = ${#started_pids[@]} - 1; i >= 0; i--)); do
    stop_pid "${started_pids[i]}"
  done
  rm -rf "$RUN"/node*/cache
}
trap cleanup EXIT
trap 'exit 130' INT TERM

log "origin"
start_origin origin
readonly ORIGIN

nodes=(node1 node2 node3)
declare -A node_port node_pid
for n in "${nodes[@]}"; do
  node_port[$n]=$(pick_port "${node_port[@]}")
  mkdir -p "$RUN/$n"
  cat >"$RUN/$n/config.toml" <<EOF
bind_addr = "127.0.0.1:${node_port[$n]}"
cache_dir = "$RUN/$n/cache"
max_cache_size_gb = 1
tile_ttl_days = 30
user_agent = "gravlin-nodes-test"
eviction_interval_secs = 3600

[layers.osm]
upstream_url = "$ORIGIN/{z}/{x}/{y}.png"

# Seeded through the balancer (zooms below those of the osm passes).
[layers.seeded]
upstream_url = "$ORIGIN/{z}/{x}/{y}.png"

[seed]
min_zoom = 0
max_zoom = 0
min_lat = 0.0
max_lat = 0.0
min_lon = 0.0
max_lon = 0.0
parallelism = 1
delay_ms = 0
EOF
  log "$n on 127.0.0.1:${node_port[$n]}"
  "$gravlin" --config "$RUN/$n/config.toml" >"$RUN/$n/gravlin.log" 2>&1 &
  node_pid[$n]=$!
  started_pids+=("${node_pid[$n]}")
done
for n in "${nodes[@]}"; do
  wait_http "$n" "${node_pid[$n]}" "http://127.0.0.1:${node_port[$n]}/health" "$RUN/$n/gravlin.log"
done

# The shipped balancer file with its listening address and its servers
# replaced by the loopback ones; everything else as shipped.
lb_port=$(pick_port "${node_port[@]}")
readonly LB=http://127.0.0.1:$lb_port
if [[ $balancer == haproxy ]]; then
  awk -v port="$lb_port" -v n1="${node_port[node1]}" -v n2="${node_port[node2]}" -v n3="${node_port[node3]}" '
    /^[[:space:]]*(chroot|user|group)[[:space:]]/ { next }
    /^[[:space:]]*log \/dev\/log/ { print "    log stdout format raw local0 info"; next }
    /^[[:space:]]*bind[[:space:]]/ { print "    bind 127.0.0.1:" port; next }
    /^[[:space:]]*server[[:space:]]/ {
      if (!done) {
        print "    server node1 127.0.0.1:" n1
        print "    server node2 127.0.0.1:" n2
        print "    server node3 127.0.0.1:" n3
        done = 1
      }
      next
    }
    { print }' deploy/haproxy/haproxy.cfg >"$RUN/haproxy.cfg"
  haproxy -c -q -f "$RUN/haproxy.cfg" || { echo "test-nodes.sh: the adapted haproxy.cfg is invalid" >&2; exit 1; }
  log "haproxy on 127.0.0.1:$lb_port"
  haproxy -db -f "$RUN/haproxy.cfg" >"$RUN/haproxy.log" 2>&1 &
  lb_pid=$!
else
  # As the README says: Debian's nginx as installed, the shipped file in
  # conf.d/, the default site removed. Here in a copy of /etc/nginx, with the
  # paths, the port and the servers pointed at this run.
  etc=$RUN/nginx/etc
  mkdir -p "$RUN/nginx/tmp"
  cp -a /etc/nginx "$etc"
  nginx_user=""
  (($(id -u) == 0)) && nginx_user="user root;"
  sed -i -e "s|/etc/nginx/|$etc/|g" -e "s|^pid .*|pid $RUN/nginx/nginx.pid;|" \
    -e "s|^user .*|$nginx_user|" -e "s|/var/log/nginx/|$RUN/nginx/|g" \
    -e "s|^http {|http {\n\tclient_body_temp_path $RUN/nginx/tmp;\n\tproxy_temp_path $RUN/nginx/tmp;|" \
    "$etc/nginx.conf"
  # loopback_listens FILE: the first listen line on 127.0.0.1:$lb_port, with
  # its flags; the others dropped.
  loopback_listens() {
    awk -v port="$lb_port" '
      /^[[:space:]]*listen[[:space:]]/ {
        if (!done) { sub(/listen[[:space:]]+[^[:space:];]+/, "listen 127.0.0.1:" port); print; done = 1 }
        next
      }
      { print }' "$1" >"$1.new" && mv "$1.new" "$1"
  }
  awk -v n1="${node_port[node1]}" -v n2="${node_port[node2]}" -v n3="${node_port[node3]}" '
    /^[[:space:]]*server[[:space:]]+[0-9]/ {
      if (!done) {
        rest = $0; sub(/^[[:space:]]*server[[:space:]]+[^[:space:]]+/, "", rest)
        print "    server 127.0.0.1:" n1 rest
        print "    server 127.0.0.1:" n2 rest
        print "    server 127.0.0.1:" n3 rest
        done = 1
      }
      next
    }
    { print }' deploy/nginx/gravlin-nodes.conf >"$etc/conf.d/gravlin-nodes.conf"
  loopback_listens "$etc/conf.d/gravlin-nodes.conf"
  # Without the README's step the default site would claim the requests:
  # nginx must refuse to start rather than send them there.
  if [[ -e $etc/sites-enabled/default ]]; then
    loopback_listens "$etc/sites-enabled/default"
    if nginx -t -q -c "$etc/nginx.conf" 2>"$RUN/nginx/default-site.err"; then
      fail "nginx accepts the shipped file beside Debian's default site: the default site would take its requests"
    else
      grep -q "duplicate default server" "$RUN/nginx/default-site.err" ||
        fail "nginx refused the shipped file beside the default site for another reason: $(cat "$RUN/nginx/default-site.err")"
    fi
  else
    fail "/etc/nginx/sites-enabled/default is missing: not a stock Debian nginx"
  fi
  rm -f "$etc/sites-enabled/default"
  nginx -t -q -c "$etc/nginx.conf" || { echo "test-nodes.sh: nginx -t failed" >&2; exit 1; }
  log "nginx on 127.0.0.1:$lb_port"
  nginx -c "$etc/nginx.conf" -g 'daemon off;' >"$RUN/nginx.log" 2>&1 &
  lb_pid=$!
fi
started_pids+=("$lb_pid")
# Through the balancer /health reaches some node once the balancer listens.
wait_http "$balancer" "$lb_pid" "$LB/health" "$RUN/$balancer.log"

# --- the tiles --------------------------------------------------------------------

# Distinct tiles, deterministic, spread over zoom 8..16.
python3 - "$tiles" >"$RUN/tiles.txt" <<'EOF'
import random, sys
n = int(sys.argv[1])
rng = random.Random(20250301)
seen = set()
while len(seen) < n:
    z = rng.randint(8, 16)
    t = (z, rng.randrange(1 << z), rng.randrange(1 << z))
    if t not in seen:
        seen.add(t)
        print(f"{t[0]}/{t[1]}/{t[2]}.png")
EOF

# origin_counts FILE: the origin's "count path" lines, paths without the layer.
origin_counts() { curl -sf "$ORIGIN/_counts" >"$1"; }

# request_pass NAME: every tile once through the balancer, $parallel at a
# time; writes "status path" lines to $RUN/NAME.status and sets pass_secs.
request_pass() {
  local name=$1 start
  awk -v lb="$LB" '{ print "url = \"" lb "/tiles/osm/" $0 "\""; print "output = \"/dev/null\"" }' \
    "$RUN/tiles.txt" >"$RUN/$name.curl"
  start=$(date +%s.%N)
  curl -s --no-progress-meter -Z --parallel-max "$parallel" --max-time 60 -w '%{http_code} %{url_effective}\n' \
    -K "$RUN/$name.curl" | sed "s|$LB/tiles/osm/||" | sort -k2 >"$RUN/$name.status" || true
  pass_secs=$(awk -v a="$(date +%s.%N)" -v b="$start" 'BEGIN { print a - b }')
  local answered ok
  answered=$(wc -l <"$RUN/$name.status")
  ok=$(grep -c '^200 ' "$RUN/$name.status" || true)
  ((answered == tiles)) || fail "$name: $answered answers for $tiles tiles"
  ((ok == tiles)) || fail "$name: $((tiles - ok)) answers not 200: $(grep -v '^200 ' "$RUN/$name.status" | head -n 3 | tr '\n' ' ')"
}

# layer_tiles NODE LAYER PREFIX: the tiles of LAYER that NODE stores, by file
# (PREFIX.files) and by metadata row (PREFIX.rows).
layer_tiles() {
  local dir=$RUN/$1/cache/$2
  (cd "$dir" && find . -name '*.png' -printf '%P\n') | sort >"$3.files"
  sqlite3 "file:$dir/meta.db?mode=ro" "SELECT z || '/' || x || '/' || y || '.png' FROM tiles" | sort >"$3.rows"
}

# node_tiles NODE: the tiles of the osm layer that NODE stores.
node_tiles() { layer_tiles "$1" osm "$RUN/$1"; }

# new_origin_paths BEFORE AFTER OUT: tiles asked of the origin between the two
# count snapshots, one line per request.
new_origin_paths() {
  awk 'FILENAME == ARGV[1] { before[$2] = $1; next } { for (i = before[$2] + 0; i < $1; i++) print substr($2, 2) }' \
    "$1" "$2" | sort >"$3"
}

# --- seeding through the balancer -------------------------------------------------

# gravlin-cache with a configuration of its own, whose cache_dir it must not
# touch: the layer "seeded" over an area at zooms 2 to 7 (below the zooms of
# the osm passes, so the origin's counts stay apart), asked of the balancer.
mkdir -p "$RUN/seedtool"
cat >"$RUN/seedtool/config.toml" <<EOF
bind_addr = "127.0.0.1:1"
cache_dir = "$RUN/seedtool/cache"
max_cache_size_gb = 1
tile_ttl_days = 30
user_agent = "gravlin-nodes-test"
eviction_interval_secs = 3600

[layers.seeded]
upstream_url = "$ORIGIN/{z}/{x}/{y}.png"

[seed]
min_zoom = 2
max_zoom = 7
min_lat = 30.0
max_lat = 70.0
min_lon = -30.0
max_lon = 40.0
parallelism = 8
delay_ms = 0
EOF

# seed_through NAME: seeds through the balancer; the report in $RUN/NAME.out,
# the log in $RUN/NAME.err; sets seed_secs.
seed_through() {
  local rc=0 start
  start=$(date +%s.%N)
  "$gravlin_cache" -c "$RUN/seedtool/config.toml" seed --layer seeded --through "$LB" \
    >"$RUN/$1.out" 2>"$RUN/$1.err" || rc=$?
  seed_secs=$(awk -v a="$(date +%s.%N)" -v b="$start" 'BEGIN { print a - b }')
  ((rc == 0)) || fail "$1: gravlin-cache seed --through exited with $rc: $(tail -n 5 "$RUN/$1.err" "$RUN/$1.out")"
}

origin_counts "$RUN/seed-counts0"
log "seeding layer 'seeded' through $balancer (gravlin-cache seed --through $LB)"
seed_through seed1
seed1_secs=$seed_secs
origin_counts "$RUN/seed-counts1"
new_origin_paths "$RUN/seed-counts0" "$RUN/seed-counts1" "$RUN/seed-origin1"
seed_total=$(sed -n 's/^  total     \([0-9]*\) tiles.*/\1/p' "$RUN/seed1.out")
[[ $seed_total =~ ^[0-9]+$ ]] || { fail "seed: no plan in the report"; seed_total=0; }
grep -q "^Layer 'seeded': $seed_total of $seed_total tiles in .*: $seed_total fetched, 0 skipped (already fresh), 0 not at source (404), 0 failed;" \
  "$RUN/seed1.out" || fail "seed: not every one of $seed_total tiles was fetched: $(grep "^Layer" "$RUN/seed1.out")"
seed_asked=$(wc -l <"$RUN/seed-origin1")
sort -u "$RUN/seed-origin1" >"$RUN/seed-origin1.tiles"
((seed_asked == seed_total && $(wc -l <"$RUN/seed-origin1.tiles") == seed_total)) ||
  fail "seed: the origin was asked $seed_asked times for $(wc -l <"$RUN/seed-origin1.tiles") tiles, not once for each of $seed_total"
[[ ! -e $RUN/seedtool/cache ]] || fail "seed --through created the tool's own cache_dir"
declare -A seeded
: >"$RUN/seeded.all"
for n in "${nodes[@]}"; do
  layer_tiles "$n" seeded "$RUN/$n.seeded"
  cmp -s "$RUN/$n.seeded.files" "$RUN/$n.seeded.rows" || fail "$n: its seeded tile files and metadata rows differ"
  seeded[$n]=$(wc -l <"$RUN/$n.seeded.files")
  ((seeded[$n] > 0)) || fail "seed: $n stores no seeded tile"
  cat "$RUN/$n.seeded.files" >>"$RUN/seeded.all"
done
sort "$RUN/seeded.all" >"$RUN/seeded.sorted"
seed_duplicates=$(uniq -d "$RUN/seeded.sorted" | wc -l)
seed_once=$(uniq -u "$RUN/seeded.sorted" | wc -l)
((seed_duplicates == 0)) || fail "seed: $seed_duplicates seeded tiles are stored on more than one node"
cmp -s "$RUN/seeded.sorted" "$RUN/seed-origin1.tiles" || fail "seed: the nodes' seeded tiles are not the tiles seeded"

# A second seed asks every tile again; the nodes answer from their caches.
log "seeding layer 'seeded' again"
seed_through seed2
seed2_secs=$seed_secs
origin_counts "$RUN/seed-counts2"
new_origin_paths "$RUN/seed-counts1" "$RUN/seed-counts2" "$RUN/seed-origin2"
seed2_asked=$(wc -l <"$RUN/seed-origin2")
((seed2_asked == 0)) || fail "seed 2: the origin was asked $seed2_asked times"
grep -q "^Layer 'seeded': $seed_total of $seed_total tiles in .*: $seed_total fetched, " "$RUN/seed2.out" ||
  fail "seed 2: not every tile answered: $(grep "^Layer" "$RUN/seed2.out")"

# --- the passes -------------------------------------------------------------------

sort "$RUN/tiles.txt" >"$RUN/tiles.sorted"
origin_counts "$RUN/counts0"

log "pass 1: $tiles tiles through $balancer"
request_pass pass1
pass1_secs=$pass_secs
origin_counts "$RUN/counts1"
new_origin_paths "$RUN/counts0" "$RUN/counts1" "$RUN/origin1"
cmp -s "$RUN/origin1" "$RUN/tiles.sorted" ||
  fail "pass 1: the origin was not asked exactly once per tile ($(wc -l <"$RUN/origin1") requests, $(sort -u "$RUN/origin1" | wc -l) tiles)"

declare -A stored
rows_agree=yes
: >"$RUN/all.files"
for n in "${nodes[@]}"; do
  node_tiles "$n"
  if ! cmp -s "$RUN/$n.files" "$RUN/$n.rows"; then
    rows_agree=no
    fail "$n: its tile files and its metadata rows differ"
  fi
  stored[$n]=$(wc -l <"$RUN/$n.files")
  cat "$RUN/$n.files" >>"$RUN/all.files"
done
sort "$RUN/all.files" >"$RUN/all.sorted"
duplicates=$(uniq -d "$RUN/all.sorted" | wc -l)
once=$(uniq -u "$RUN/all.sorted" | wc -l)
((duplicates == 0)) || fail "pass 1: $duplicates tiles are stored on more than one node"
sort -u "$RUN/all.files" | cmp -s - "$RUN/tiles.sorted" || fail "pass 1: the nodes' tiles are not the tiles requested"
for n in "${nodes[@]}"; do
  ((stored[$n] > 0)) || fail "pass 1: $n stores no tile"
done

log "pass 2: the same tiles again"
request_pass pass2
pass2_secs=$pass_secs
origin_counts "$RUN/counts2"
new_origin_paths "$RUN/counts1" "$RUN/counts2" "$RUN/origin2"
origin2=$(wc -l <"$RUN/origin2")
((origin2 == 0)) || fail "pass 2: the origin was asked $origin2 times"

# Stop the node that holds the most tiles, so that the bound on the moved
# share is checked where it is tightest.
stopped=node1
for n in "${nodes[@]}"; do
  if ((stored[$n] > stored[$stopped])); then stopped=$n; fi
done
log "stopping $stopped (pid ${node_pid[$stopped]})"
stop_pid "${node_pid[$stopped]}"

log "pass 3: the same tiles with $stopped stopped"
lb_log_before=$(wc -l <"$RUN/$balancer.log")
request_pass pass3
lb_log_after=$(wc -l <"$RUN/$balancer.log")
redispatched=0
down=0
if [[ $balancer == haproxy ]]; then
  # httplog's connection counts end in the retries, marked "+" when the
  # request went on to another server.
  redispatched=$(sed -n "$((lb_log_before + 1)),${lb_log_after}p" "$RUN/haproxy.log" |
    grep -c '/+[0-9]* [0-9]*/[0-9]* "GET' || true)
  down=$(sed -n "$((lb_log_before + 1)),${lb_log_after}p" "$RUN/haproxy.log" | grep -c "/$stopped is DOWN" || true)
fi
pass3_secs=$pass_secs
origin_counts "$RUN/counts3"
new_origin_paths "$RUN/counts2" "$RUN/counts3" "$RUN/origin3"
moved=$(wc -l <"$RUN/origin3")
moved_own=$(sort -u "$RUN/origin3" | comm -12 - "$RUN/$stopped.files" | wc -l)
moved_other=$(sort -u "$RUN/origin3" | comm -23 - "$RUN/$stopped.files" | wc -l)
cmp -s "$RUN/origin3" "$RUN/$stopped.files" ||
  fail "pass 3: the origin was not asked exactly once for each of $stopped's ${stored[$stopped]} tiles and for no other ($moved requests: $moved_own of $stopped's tiles, $moved_other of other nodes' tiles)"
moved_fraction=$(awk -v m="$moved" -v t="$tiles" 'BEGIN { printf "%.3f", m / t }')
awk -v f="$moved_fraction" 'BEGIN { exit !(f >= 0.15 && f <= 0.55) }' ||
  fail "pass 3: $moved_fraction of the tiles moved, not between 0.15 and 0.55"
declare -A gained
for n in "${nodes[@]}"; do
  [[ $n == "$stopped" ]] && continue
  cp "$RUN/$n.files" "$RUN/$n.files1"
  node_tiles "$n"
  if ! cmp -s "$RUN/$n.files" "$RUN/$n.rows"; then
    rows_agree=no
    fail "$n: after pass 3 its tile files and its metadata rows differ"
  fi
  gained[$n]=$(($(wc -l <"$RUN/$n.files") - $(wc -l <"$RUN/$n.files1")))
  if comm -23 "$RUN/$n.files1" "$RUN/$n.files" | grep -q .; then fail "pass 3: $n lost tiles"; fi
  gained_total=$((${gained_total:-0} + gained[$n]))
done
((gained_total == moved)) || fail "pass 3: the other nodes stored $gained_total new tiles for $moved moved ones"

# Once HAProxy's health checks have taken the node out, its tiles hash to the
# same nodes that took them in pass 3: nothing moves a second time.
if [[ $balancer == haproxy ]]; then
  for _ in $(seq 150); do
    grep -q "/$stopped is DOWN" "$RUN/haproxy.log" && break
    sleep 0.1
  done
  grep -q "/$stopped is DOWN" "$RUN/haproxy.log" || fail "HAProxy's health checks did not mark $stopped down within 15 s"
fi
log "pass 4: the same tiles again, $stopped still stopped"
request_pass pass4
pass4_secs=$pass_secs
origin_counts "$RUN/counts4"
new_origin_paths "$RUN/counts3" "$RUN/counts4" "$RUN/origin4"
origin4=$(wc -l <"$RUN/origin4")
# A request that HAProxy sent on to another node before the node was marked
# down may have gone elsewhere than the ring sends that tile now.
((origin4 <= redispatched)) ||
  fail "pass 4: the origin was asked $origin4 times ($redispatched requests of pass 3 went on to another node)"

# A sample of answers, byte for byte against the origin's bodies.
sample_bad=0
while read -r t; do
  curl -sf --max-time 10 "$LB/tiles/osm/$t" -o "$RUN/sample.got" || { sample_bad=$((sample_bad + 1)); continue; }
  curl -sf --max-time 10 "$ORIGIN/_body/$t" -o "$RUN/sample.want"
  cmp -s "$RUN/sample.got" "$RUN/sample.want" || sample_bad=$((sample_bad + 1))
done < <(awk 'NR % 100 == 1' "$RUN/tiles.txt")
((sample_bad == 0)) || fail "$sample_bad sampled tiles differ from the origin's bytes"

# --- figures ----------------------------------------------------------------------

pct() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f%%", 100 * a / b }'; }
{
  echo
  echo "Seeding through $balancer: gravlin-cache seed --through $LB, layer 'seeded', zoom 2 to 7"
  echo
  echo "| seed | tiles answered | origin requests | seconds |"
  echo "|---|---:|---:|---:|"
  for p in 1 2; do
    answered=$(sed -n "s/^Layer 'seeded': \([0-9]* of [0-9]*\) tiles.*/\1/p" "$RUN/seed$p.out")
    asked=seed_asked
    [[ $p == 2 ]] && asked=seed2_asked
    s=seed${p}_secs
    printf '| %s | %s | %d | %.1f |\n' "$p" "$answered" "${!asked}" "${!s}"
  done
  echo
  echo "| node | seeded tiles | share |"
  echo "|---|---:|---:|"
  for n in "${nodes[@]}"; do
    echo "| $n | ${seeded[$n]} | $(pct "${seeded[$n]}" "$((seed_total > 0 ? seed_total : 1))") |"
  done
  echo
  echo "Seeded tiles stored on exactly one node: $seed_once of $seed_total."
  echo

  echo "Several nodes: $tiles distinct tiles through $balancer (consistent hash of the path) to 3 gravlin nodes"
  echo
  echo "| pass | answers 200 | origin requests | seconds |"
  echo "|---|---:|---:|---:|"
  for p in 1 2 3 4; do
    ok=$(grep -c '^200 ' "$RUN/pass$p.status" || true)
    o=$(wc -l <"$RUN/origin$p")
    s=pass${p}_secs
    label=$p
    [[ $p == 1 ]] && label="1 (cold)"
    [[ $p == 2 ]] && label="2 (warm)"
    [[ $p == 3 ]] && label="3 ($stopped stopped)"
    [[ $p == 4 ]] && label="4 ($stopped taken out)"
    printf '| %s | %d of %d | %d | %.1f |\n' "$label" "$ok" "$tiles" "$o" "${!s}"
  done
  echo
  echo "| node | tiles after pass 1 | share | after pass 3 |"
  echo "|---|---:|---:|---:|"
  for n in "${nodes[@]}"; do
    if [[ $n == "$stopped" ]]; then
      after="stopped"
    else
      after="$((stored[$n] + gained[$n])) (+${gained[$n]})"
    fi
    echo "| $n | ${stored[$n]} | $(pct "${stored[$n]}" "$tiles") | $after |"
  done
  echo
  if [[ $balancer == haproxy ]]; then
    echo "HAProxy in pass 3: requests that found $stopped refusing and went on to another node: $redispatched;"
    echo "$stopped marked down during the pass: $( ((down)) && echo yes || echo no)."
  fi
  echo "Stored on exactly one node: $once of $tiles tiles (files and metadata rows agree: $rows_agree)."
  echo "Moved when $stopped stopped: $moved of $tiles tiles ($moved_fraction); the origin was asked for"
  echo "$moved_own of $stopped's ${stored[$stopped]} tiles and $moved_other of the other nodes' $((tiles - stored[$stopped]))."
} | tee "$RUN/figures.md"

if ((${#failures[@]})); then
  printf 'nodes: %d check(s) failed\n' "${#failures[@]}" >&2
  printf '  %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "nodes: every check passed"
