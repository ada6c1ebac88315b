# expired: the hot working set stored, then aged past its time to live, then
# requested again uniformly at random (wrk, bench/hot.lua) while the origin
# stays up; the origin answers conditional requests (ETag, Last-Modified).
# Each run starts a fresh instance of the target on a layer of its own
# (aged), stores the set through it, ages it, and measures one run.
#
# How the set is aged:
# - gravlin: the instance is stopped, every row of the layer's meta.db gets
#   fetched_at moved back by the time to live plus a day (sqlite3), and the
#   instance is started again on the same cache.
# - nginx proxy_cache: the location keeps a 200 fresh for only
#   --expired-secs + 3 s (proxy_cache_valid), enough for a measured run after
#   one refresh; after the set is stored, a last tile is stored and asked
#   until nginx no longer answers it as a HIT (bounded), so every tile stored
#   before it has expired too.
# Before the run, a few tiles stored and aged with the set (not in it) must
# be answered as expired: STALE from gravlin with the keys below, EXPIRED
# without them, STALE or UPDATING from nginx; otherwise the run is refused.
#
# Targets: gravlin with conditional_refresh, refresh_in_background,
# background_refresh_limit = 16 and client_validators on (as the committed
# config.toml); the same gravlin without them, recorded as gravlin-plain;
# nginx with proxy_cache_revalidate, proxy_cache_background_update and
# proxy_cache_use_stale updating. Both caches send their cache status header.
# Varnish is left out (not set up for conditional backend fetches).
#
# Checks: every answer 200 with the tile's bytes after the run; some tiles
# refreshed in the run; with the keys (and for nginx) at least 90% of the
# origin's answers to the refreshes 304; without them, none (no conditional
# request); gravlin with the keys refreshes no tile twice.

bench_option --expired-secs N expired_secs 10 3 count "seconds per expired run (default 10; 3 with --quick);" \
  "Varnish is left out of the expired scenario"

expired_stats=$RUN/expired.tsv
expired_probes=8

expired_skip() { [[ $1 != varnish ]] || echo "not set up for conditional refresh"; }

expired_prepare() {
  sed 's|^|/tiles/aged/|' "$RUN/hot.txt" >"$RUN/aged-paths.txt"
  # Stored and aged with the set but never asked by wrk; the last one is
  # stored last.
  tail -n "$expired_probes" "$RUN/shuffled.txt" >"$RUN/aged-probes.txt"
  expired_mean_bytes=$(cd "$tiles_dir/tiles" && xargs -a "$RUN/hot.txt" stat -L -c %s |
    awk '{ s += $1 } END { printf "%.0f", s / NR }')
  printf 'target\trep\trefreshes\tstatus_200\tstatus_304\tbytes_sent\tbody_bytes\tdistinct_tiles\n' >"$expired_stats"
}

# expired_start T VARIANT: a fresh instance of T on layer aged, in place of
# its main one. VARIANT: keys or plain (gravlin only).
expired_start() {
  local name=$1 variant=$2 dir=$RUN/expired-$1-$2
  rm -rf "$dir"
  case $name in
    gravlin)
      local keys='cache_status_header = true'
      [[ $variant == plain ]] || keys+=$'\nconditional_refresh = true\nrefresh_in_background = true'$'\nbackground_refresh_limit = 16\nclient_validators = true'
      gravlin_keys=$keys start_gravlin "$dir" 10 300 aged:http
      ;;
    nginx)
      nginx_valid="$((expired_secs + 3))s" nginx_location_extra='      proxy_cache_revalidate on;
      proxy_cache_background_update on;
      add_header X-Cache-Status $upstream_cache_status;' start_nginx "$dir" 16 10g aged:http
      ;;
  esac
}

# cache_status T PATH: target T's cache status header for PATH (empty when
# none).
cache_status() {
  curl -s --noproxy '*' --max-time 10 -o /dev/null -w '%header{x-cache-status}' \
    "http://127.0.0.1:${port[$1]}/tiles/aged/$2" || true
}

