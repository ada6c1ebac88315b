# zipf: a freshly started cache with a size limit well below the tile set
# gets requests drawn from a Zipf law over the whole set (wrk,
# bench/zipf.lua): a warm-up, then a measured run; the miss ratio, and the
# cache's size sampled every second against its limit. The most popular
# tiles must read back unchanged.

bench_option --zipf-tiles N zipf_tiles 100000 10000 count \
  "tiles the Zipf law ranges over (default 100000; 10000 with --quick)"
bench_option --zipf-exponent S zipf_exponent 1.0 1.0 decimal "exponent of the Zipf law (default 1.0)"
bench_option --zipf-limit-mb N zipf_limit_mb 256 24 count \
  "cache size limit of every server in the zipf scenario, MiB" "(default 256; 24 with --quick)"
bench_option --zipf-secs N zipf_secs 20 4 count "seconds of the measured zipf run (default 20; 4 with --quick)"
bench_option --zipf-warmup-secs N zipf_warmup_secs zipf_secs zipf_secs count \
  "seconds of the zipf warm-up before it (default: --zipf-secs)"
bench_option --zipf-interval N zipf_interval 1 1 count \
  "gravlin's eviction_interval_secs in the zipf scenario (default 1)"

zipf_sizes=$RUN/zipf.tsv

# The tiles, rank by rank: the first of the shuffled list, so that popularity
# has nothing to do with position in the pyramid.
zipf_prepare() {
  ((zipf_tiles <= total_tiles)) || { echo "run.sh: --zipf-tiles larger than the tile set ($total_tiles)" >&2; exit 2; }
  head -n "$zipf_tiles" "$RUN/shuffled.txt" >"$RUN/zipf.txt"
  sed 's|^|/tiles/zipf/|' "$RUN/zipf.txt" >"$RUN/zipf-paths.txt"
  zipf_set_bytes=$(cd "$tiles_dir/tiles" && xargs -a "$RUN/zipf.txt" stat -L -c %s | awk '{ s += $1 } END { print s }')
  zipf_limit_bytes=$((zipf_limit_mb * 1048576))
  printf 'target\trep\tlimit_bytes\tmax_alloc_bytes\tmax_apparent_bytes\tsamples\tsamples_over_1_1\n' >"$zipf_sizes"
}

# zipf_start T: target T's zipf instance in place of its main one: fresh,
# with an empty cache limited to --zipf-limit-mb, on the target's origin
# server block; layer (nginx: location) zipf.
zipf_start() {
  local dir=$RUN/zipf-$1
  rm -rf "$dir"
  case $1 in
    gravlin)
      start_gravlin "$dir" "$(awk -v m="$zipf_limit_mb" 'BEGIN { printf "%.12g", m / 1024 }')" "$zipf_interval" zipf:http
      ;;
    nginx) start_nginx "$dir" 32 "${zipf_limit_mb}m" zipf:http ;;
    varnish) start_varnish "$dir" "$zipf_limit_mb" zipf ;;
  esac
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

# Replaces target $1's main instance with a fresh zipf instance, runs the
# warm-up and then the measured run (the same seeds for every target) while
# the cache's size is sampled every second, and puts the main instance back
# unless zipf is the only scenario.
zipf_phase() {
  local name=$1 rep=$2 samples=$RUN/zipf-sizes-$1-$2.txt sampler
  stop_tree "${pid[$name]}"
  zipf_start "$name"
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
  measure "$name" zipf "$rep" 0.5 "$zipf_secs" zipf.lua "$RUN/zipf-paths.txt" "$zipf_tiles" "$zipf_exponent" "$((SEED + 1))"
  stop_tree "$sampler"
  if [[ -n $bench_line ]]; then
    head -n 100 "$RUN/zipf.txt" >"$RUN/zipf-sample.txt"
    check_bodies "$name" "$RUN/zipf-sample.txt" "zipf tiles read back (rep $rep)" zipf
  fi
  awk -v t="$name" -v rep="$rep" -v limit="$zipf_limit_bytes" '
    { n++; if ($2 > a) a = $2; if ($3 > p) p = $3; if ($2 > 1.1 * limit) over++ }
    END { printf "%s\t%s\t%d\t%d\t%d\t%d\t%d\n", t, rep, limit, a, p, n, over }' "$samples" >>"$zipf_sizes"
  log "$name zipf rep $rep: largest size sample $(tail -n 1 "$zipf_sizes" |
    awk -F'\t' '{ printf "%.0f MiB allocated, %.0f MiB apparent (limit %.0f MiB), %d samples", $4 / 1048576, $5 / 1048576, $3 / 1048576, $6 }')"
  stop_tree "${pid[$name]}"
  [[ ${scenarios[*]} == zipf ]] || start_main "$name"
}

zipf_report() {
  [[ $(wc -l <"$zipf_sizes") -gt 1 ]] || return 0
  cat <<EOF

## zipf: a cache limited to $zipf_limit_mb MiB under Zipf requests over $zipf_tiles tiles

EOF
  awk -F'\t' -v has_nginx="$(has_target nginx)" "$stats_awk"'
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
      k = $1
      alloc[k, $2] = $4 / $3; apparent[k, $2] = $5 / $3
      if ($4 / $3 > alloc_max[k]) alloc_max[k] = $4 / $3
      if ($5 / $3 > apparent_max[k]) apparent_max[k] = $5 / $3
      over[k] += $7; samples[k] += $6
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
      r = ratio_median(rps, "gravlin", "nginx"); q = ratio_median(p99, "gravlin", "nginx")
      m = ratio_median(miss, "gravlin", "nginx"); d = ratio_median(disk, "gravlin", "nginx")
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
}
