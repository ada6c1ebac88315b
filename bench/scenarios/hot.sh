# hot: a working set of --hot-tiles cached tiles requested uniformly at
# random (wrk, bench/hot.lua). Before each run the whole working set is
# fetched through the target (the first repetition fills the cache with it)
# and compared byte for byte with the tile files; no request of the run may
# reach the origin.

bench_option --hot-secs N hot_secs 10 3 count "seconds per hot run (default 10; 3 with --quick)"

hot_phase() {
  local name=$1 rep=$2
  check_bodies "$name" "$RUN/hot.txt" "hot working set (rep $rep)"
  run_wrk "$name" 1 hot.lua "$RUN/hot-paths.txt" "$((SEED + rep))" >/dev/null
  sleep 0.2
  measure "$name" hot "$rep" 0.2 "$hot_secs" hot.lua "$RUN/hot-paths.txt" "$((SEED + rep))"
  [[ -n $bench_line ]] || return 0
  ((origin_added == 0)) || fail "$name hot rep $rep: $origin_added requests reached the origin"
}