# expired_age T VARIANT: ages what the instance stored; returns 1 (after
# failing the run) when it could not.
expired_age() {
  local name=$1 variant=$2 dir=$RUN/expired-$1-$2 ttl_days changed status deadline
  local canary
  canary=$(tail -n 1 "$RUN/aged-probes.txt")
  case $name in
    gravlin)
      ttl_days=$(sed -n 's/^tile_ttl_days = \([0-9]*\)$/\1/p' "$dir/config.toml")
      stop_tree "${pid[gravlin]}"
      changed=$(sqlite3 "$dir/cache/aged/meta.db" \
        "UPDATE tiles SET fetched_at = fetched_at - $(((ttl_days + 1) * 86400)); SELECT changes();")
      start_target gravlin "$dir" "$dir/gravlin.log" "$dir/gravlin.log" "$gravlin_binary" -c "$dir/config.toml"
      ((changed == hot_tiles + expired_probes)) || {
        fail "gravlin-$variant expired: aged $changed rows, stored $((hot_tiles + expired_probes))"
        return 1
      }
      ;;
    nginx)
      # Asked until it is no longer fresh, for at most its validity and 10 s.
      deadline=$((SECONDS + expired_secs + 13))
      while status=$(cache_status nginx "$canary"); [[ $status == HIT ]] && ((SECONDS < deadline)); do
        sleep 0.1
      done
      [[ $status == STALE || $status == UPDATING ]] || {
        fail "nginx expired: the last tile stored still answered ${status:-no status} after $((expired_secs + 13)) s"
        return 1
      }
      ;;
  esac
}

# expired_check_aged T LABEL VARIANT STORED: every probe tile (the canary
# aside) is answered as expired; then waits (bounded) until the refreshes the
# probes (and nginx's canary) started have reached the origin, whose log had
# STORED lines once the set was stored, so that they stay out of the measured
# run.
expired_check_aged() {
  local name=$1 label=$2 variant=$3 stored=$4 want=STALE f status bad=0 deadline expect
  [[ $variant != plain ]] || want=EXPIRED
  expect=$((stored + expired_probes - 1))
  [[ $name != nginx ]] || expect=$((expect + 1))
  while read -r f; do
    status=$(cache_status "$name" "$f")
    [[ $status == "$want" || ($name == nginx && $status == UPDATING) ]] || {
      bad=$((bad + 1))
      log "$label expired: $f answered ${status:-no status}, not $want"
    }
  done < <(head -n "$((expired_probes - 1))" "$RUN/aged-probes.txt")
  ((bad == 0)) || { fail "$label expired: $bad tiles of the set not answered as expired: not aged, run refused"; return 1; }
  deadline=$((SECONDS + 10))
  while (($(origin_lines "$name") < expect && SECONDS < deadline)); do sleep 0.05; done
}

# expired_run T VARIANT REP: one instance of T, stored, aged, measured.
expired_run() {
  local name=$1 variant=$2 rep=$3 label=$1 dir stored before stats
  [[ $variant != plain ]] || label=$1-plain
  dir=$RUN/expired-$name-$variant
  stop_tree "${pid[$name]}"
  expired_start "$name" "$variant"
  cat "$RUN/hot.txt" "$RUN/aged-probes.txt" >"$RUN/aged-stored.txt"
  check_bodies "$name" "$RUN/aged-stored.txt" "expired: set stored (rep $rep)" aged
  stored=$(origin_lines "$name")
  if expired_age "$name" "$variant" && expired_check_aged "$name" "$label" "$variant" "$stored"; then
    before=$(origin_lines "$name")
    measure "$name:$label" expired "$rep" 0.5 "$expired_secs" hot.lua "$RUN/aged-paths.txt" "$((SEED + rep))"
    stats=$(awk -v first="$((before + 1))" -v last="$((before + origin_added))" '
      NR > last { exit }
      NR >= first { n++; s[$2]++; bytes += $6; body += $7; if (!($1 in seen)) { seen[$1] = 1; d++ } }
      END { printf "%d\t%d\t%d\t%d\t%d\t%d", n, s[200], s[304], bytes, body, d }' "$RUN/origin/access-$name.log")
    printf '%s\t%s\t%s\n' "$label" "$rep" "$stats" >>"$expired_stats"
    expired_check "$label" "$variant" "$rep" "$stats"
    check_bodies "$name" "$RUN/hot.txt" "expired: set read back (rep $rep)" aged
  fi
  stop_tree "${pid[$name]}"
  ((keep_caches)) || rm -rf "$dir/cache"
  [[ ${scenarios[*]} == expired ]] || start_main "$name"
}

# expired_check LABEL VARIANT REP STATS: the origin's side of one run.
expired_check() {
  local label=$1 variant=$2 rep=$3 n ok200 ok304 bytes body distinct
  read -r n ok200 ok304 bytes body distinct <<<"$4"
  log "$label expired rep $rep: $n refreshes reached the origin ($ok304 answered 304, $ok200 200), $((n ? bytes / n : 0)) bytes each"
  ((n > 0)) || { fail "$label expired rep $rep: no tile was refreshed"; return; }
  if [[ $variant == plain ]]; then
    ((ok304 == 0)) || fail "$label expired rep $rep: $ok304 refreshes answered 304 without conditional_refresh"
  else
    ((ok304 * 10 >= n * 9)) || fail "$label expired rep $rep: only $ok304 of $n refreshes answered 304"
  fi
  [[ $label != gravlin ]] || ((distinct == n)) ||
    fail "$label expired rep $rep: $((n - distinct)) refreshes of tiles already refreshed"
}

expired_phase() {
  local name=$1 rep=$2 v
  case $name in
    gravlin)
      # Alternated so that neither variant always runs first.
      if ((rep % 2)); then v=(keys plain); else v=(plain keys); fi
      expired_run gravlin "${v[0]}" "$rep"
      expired_run gravlin "${v[1]}" "$rep"
      ;;
    *) expired_run "$name" keys "$rep" ;;
  esac
}

