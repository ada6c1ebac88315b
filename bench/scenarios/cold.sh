# cold: every request a tile this cache was never asked for in this run
# (wrk, bench/cold.lua), walking the cold slice of this repetition's share of
# the cold list. The slice must not run out, every answered request must have
# reached the origin, and the first tiles must read back unchanged, now from
# the cache.

bench_option --cold-secs N cold_secs 6 2 count "seconds per cold run (default 6; 2 with --quick)"

# cold_phase T REP [LAYER [SCENARIO]]: the cold scenario through LAYER
# (default osm, plain HTTP; tls: the HTTPS origin), recorded as SCENARIO
# (default cold).
cold_phase() {
  local name=$1 rep=$2 layer=${3:-osm} scenario=${4:-cold}
  local first requests paths=$RUN/cold-paths.txt
  [[ $layer != tls ]] || paths=$RUN/cold-tls-paths.txt
  first=$(cold_share_start "$rep")
  measure "$name" "$scenario" "$rep" 0.5 "$cold_secs" cold.lua "$paths" "$first" "$cold_slice" 1
  [[ -n $bench_line ]] || return 0
  requests=$(field "$bench_line" requests)
  (($(field "$bench_line" exhausted) == 0)) ||
    fail "$name $scenario rep $rep: ran out of distinct tiles after $cold_slice; raise --max-zoom or lower --cold-secs"
  # Every answered cold request must have been a miss that went to the origin.
  ((origin_added >= requests)) ||
    fail "$name $scenario rep $rep: $requests answers but only $origin_added origin requests"
  if ((requests >= 2)); then
    sed -n "${first},$((first + (requests < 200 ? requests / 2 : 100) - 1))p" "$RUN/cold.txt" >"$RUN/cold-sample.txt"
    check_bodies "$name" "$RUN/cold-sample.txt" "$scenario tiles read back (rep $rep)" "$layer"
  fi
}
