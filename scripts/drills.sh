#!/usr/bin/env bash
# Drills: gravlin under the faults a busy cache meets, all on 127.0.0.1.
#
#   kill      SIGKILL the server several times under a cold load of 32
#             connections (tiles from scripts/tile-origin.py), restarting it
#             each time; then every row is checked against its file, every
#             file byte for byte against the origin, the database with
#             PRAGMA integrity_check and the cache with `gravlin-cache check`
#             (then `check --repair`, after which check must be clean)
#   diskfull  the cache on a 20 MiB tmpfs filled almost to the brim: a cold
#             load must get 200 with the right bytes for every tile, leave no
#             temporary file and an intact database, and storing resumes once
#             space is freed (skipped with a message when mounting a tmpfs is
#             not permitted)
#   idle      as many idle connections as the descriptor limit allows (10,000
#             at most); /health and a cached tile must still answer within a
#             second
#   stampede  200 clients ask for one missing tile at once from an origin that
#             takes 300 ms per tile: the origin's request count without and
#             with coalesce_misses (with it: exactly 1)
#   others    other processes open, read, write and close meta.db (sqlite3
#             connections, `gravlin-cache stats`, `check`, `purge`) while the
#             server answers hits: it must stay up, every answer must carry
#             the origin's bytes and PRAGMA integrity_check must say ok
#   damaged   tile files cut short, emptied, appended to, replaced by a
#             symbolic link or a directory: each is fetched again and answered
#             with the origin's bytes; `check --repair` deletes a damaged tile
#             instead of rewriting its row, and removes the directory that
#             stood in a tile's place
#   slowmiss  slow clients of 30 MB misses (24, 12 with --quick), one after
#             another: the server's resident memory while they wait must stay
#             within 96 MiB of what it was before, and within 32 MiB once they
#             are gone
#
# Prints the figures. Exit status: 0 when every check passed, 1 when one
# failed, 2 on bad usage.
set -euo pipefail

usage() {
  cat <<'USAGE'
Usage: scripts/drills.sh [options]
  --quick           CI mode: 2 kills, 1,000 idle connections, 12 slow clients
  --kills N         kills under load (default 5)
  --idle N          idle connections (default: the hard descriptor limit less
                    a margin, at most 10,000)
  --gravlin DIR     build directory holding gravlin and gravlin-cache
                    (default: build build-release)
  --only LIST       run only these drills (comma-separated names from above)
  -h, --help        this text
USAGE
}

cd "$(dirname "$0")/.."
source scripts/lib.sh
readonly ROOT=$PWD
kills=5
idle=""
bindir=""
only=kill,diskfull,idle,stampede,others,damaged,slowmiss
quick=0
while (($#)); do
  case "$1" in
    --quick) quick=1 ;;
    --kills) kills=${2:?}; shift ;;
    --idle) idle=${2:?}; shift ;;
    --gravlin) bindir=${2:?}; shift ;;
    --only) only=${2:?}; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "drills.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
IFS=, read -ra chosen <<<"$only"
for drill in "${chosen[@]}"; do
  case $drill in
    kill | diskfull | idle | stampede | others | damaged | slowmiss) ;;
    *) echo "drills.sh: unknown drill $drill" >&2; exit 2 ;;
  esac
done
if ((quick)); then
  kills=2
  : "${idle:=1000}"
fi
hard_nofile=$(ulimit -Hn)
if [[ $hard_nofile == unlimited ]] || ((hard_nofile > 10100)); then hard_nofile=10100; fi
: "${idle:=$((hard_nofile - 100))}"
for n in "$kills" "$idle"; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "drills.sh: not a positive number: $n" >&2; exit 2; }
done
# The server and the clients take the hard limit, as the systemd unit does.
ulimit -Sn "$(ulimit -Hn)"

log_tag=drills
plain_loopback_env

# --- dependencies and build ---------------------------------------------------------

scripts/install-deps.sh --drills
for tool in sqlite3 curl python3 mount umount; do
  command -v "$tool" >/dev/null || { echo "drills.sh: $tool not found after install" >&2; exit 1; }
done
if [[ -z $bindir ]]; then
  cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DGRAVLIN_TESTS=OFF >/dev/null
  cmake --build build-release -j"$(nproc)" --target gravlin gravlin-cache >/dev/null
  bindir=build-release
