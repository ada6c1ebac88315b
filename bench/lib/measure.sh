# What the load benchmark measures and checks, whatever the scenario: a
# server's processes, memory, CPU time and disk writes, its origin requests,
# the bodies it serves, and one measured wrk run, recorded in results.tsv.
# Sourced by run.sh.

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
clk_tck=$(getconf CLK_TCK)
readonly clk_tck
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

# run_wrk T SECS SCRIPT ARG...: wrk against target T for SECS seconds with
# bench/SCRIPT and its arguments; prints wrk's output, the BENCH line last.
run_wrk() {
  local name=$1 secs=$2 script=$3
  shift 3
  taskset -c "$load_cpu" wrk -t1 -c"$connections" -d"${secs}s" --timeout 5s -s "$ROOT/bench/$script" \
    "http://127.0.0.1:${port[$name]}" -- "$@"
}
# field LINE NAME: the number NAME=... of a BENCH or BURST line.
field() { sed -n "s/.* $2=\([0-9]*\).*/\1/p" <<<" $1"; }

results=$RUN/results.tsv
open_results() {
  printf 'target\tscenario\trep\trps\tp50_us\tp99_us\trequests\tsocket_errors\ttimeouts\torigin_lines\tpeak_rss_kib\tcpu_us\twrite_bytes\torigin_conns\n' >"$results"
}

# Arguments: target (T[:LABEL], as for measure), scenario, repetition, wrk's
# BENCH line, origin log lines before and after the run, peak RSS, and
# server_usage before and after.
record() {
  local target=${1%%:*} name=${1#*:} scenario=$2 rep=$3 line=$4 origin_before=$5 origin_after=$6 rss=$7
  local -a usage_before usage_after
  read -r -a usage_before <<<"$8"
  read -r -a usage_after <<<"$9"
  local requests duration cpu_us written conns
  requests=$(field "$line" requests)
  duration=$(field "$line" duration_us)
  cpu_us=$((usage_after[0] - usage_before[0]))
  written=$((usage_after[1] - usage_before[1]))
  conns=$(origin_conns "$target" "$origin_before" "$origin_after")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$scenario" "$rep" \
    "$(awk -v r="$requests" -v d="$duration" 'BEGIN { printf "%.0f", r * 1e6 / d }')" \
    "$(field "$line" p50_us)" "$(field "$line" p99_us)" "$requests" \
    "$(field "$line" socket_errors)" "$(field "$line" timeouts)" "$((origin_after - origin_before))" "$rss" \
    "$cpu_us" "$written" "$conns" >>"$results"
  log "$name $scenario rep $rep: $(tail -n 1 "$results" | cut -f4) req/s, p50 $(field "$line" p50_us) us, p99 $(field "$line" p99_us) us, $(awk -v c="$cpu_us" -v w="$written" -v r="$requests" \
    'BEGIN { if (r > 0) printf "CPU %.1f us/req, disk %.0f B/req", c / r, w / r; else printf "no requests" }'), $conns origin connections"
}

# measure T[:LABEL] SCENARIO REP SETTLE SECS SCRIPT ARG...: one measured run
# of run_wrk T SECS SCRIPT ARG..., recorded as SCENARIO, repetition REP, and
# as server LABEL when given (a variant of T's configuration). Peak
# RSS, CPU time, disk writes and origin requests count from just before wrk
# starts until SETTLE seconds after it stops. Fails the run when wrk printed
# no result or answers had error statuses. Leaves wrk's BENCH line in
# bench_line (empty without a result) and the origin log lines the run added
# in origin_added, for the scenario's own checks.
measure() {
  local who=$1 name=${1%%:*} label=${1#*:} scenario=$2 rep=$3 settle=$4
  local out=$RUN/wrk-$label-$2-$3.txt before after usage_before usage_after
  shift 4
  reset_peak_rss "$name"
  before=$(origin_lines "$name")
  usage_before=$(server_usage "$name")
  run_wrk "$name" "$@" >"$out"
  sleep "$settle"
  usage_after=$(server_usage "$name")
  after=$(origin_lines "$name")
  origin_added=$((after - before))
  bench_line=$(grep '^BENCH ' "$out" || true)
  [[ -n $bench_line ]] || { fail "$label $scenario rep $rep: wrk printed no result (see $out)"; return 0; }
  (($(field "$bench_line" status_errors) == 0)) ||
    fail "$label $scenario rep $rep: $(field "$bench_line" status_errors) error statuses"
  record "$who" "$scenario" "$rep" "$bench_line" "$before" "$after" "$(peak_rss_kib "$name")" "$usage_before" "$usage_after"
}
