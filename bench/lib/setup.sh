# What the load benchmark prepares before any server starts: its tools and
# builds, the processors, the tile set and the lists drawn from it, and the
# HTTPS origin's certificate. Sourced by run.sh; each step is a function it
# calls in turn.

# Servers, wrk and the origin may hold many descriptors; take what the hard
# limit allows, up to 65536.
raise_nofile() {
  local hard
  hard=$(ulimit -Hn)
  if [[ $hard == unlimited ]] || ((hard > 65536)); then hard=65536; fi
  ulimit -Sn "$hard"
}

# Installs what is missing, then builds the tile generator and, unless
# --gravlin-binary names one, gravlin (Release) in build-bench/.
install_and_build() {
  local tool t cmake_targets=(tilegen)
  scripts/install-deps.sh --bench
  for tool in nginx varnishd wrk curl sqlite3 taskset ss openssl python3; do
    command -v "$tool" >/dev/null || { echo "run.sh: $tool not found after install" >&2; exit 1; }
  done
  [[ ,$targets_arg, == *,gravlin,* && -z $gravlin_binary ]] && cmake_targets+=(gravlin)
  : "${gravlin_binary:=$BUILD/gravlin}"
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DGRAVLIN_TESTS=OFF -DGRAVLIN_BENCH=ON >/dev/null
  mkdir -p "$OUT"
  for t in "${cmake_targets[@]}"; do
    if ! cmake --build "$BUILD" -j"$jobs" --target "$t" >"$OUT/build-$t.log" 2>&1; then
      tail -n 30 "$OUT/build-$t.log" >&2
      echo "run.sh: building $t failed (log: bench/out/build-$t.log)" >&2
      exit 1
    fi
  done
}

# The server under test gets one processor (server_cpu), wrk and the origin
# another (load_cpu).
place_cpus() {
  local cpus
  mapfile -t cpus < <(taskset -cp $$ | sed 's/.*: //' | tr ',' '\n' |
    awk -F- '{ if (NF == 2) for (i = $1; i <= $2; i++) print i; else print $1 }')
  load_cpu=${cpus[0]}
  server_cpu=${cpus[${#cpus[@]} - 1]}
  if ((${#cpus[@]} < 2)); then
    log "only one processor available: servers and load generator share processor $load_cpu"
  fi
}

# The tile set in tiles_dir, generated once per --max-zoom and --images and
# kept for the next run.
make_tile_set() {
  local stamp
  tiles_dir=$OUT/tiles-z$max_zoom-i$images
  stamp="max_zoom=$max_zoom images=$images seed=$SEED src=$(sha256sum bench/tilegen.cpp | cut -c1-16)"
  if [[ ! -f $tiles_dir/stamp || $(<"$tiles_dir/stamp") != "$stamp" ]]; then
    log "generating tiles: zoom 0..$max_zoom, $images distinct images"
    rm -rf "$tiles_dir"
    "$BUILD/bench/tilegen" --out "$tiles_dir" --max-zoom "$max_zoom" --images "$images" --seed "$SEED" \
      >"$tiles_dir.summary"
    mv "$tiles_dir.summary" "$tiles_dir/summary.txt"
    echo "$stamp" >"$tiles_dir/stamp"
  fi
  tileset_summary=$(<"$tiles_dir/summary.txt")
  log "$tileset_summary"
  mean_tile_bytes=$(($(du -sb --apparent-size "$tiles_dir/images" | cut -f1) / images))
}

# The same shuffled order for every run (shuffled.txt): the hot working set
# first (hot.txt), then the tiles never requested before (cold.txt), as
# paths of layer osm and, for the HTTPS origin, which is behind a layer (an
# nginx location) of its own so that the same tiles are misses there again,
# of layer tls.
plan_tiles() {
  rm -rf "$RUN"
  mkdir -p "$RUN"
  shuf --random-source=<(yes "$SEED") "$tiles_dir/tiles.txt" >"$RUN/shuffled.txt"
  total_tiles=$(wc -l <"$RUN/shuffled.txt")
  ((hot_tiles < total_tiles / 2)) || { echo "run.sh: --hot-tiles too large for the tile set" >&2; exit 2; }
  head -n "$hot_tiles" "$RUN/shuffled.txt" >"$RUN/hot.txt"
  tail -n +"$((hot_tiles + 1))" "$RUN/shuffled.txt" >"$RUN/cold.txt"
  sed 's|^|/tiles/osm/|' "$RUN/hot.txt" >"$RUN/hot-paths.txt"
  sed 's|^|/tiles/osm/|' "$RUN/cold.txt" >"$RUN/cold-paths.txt"
  sed 's|^|/tiles/tls/|' "$RUN/cold.txt" >"$RUN/cold-tls-paths.txt"
}

# The cold list falls into one share per repetition. Each share starts with
# the cold runs' slice (cold_slice tiles, as many as fit) and ends with the
# tiles scenarios reserve for themselves, which the cold runs never reach.
cold_reserved=0

# reserve_cold_tiles N VAR: N tiles of every share; VAR gets their offset
# after the cold slice. Before share_cold_tiles.
reserve_cold_tiles() {
  printf -v "$2" %s "$cold_reserved"
  cold_reserved=$((cold_reserved + $1))
}

# Sets cold_slice once every reservation is made.
share_cold_tiles() {
  cold_slice=$(($(wc -l <"$RUN/cold.txt") / reps - cold_reserved))
  ((cold_slice > 0)) || { echo "run.sh: the tile set is too small for the tiles reserved (--burst)" >&2; exit 2; }
}

# cold_share_start REP: the line of cold.txt where repetition REP's share
# starts.
cold_share_start() { echo $((($1 - 1) * (cold_slice + cold_reserved) + 1)); }

# Self-signed, for DNS localhost and IP 127.0.0.1, in $TLS; the bundle the
# caches trust is the system's roots plus this certificate, so that they parse
# as much as they would to reach a public tile server.
make_certificate() {
  local system_roots=/etc/ssl/certs/ca-certificates.crt
  mkdir -p "$TLS"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
    -keyout "$TLS/origin.key" -out "$TLS/origin.pem" 2>"$TLS/openssl.log" ||
    { cat "$TLS/openssl.log" >&2; echo "run.sh: making the origin's certificate failed" >&2; exit 1; }
  [[ -r $system_roots ]] || { echo "run.sh: $system_roots not readable (ca-certificates)" >&2; exit 1; }
  cat "$system_roots" "$TLS/origin.pem" >"$TLS/bundle.pem"
  log "origin certificate made; trust bundle of $(grep -c 'BEGIN CERTIFICATE' "$TLS/bundle.pem") certificates"
}
