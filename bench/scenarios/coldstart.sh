# coldstart: a freshly started cache gets --burst concurrent misses for
# distinct tiles from the HTTPS origin, while one cached tile is asked every
# 20 ms on a connection of its own (bench/burst.py): the time to the last
# answer, and the slowest answer of the tile. Each target's burst tiles are
# its own share of the tiles reserved at the end of the repetition's cold
# share. Varnish has no HTTPS backend and is left out.

bench_option --burst N burst 64 64 count "concurrent misses of the coldstart scenario (default 64)"

coldstart_skip() { https_skip "$1"; }

coldstart=$RUN/coldstart.tsv

coldstart_prepare() {
  reserve_cold_tiles $((burst * ${#https_targets[@]})) coldstart_offset
  printf 'target\trep\tlast_us\tprobe_max_us\tok\trequests\tprobe_requests\tprobe_errors\torigin_tls_conns\tresumed\n' >"$coldstart"
}

# Restarts target $1's main instance, then sends it the burst while
# bench/burst.py asks for the first tile of the hot working set, which the
# hot scenario cached, every 20 ms.
coldstart_phase() {
  local name=$1 rep=$2 first before after line out=$RUN/burst-$1-$2.txt i conns resumed
  for ((i = 0; i < ${#https_targets[@]}; i++)); do [[ ${https_targets[i]} == "$name" ]] && break; done
  first=$(($(cold_share_start "$rep") + cold_slice + coldstart_offset + i * burst))
  sed -n "${first},$((first + burst - 1))p" "$RUN/cold-tls-paths.txt" >"$RUN/burst-paths.txt"
  head -n 1 "$RUN/hot.txt" >"$RUN/probe.txt"
  check_bodies "$name" "$RUN/probe.txt" "coldstart probe tile (rep $rep)"
  stop_tree "${pid[$name]}"
  start_main "$name"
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

coldstart_report() {
  cat <<EOF

## coldstart: $burst concurrent misses on a freshly started cache, HTTPS origin

EOF
  awk -F'\t' -v has_gravlin="$(has_target gravlin)" -v skipped="$(skipped coldstart)" "$stats_awk"'
    NR == 1 { next }
    {
      if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 }
      last[$1, $2] = $3 / 1000; probe[$1, $2] = $4 / 1000
      ok[$1] += $5; asked[$1] += $6; conns[$1] += $9; resumed[$1] += $10
      reps[$1] = ($2 > reps[$1]) ? $2 : reps[$1]
    }
    END {
      print "| server | time to last answer ms | per rep | slowest cached tile ms | per rep | answers 200 | origin TLS conns (resumed) | gravlin/server last answer | gravlin/server slowest cached tile |"
      print "|---|---:|---|---:|---|---:|---|---|---|"
      for (i = 1; i <= n; i++) {
        k = order[i]; rl = "-"; rs = "-"
        if (has_gravlin && k != "gravlin") { rl = ratio_cell(last, "gravlin", k, "-"); rs = ratio_cell(probe, "gravlin", k, "-") }
        printf "| %s | %.0f | %s | %.1f | %s | %d/%d | %d (%d) | %s | %s |\n", k, median(last, k), list(last, k, "%.0f"),
          median(probe, k), list(probe, k, "%.0f"), ok[k], asked[k], conns[k], resumed[k], rl, rs
      }
      skipped_rows(skipped, "coldstart", 0, 7, seen)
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
}
