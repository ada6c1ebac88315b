#!/usr/bin/env bash
# Load benchmark: gravlin against nginx proxy_cache and Varnish on this machine.
#
# Generates a tile set, serves it from an origin nginx on loopback, puts each
# cache (gravlin, nginx proxy_cache, Varnish) in front of it on its own
# loopback port, and measures the scenarios listed below, one file each in
# bench/scenarios/, whose header says what it measures and checks.
# The HTTPS origin is the same nginx, also listening with TLS on a
# self-signed certificate made by the run; the caches verify it against a
# bundle of the system's roots plus that certificate. Varnish has no HTTPS
# backend and takes no part in the HTTPS scenarios, nor in the expired one.
# Targets take turns within each repetition so that drift on a shared machine
# spreads over all of them.
#
# Everything runs from bench/out/ as the current user and listens on
# 127.0.0.1 only; each server is stopped by its own pid on exit.
# Exit status: 0 when every check passed, 1 when one failed, 2 on bad usage.
#
# A scenario NAME is a file bench/scenarios/NAME.sh and a `scenario NAME`
# line below. The file defines NAME_phase T REP, one measured run of target T
# in repetition REP, and may define NAME_prepare (once, before any server
# starts), NAME_skip T (prints why the scenario leaves target T out) and
# NAME_report (its section of the report), and declare options with
# bench_option. What scenarios share is in bench/lib/: setup.sh (tools,
# tiles, certificate), servers.sh (starting and stopping them), measure.sh
# (figures, checks, one measured wrk run) and report.sh (the report's tables).
set -euo pipefail

cd "$(dirname "$0")/.."
readonly ROOT=$PWD
readonly OUT=$ROOT/bench/out
readonly RUN=$OUT/run
readonly TLS=$RUN/tls
readonly BUILD=$ROOT/build-bench
readonly SEED=20250301

# fail (checks a run fails on, printed at the end: exit status 1 when any),
# log, pick_port and port_in_use come from the scripts' common shell.
source scripts/lib.sh
log_tag=bench
for lib in options setup servers measure report; do source "bench/lib/$lib.sh"; done

bench_option --quick "" quick 0 0 flag "CI mode: small tile set, 1 repetition, a few seconds per run"
bench_option --targets LIST targets_arg gravlin,nginx,varnish gravlin,nginx,varnish text \
  "comma-separated subset of gravlin,nginx,varnish (default: all)"
bench_option --reps N reps 3 1 count "repetitions (default 3; 1 with --quick)"
bench_option --connections N connections 64 64 count "wrk keep-alive connections (default 64)"
bench_option --hot-tiles N hot_tiles 2000 2000 count "size of the hot working set (default 2000)"
bench_option --max-zoom N max_zoom 9 8 count "tile pyramid 0..N (default 9; 8 with --quick)"
bench_option --images N images 4096 1024 count \
  "distinct tile images behind the pyramid (default 4096; 1024 with --quick)"
bench_option --scenarios LIST scenarios_arg "" "" text "comma-separated subset of {scenarios}" "(default: all)"
bench_option --zipf "" zipf_only 0 0 flag "the zipf scenario only (the others are left out)"

# The scenarios, in the order each repetition runs them, and their options.
scenario_names=()
scenario() {
  scenario_names+=("$1")
  source "bench/scenarios/$1.sh"
}
scenario hot        # cached tiles requested uniformly at random
scenario expired    # the hot set again once expired, the origin up
scenario cold       # tiles this cache was never asked for
scenario cold-https # as cold, from the HTTPS origin
scenario coldstart  # a burst of misses on a freshly started cache
scenario zipf       # Zipf requests on a cache limited well below the tile set

bench_option --gravlin-binary PATH gravlin_binary "" "" text \
  "measure this gravlin instead of building one (another build, say)"
bench_option --jobs N jobs "$(nproc)" "$(nproc)" count "parallel build jobs (default: number of processors)"
bench_option --keep-caches "" keep_caches 0 0 flag "keep the caches under bench/out/run/ after the run"

parse_options "$@"
scenarios=("${scenario_names[@]}")
if ((zipf_only)); then
  scenarios=(zipf)
elif [[ -n $scenarios_arg ]]; then
  IFS=, read -r -a scenarios <<<"$scenarios_arg"
  for s in "${scenarios[@]}"; do
    [[ " ${scenario_names[*]} " == *" $s "* ]] || { echo "run.sh: unknown scenario: $s" >&2; exit 2; }
  done
fi
IFS=, read -r -a targets <<<"$targets_arg"
https_targets=()
for t in "${targets[@]}"; do
  [[ $t == gravlin || $t == nginx || $t == varnish ]] || { echo "run.sh: unknown target $t" >&2; exit 2; }
  [[ -n $(https_skip "$t") ]] || https_targets+=("$t")
done
if [[ -n $gravlin_binary ]]; then
  gravlin_binary=$(realpath "$gravlin_binary")
  [[ -x $gravlin_binary ]] || { echo "run.sh: not an executable: $gravlin_binary" >&2; exit 2; }
fi

raise_nofile
plain_loopback_env
install_and_build
place_cpus
make_tile_set
plan_tiles
for s in "${scenarios[@]}"; do
  if declare -F "${s}_prepare" >/dev/null; then "${s}_prepare"; fi
done
share_cold_tiles
make_certificate

trap cleanup EXIT
trap 'exit 130' INT TERM
log "starting origin and targets: ${targets[*]}"
start_origin
for t in "${targets[@]}"; do start_main "$t"; done
check_loopback
if [[ -n ${pid[gravlin]:-} ]]; then
  log "gravlin runs $(awk '/^Threads:/ { print $2 }' "/proc/${pid[gravlin]}/status") threads on processor $server_cpu"
fi

open_results
log "processors: servers on $server_cpu, wrk and origin on $load_cpu; $reps repetition(s), hot ${hot_secs}s, cold ${cold_secs}s, $connections connections"
for ((rep = 1; rep <= reps; rep++)); do
  # Rotate the order each repetition so no target always runs first.
  order=()
  for ((i = 0; i < ${#targets[@]}; i++)); do order+=("${targets[(i + rep - 1) % ${#targets[@]}]}"); done
  for scenario in "${scenarios[@]}"; do
    for t in "${order[@]}"; do
      [[ -z $(skip_reason "$scenario" "$t") ]] || continue
      log "rep $rep/$reps: $scenario on $t"
      "${scenario}_phase" "$t" "$rep"
    done
  done
done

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