fi
gravlin=$(realpath "$bindir/gravlin")
gravlin_cache=$(realpath "$bindir/gravlin-cache")
[[ -x $gravlin && -x $gravlin_cache ]] || { echo "drills.sh: no gravlin in $bindir" >&2; exit 1; }

RUN=$(mktemp -d /tmp/gravlin-drills.XXXXXX)
readonly RUN
client() { python3 scripts/drill-client.py "$@"; }
json() { python3 -c 'import json,sys; d=json.load(sys.stdin); print(eval(sys.argv[1], {}, d))' "$1"; }

# --- processes ------------------------------------------------------------------------

started_pids=()
mounted=""
cleanup() {
  set +e
  for ((i = ${#started_pids[@]} - 1; i >= 0; i--)); do
    stop_pid "${started_pids[i]}"
  done
  [[ -n $mounted ]] && umount "$mounted"
  rm -rf "$RUN"
}
trap cleanup EXIT
trap 'exit 130' INT TERM


# write_config FILE PORT CACHE_DIR ORIGIN [EXTRA LINE]
write_config() {
  cat >"$1" <<EOF
bind_addr = "127.0.0.1:$2"
cache_dir = "$3"
max_cache_size_gb = 1
tile_ttl_days = 30
user_agent = "gravlin-drills"
eviction_interval_secs = 3600
${5:-}

[layers.osm]
upstream_url = "$4/{z}/{x}/{y}.png"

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
}

# start_server NAME CONFIG PORT: sets server_pid.
start_server() {
  local name=$1 config=$2 port=$3
  "$gravlin" --config "$config" >>"$RUN/$name.log" 2>&1 &
  server_pid=$!
  started_pids+=("$server_pid")
  wait_http "$name" "$server_pid" "http://127.0.0.1:$port/health" "$RUN/$name.log"
}

# check_cache NAME CONFIG LAYER_DIR: rows, files, integrity and the cache tool.
check_cache() {
  local name=$1 config=$2 layer_dir=$3 v integrity
  v=$(client verify --layer-dir "$layer_dir")
  figure "$name: cache $v"
  [[ $(json wrong_bytes <<<"$v") == 0 ]] || fail "$name: files with wrong bytes"
  [[ $(json size_mismatch <<<"$v") == 0 ]] || fail "$name: rows whose file_size is not the file's"
  [[ $(json rows_without_file <<<"$v") == 0 ]] || fail "$name: rows without a file"
  integrity=$(sqlite3 "$layer_dir/meta.db" 'PRAGMA integrity_check;' 2>&1 || true)
  figure "$name: PRAGMA integrity_check: $integrity"
  [[ $integrity == ok ]] || fail "$name: integrity_check says $integrity"
}

# --- kill: SIGKILL under a cold load ------------------------------------------------------

drill_kill() {
  log "kill: $kills kills under a cold load of 32 connections"
  start_origin origin-kill
  local port config dir load_pid i r ok=0 wrong=0 asked=0 out
  port=$(pick_port)
  config=$RUN/kill.toml
  dir=$RUN/kill-cache
  write_config "$config" "$port" "$dir" "$ORIGIN"
  start_server kill "$config" "$port"
  for ((i = 0; i < kills; i++)); do
    client load --port "$port" --first $((i * 100000)) --count 100000 --connections 32 \
      --seconds 4 >"$RUN/load-$i.json" &
    load_pid=$!
    started_pids+=("$load_pid")
    sleep $((1 + RANDOM % 2)).$((RANDOM % 10))
    kill -KILL "$server_pid"
    wait "$server_pid" 2>/dev/null || true
    sleep 0.3
    start_server kill "$config" "$port"
    wait "$load_pid" || fail "kill: load client $i failed"
    r=$(<"$RUN/load-$i.json")
    log "kill $((i + 1)): load $r"
    ok=$((ok + $(json ok <<<"$r")))
    wrong=$((wrong + $(json wrong <<<"$r")))
    asked=$((asked + $(json asked <<<"$r")))
  done
  stop_pid "$server_pid"
  figure "kill: $kills kills; $asked tiles asked, $ok answered 200 with the origin's bytes, $wrong wrong bytes"
  ((wrong == 0)) || fail "kill: $wrong answers with wrong bytes"
  ((ok > 0)) || fail "kill: no answer at all"
  check_cache kill "$config" "$dir/osm"
  out=$("$gravlin_cache" --config "$config" check 2>&1) && r=0 || r=$?
  figure "kill: gravlin-cache check (exit $r): $(tr '\n' ' ' <<<"$out")"
  # The server is stopped, so no store is in flight: age the tile and
  # temporary files by two minutes, as if the repair ran later, so that its
  # one-minute guard for stores in flight does not spare the crash's leftovers.
  find "$dir/osm" -type f \( -name '*.png' -o -name '*.tmp.*' \) -exec touch -d '-2 minutes' {} +
  out=$("$gravlin_cache" --config "$config" check --repair 2>&1) && r=0 || r=$?
  figure "kill: gravlin-cache check --repair (exit $r): $(tr '\n' ' ' <<<"$out")"
  out=$("$gravlin_cache" --config "$config" check 2>&1) && r=0 || r=$?
  ((r == 0)) || fail "kill: check after --repair exits $r: $out"
  r=$(client verify --layer-dir "$dir/osm")
  figure "kill: after repair $r"
  [[ $(json 'files_without_row + temp_files + rows_without_file' <<<"$r") == 0 ]] ||
    fail "kill: the repair left files without rows, temporary files or rows without files"
  stop_pid "$origin_pid"
}

# --- diskfull: a cache on a small tmpfs ---------------------------------------------------

drill_diskfull() {
  local mnt=$RUN/tmpfs
  mkdir -p "$mnt"
  if ! mount -t tmpfs -o size=20m gravlin-drill "$mnt" 2>"$RUN/mount.err"; then
    figure "diskfull: SKIPPED, mounting a tmpfs is not permitted here: $(<"$RUN/mount.err")"
    return
  fi
  mounted=$mnt
  log "diskfull: cache on a 20 MiB tmpfs"
  start_origin origin-disk
  local port config dir r v free
  port=$(pick_port)
  config=$RUN/disk.toml
  dir=$mnt/cache
  write_config "$config" "$port" "$dir" "$ORIGIN"
  start_server disk "$config" "$port"
  # Leave about 1 MiB: a few hundred tiles fill it.
  free=$(df -k --output=avail "$mnt" | tail -n 1)
  dd if=/dev/zero of="$mnt/filler" bs=1k count=$((free - 1024)) status=none 2>/dev/null || true
  r=$(client load --port "$port" --first 0 --count 1500 --connections 32 --seconds 60)
  figure "diskfull: load into a full disk $r; free now $(df -k --output=avail "$mnt" | tail -n 1) KiB"
  [[ $(json 'ok == asked' <<<"$r") == True ]] || fail "diskfull: not every answer was 200 with the right bytes"
  kill -0 "$server_pid" 2>/dev/null || fail "diskfull: the server died"
  v=$(client verify --layer-dir "$dir/osm")
  [[ $(json 'temp_files' <<<"$v") == 0 ]] || fail "diskfull: temporary files left"
  [[ $(json 'files < 1500' <<<"$v") == True ]] || fail "diskfull: the disk was never full"
  check_cache diskfull "$config" "$dir/osm"
  local before
  before=$(json files <<<"$v")
  rm -f "$mnt/filler"
  r=$(client load --port "$port" --first 200000 --count 200 --connections 8 --seconds 60)
  figure "diskfull: after freeing space $r"
  sleep 1.5
  v=$(client verify --layer-dir "$dir/osm")
  figure "diskfull: stored tiles $before before freeing space, $(json files <<<"$v") after"
  [[ $(json "files >= $before + 200" <<<"$v") == True ]] || fail "diskfull: storing did not resume"
  check_cache diskfull-after "$config" "$dir/osm"
  stop_pid "$server_pid"
  stop_pid "$origin_pid"
  umount "$mnt" && mounted=""
}

# --- idle: many idle connections ------------------------------------------------------------

drill_idle() {
  log "idle: $idle idle connections"
  start_origin origin-idle
  local port config r
  port=$(pick_port)
  config=$RUN/idle.toml
  write_config "$config" "$port" "$RUN/idle-cache" "$ORIGIN"
  start_server idle "$config" "$port"
  curl -sf -o /dev/null "http://127.0.0.1:$port/tiles/osm/1/1/1.png" || fail "idle: tile not cached"
  r=$(client idle --port "$port" --count "$idle" --seconds 60 --tile /1/1/1.png)
  figure "idle: $r"
  [[ $(json "held == $idle" <<<"$r") == True ]] || fail "idle: not every connection was accepted"
  [[ $(json 'health["status"] == 200 and health["secs"] < 1' <<<"$r") == True ]] ||
    fail "idle: /health did not answer within a second"
  [[ $(json 'tile_bytes_ok and tile["secs"] < 1' <<<"$r") == True ]] ||
    fail "idle: the cached tile did not answer within a second"
  stop_pid "$server_pid"
  stop_pid "$origin_pid"
}

# --- stampede: 200 clients on one missing tile ----------------------------------------------

drill_stampede() {
  log "stampede: 200 clients on one tile, origin 300 ms per tile"
  start_origin origin-stampede --delay-ms 300
  local mode extra port config r n tile
  for mode in off on; do
    extra=""
    [[ $mode == on ]] && extra="coalesce_misses = true"
    tile=/5/$([[ $mode == on ]] && echo 1 || echo 2)/3.png
    port=$(pick_port)
    config=$RUN/stampede-$mode.toml
    write_config "$config" "$port" "$RUN/stampede-$mode-cache" "$ORIGIN" "$extra"
    start_server "stampede-$mode" "$config" "$port"
    r=$(client stampede --port "$port" --clients 200 --tile "$tile")
    n=$(curl -sf "$ORIGIN/_counts" | awk -v p="$tile" '$2 == p { print $1 }')
    figure "stampede: coalesce_misses $mode: 200 clients -> ${n:-0} origin requests; answers $r"
    [[ $(json 'ok == 200' <<<"$r") == True ]] || fail "stampede ($mode): not every answer was 200 with the right bytes"
    if [[ $mode == on ]]; then
      [[ ${n:-0} == 1 ]] || fail "stampede: with coalesce_misses the origin was asked ${n:-0} times"
    fi
    stop_pid "$server_pid"
  done
  stop_pid "$origin_pid"
}

# --- others: other processes use the database while the server serves ---------------------

drill_others() {
  local rounds=$((quick ? 5 : 20))
  log "others: $rounds rounds of other processes on meta.db under a hot load"
  start_origin origin-others
  local port config dir r load_pid i ok=0 wrong=0 asked=0 db
  port=$(pick_port)
  config=$RUN/others.toml
  dir=$RUN/others-cache
  db=$dir/osm/meta.db
  write_config "$config" "$port" "$dir" "$ORIGIN"
  start_server others "$config" "$port"
  client load --port "$port" --first 0 --count 300 --connections 8 --seconds 30 >/dev/null
  for ((i = 0; i < rounds; i++)); do
    # Hits (and the purged tiles fetched again) while the others come and go.
    client load --port "$port" --first 0 --count 300 --connections 8 --seconds 30 >"$RUN/others-$i.json" &
    load_pid=$!
    started_pids+=("$load_pid")
    python3 - "$db" <<'PY' || fail "others: a sqlite3 connection failed"
import sqlite3, sys
c = sqlite3.connect(sys.argv[1], timeout=5)
c.execute("SELECT count(*), sum(file_size) FROM tiles").fetchone()
c.execute("UPDATE tiles SET last_accessed_at = last_accessed_at + 1 WHERE rowid % 7 = 0")
c.commit()
c.close()
PY
    sqlite3 -readonly "$db" 'SELECT count(*) FROM tiles;' >/dev/null || fail "others: sqlite3 could not read"
    "$gravlin_cache" --config "$config" stats >/dev/null || fail "others: stats failed"
    "$gravlin_cache" --config "$config" check >/dev/null || true
    "$gravlin_cache" --config "$config" purge --min-zoom 12 --bbox -180,85,-175,85.05 >/dev/null ||
      fail "others: purge failed"
    wait "$load_pid" || fail "others: load client $i failed"
    r=$(<"$RUN/others-$i.json")
    ok=$((ok + $(json ok <<<"$r")))
    wrong=$((wrong + $(json wrong <<<"$r")))
    asked=$((asked + $(json asked <<<"$r")))
    kill -0 "$server_pid" 2>/dev/null || { fail "others: the server died in round $((i + 1))"; break; }
  done
  figure "others: $rounds rounds; $asked tiles asked, $ok answered 200 with the origin's bytes, $wrong wrong"
  ((wrong == 0 && ok == asked)) || fail "others: $((asked - ok)) answers were not 200 with the origin's bytes"
  kill -0 "$server_pid" 2>/dev/null || fail "others: the server is gone"
  stop_pid "$server_pid"
  check_cache others "$config" "$dir/osm"
  stop_pid "$origin_pid"
}

# --- damaged: tile files damaged behind the server's back ----------------------------------

drill_damaged() {
  log "damaged: tile files cut short, emptied, appended to, replaced"
  start_origin origin-damaged
  local port config dir r how path n=0 tile
  port=$(pick_port)
  config=$RUN/damaged.toml
  dir=$RUN/damaged-cache
  write_config "$config" "$port" "$dir" "$ORIGIN"
  start_server damaged "$config" "$port"
  client load --port "$port" --first 0 --count 10 --connections 2 --seconds 30 >/dev/null
  for how in truncate empty append symlink directory; do
    tile=/12/$n/0.png
    path=$dir/osm$tile
    case $how in
      truncate) truncate -s 100 "$path" ;;
      empty) : >"$path" ;;
      append) echo garbage >>"$path" ;;
      symlink) rm "$path"; ln -s /etc/passwd "$path" ;;
      directory) rm "$path"; mkdir "$path" ;;
    esac
    curl -sf -o "$RUN/damaged.png" "http://127.0.0.1:$port/tiles/osm$tile" || fail "damaged ($how): no 200"
    curl -sf -o "$RUN/origin.png" "$ORIGIN$tile"
    if cmp -s "$RUN/damaged.png" "$RUN/origin.png"; then
      figure "damaged: $how: answered with the origin's bytes"
    else
      fail "damaged ($how): answered with other bytes than the origin's"
    fi
    n=$((n + 1))
  done
  # A damaged file found by check: the repair deletes the tile, file and row.
  stop_pid "$server_pid"
  tile=/12/9/0.png
  truncate -s 10 "$dir/osm$tile"
  r=$("$gravlin_cache" --config "$config" check --repair 2>&1) || true
  figure "damaged: check --repair: $(tr '\n' ' ' <<<"$r")"
  [[ ! -e $dir/osm$tile ]] || fail "damaged: check --repair kept the damaged file"
  [[ $(sqlite3 "$dir/osm/meta.db" 'SELECT count(*) FROM tiles WHERE z=12 AND x=9 AND y=0;') == 0 ]] ||
    fail "damaged: check --repair kept the damaged tile's row"
  # The directory in the place of 12/4/0 (the last case above) stood in the
  # way of every store of that tile: the repair removed it.
  [[ ! -e $dir/osm/12/4/0.png ]] || fail "damaged: check --repair left the directory in a tile's place"
  stop_pid "$origin_pid"
}

