# The load benchmark's report, bench/out/results.md: a header, the table of
# every run recorded in results.tsv and the ratios of gravlin's figures to
# each peer's, what they mean, then each scenario's own section (its
# NAME_report) in the order the scenarios ran. Sourced by run.sh.

# The figures' functions, for the awk programs of the report's tables.
stats_awk=$(<"$ROOT/bench/lib/stats.awk")

# has_target T: whether the run measured target T (0 or 1).
has_target() { [[ ,$targets_arg, == *,$1,* ]] && echo 1 || echo 0; }

# skip_reason SCENARIO T: why SCENARIO leaves target T out (its NAME_skip);
# nothing when it measures T.
skip_reason() { if declare -F "$1_skip" >/dev/null; then "$1_skip" "$2"; fi; }

# skipped SCENARIO...: "scenario|target|reason;" for each target a scenario
# leaves out, for the awk function skipped_rows.
skipped() {
  local s t reason
  for s; do
    for t in "${targets[@]}"; do
      reason=$(skip_reason "$s" "$t")
      [[ -z $reason ]] || printf '%s|%s|%s;' "$s" "$t" "$reason"
    done
  done
}

report_main_tables() {
  local peers=() t
  for t in "${targets[@]}"; do [[ $t == gravlin ]] || peers+=("$t"); done
  awk -F'\t' -v has_gravlin="$(has_target gravlin)" -v skipped="$(skipped "${scenarios[@]}")" \
    -v peer_list="$(IFS=,; echo "${peers[*]}")" "$stats_awk"'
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
    function ratio_row(scen, label, a,    j, row, any, cell) {
      row = "| " scen " | " label " |"; any = 0
      for (j = 1; j <= npeers; j++) {
        cell = ratio_cell(a, scen SUBSEP "gravlin", scen SUBSEP peers[j], "n/a")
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
        rr = "-"; rp = "-"
        if (has_gravlin && srv != "gravlin") {
          rr = ratio_cell(rps, scen SUBSEP "gravlin", k, "n/a"); rp = ratio_cell(p99, scen SUBSEP "gravlin", k, "n/a")
        }
        printf "| %s | %s | %.0f | %s | %.2f | %.2f | %.1f | %s | %s | %s | %s | %s | %s |\n", scen, srv,
          median(rps, k), list(rps, k, "%s"), median(p50, k) / 1000, median(p99, k) / 1000, rss[k] / 1024,
          median_fmt(cpu, k, "%.1f"), median_fmt(disk, k, "%.0f"), median_fmt(conns, k, "%.0f"),
          median_fmt(conns_k, k, "%.1f"), rr, rp
      }
      skipped_rows(skipped, "", 1, 10, scen_seen)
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
}

report() {
  local s
  cat <<EOF
# gravlin load benchmark

$(date -u +%Y-%m-%dT%H:%M:%SZ) on $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), $(nproc) processors;
each server pinned to processor $server_cpu, wrk (1 thread, $connections connections) and the origin
nginx to processor $load_cpu. $reps repetition(s); hot runs ${hot_secs} s over $hot_tiles cached tiles,
cold runs ${cold_secs} s over tiles never requested before.
Tile set: $tileset_summary.

EOF
  report_main_tables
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
  for s in "${scenarios[@]}"; do
    if declare -F "${s}_report" >/dev/null; then "${s}_report"; fi
  done
  if ((rss_reset_failed)); then
    echo
    echo "This kernel refused to reset VmHWM: peak RSS counts from each server's start."
  fi
  if ((io_unreadable)); then
    echo
    echo "/proc/PID/io of a server process could not be read: its bytes written count as 0."
  fi
}