expired_report() {
  [[ $(wc -l <"$expired_stats") -gt 1 ]] || return 0
  cat <<EOF

## expired: the hot set of $hot_tiles tiles again once it has expired, origin up

EOF
  awk -F'\t' -v mean="$expired_mean_bytes" "$stats_awk"'
    FNR == 1 { next }
    FILENAME == ARGV[1] && ($2 == "expired" || ($2 == "hot" && $1 == "gravlin")) {
      k = ($2 == "hot") ? "hot gravlin" : $1
      if ($3 > reps[k]) reps[k] = $3
      rps[k, $3] = $4; p50[k, $3] = $5 / 1000; p99[k, $3] = $6 / 1000
      if ($2 == "expired" && !(k in seen)) { seen[k] = 1; order[++n] = k }
      next
    }
    FILENAME == ARGV[2] {
      k = $1
      refreshes[k, $2] = $3; n304[k] += $5; all[k] += $3; bytes[k] += $6; body[k] += $7
    }
    function verdict(ok) { return ok ? "met" : "NOT met" }
    function share(k) { return all[k] ? bytes[k] / all[k] / mean * 100 : 0 }
    END {
      print "| server | req/s | p50 ms | p99 ms | refreshes per run | per rep | answered 304 | origin bytes per refresh | body bytes per refresh | per refresh / mean tile |"
      print "|---|---:|---:|---:|---:|---|---:|---:|---:|---:|"
      for (i = 1; i <= n; i++) {
        k = order[i]
        printf "| %s | %.0f | %.2f | %.2f | %.0f | %s | %.1f %% | %.0f | %.0f | %.2f %% |\n", k, median(rps, k),
          median(p50, k), median(p99, k), median(refreshes, k), list(refreshes, k, "%d"),
          all[k] ? n304[k] * 100 / all[k] : 0, all[k] ? bytes[k] / all[k] : 0, all[k] ? body[k] / all[k] : 0, share(k)
      }
      if (!("gravlin" in seen)) exit
      print ""
      print "Targets for gravlin with the keys (medians of the per-repetition ratios):"
      print ""
      if ("nginx" in seen) {
        r = ratio_median(rps, "gravlin", "nginx")
        printf "- req/s ≥ 1.0× nginx proxy_cache: %.2f×, %s\n", r, verdict(r >= 1.0)
      }
      if (("hot gravlin", 1) in p99) {
        q = ratio_median(p99, "gravlin", "hot gravlin")
        printf "- p99 ≤ 1.2× its own hot p99: %.2f×, %s\n", q, verdict(q >= 0 && q <= 1.2)
      }
      printf "- origin bytes per refresh ≤ 2 %% of the mean tile: %.2f %%, %s\n", share("gravlin"),
        verdict(all["gravlin"] > 0 && share("gravlin") <= 2)
    }' "$results" "$expired_stats"
  cat <<EOF

Each run stores the $hot_tiles tiles of the hot set in a fresh instance of the
server, ages them (gravlin: fetched_at moved back past the time to live in
meta.db while the server is stopped; nginx: a 200 kept fresh for only
$((expired_secs + 3)) s, waited out), then runs wrk for ${expired_secs} s, each
request a tile of the set drawn at random; gravlin-plain is gravlin without
conditional_refresh, refresh_in_background and client_validators, refreshing
each expired tile before it answers. A refresh is an origin request during the
run; origin bytes count what the origin sent for it, head and body
(\$bytes_sent), body bytes the body alone; the mean tile of the set is
$expired_mean_bytes bytes.
EOF
}