# --- slowmiss: slow clients of large misses ------------------------------------------------

drill_slowmiss() {
  local clients=$((quick ? 12 : 24))
  log "slowmiss: $clients slow clients of 30 MB misses"
  start_origin origin-slowmiss --pad-bytes 30000000
  local port config dir r
  port=$(pick_port)
  config=$RUN/slowmiss.toml
  dir=$RUN/slowmiss-cache
  write_config "$config" "$port" "$dir" "$ORIGIN"
  sed -i 's/^max_cache_size_gb = .*/max_cache_size_gb = 100/' "$config"
  start_server slowmiss "$config" "$port"
  r=$(client slow --port "$port" --pid "$server_pid" --clients "$clients" --pad-bytes 30000000)
  figure "slowmiss: resident memory $r"
  [[ $(json first_answer_whole <<<"$r") == True ]] || fail "slowmiss: an answer was not the origin's tile"
  (($(json 'waiting_mib - before_mib' <<<"$r") <= 96)) ||
    fail "slowmiss: the server grew by more than 96 MiB while slow clients waited"
  (($(json 'after_mib - before_mib' <<<"$r") <= 32)) ||
    fail "slowmiss: the server kept more than 32 MiB once the slow clients had gone"
  stop_pid "$server_pid"
  stop_pid "$origin_pid"
}

for drill in "${chosen[@]}"; do "drill_$drill"; done

echo
echo "Drill figures:"
for f in "${figures[@]}"; do echo "  $f"; done
if ((${#failures[@]})); then
  echo "FAILED checks:"
  for f in "${failures[@]}"; do echo "  $f"; done
  exit 1
fi
echo "All drill checks passed (${SECONDS}s)."
