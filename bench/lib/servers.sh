# The load benchmark's servers: one origin nginx and, in front of it, the
# caches under test, each on its own port on 127.0.0.1, each started here and
# stopped by its pid. Sourced by run.sh.
#
# port[T] and pid[T] are target T's running instance (origin: pid[origin]);
# origin_port[T] and origin_tls_port[T] the origin's plain and HTTPS server
# blocks for T.

declare -A port pid origin_port origin_tls_port
started_pids=()

# A free port that no server of this run has been given yet.
free_port() { pick_port "${port[@]}" "${origin_port[@]}" "${origin_tls_port[@]}"; }

# https_skip T: why target T cannot take part in an HTTPS scenario; nothing
# when it can.
https_skip() { [[ $1 != varnish ]] || echo "no HTTPS backend"; }

# Stops a server by its pid, then any of its child processes that outlived it
# (a Varnish cache child, nginx workers), each by its own pid.
stop_tree() {
  local p=$1 c children
  kill -0 "$p" 2>/dev/null || return 0
  children=$(ps -o pid= --ppid "$p" | tr -d ' ' || true)
  kill -TERM "$p" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$p" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
  for c in $children; do
    for _ in $(seq 50); do
      kill -0 "$c" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$c" 2>/dev/null || true
  done
}

# At exit: everything started, last first, and the caches unless
# --keep-caches.
cleanup() {
  # Stop everything even if one step fails; the exit status stays the run's.
  set +e
  local i
  for ((i = ${#started_pids[@]} - 1; i >= 0; i--)); do stop_tree "${started_pids[i]}"; done
  if ((!keep_caches)) && [[ -d $RUN ]]; then
    rm -rf "$RUN/gravlin/cache" "$RUN/nginx/cache" "$RUN/check"
  fi
}

# wait_server NAME PORT LOG: until 127.0.0.1:PORT accepts (15 s); ends the
# script, with the end of LOG, when server NAME exits first or time is up.
wait_server() {
  local name=$1 p=$2 logfile=$3
  for _ in $(seq 150); do
    if ! kill -0 "${pid[$name]}" 2>/dev/null; then
      echo "run.sh: $name exited during start-up; its log ($logfile):" >&2
      tail -n 20 "$logfile" >&2
      exit 1
    fi
    port_in_use "$p" && return 0
    sleep 0.1
  done
  echo "run.sh: $name did not listen on 127.0.0.1:$p within 15 s" >&2
  exit 1
}

# launch NAME CPU DIR LOG COMMAND...: runs COMMAND in DIR on processor CPU
# as server NAME, its output appended to LOG, to be stopped at exit.
launch() {
  local name=$1 cpu=$2 dir=$3 logfile=$4
  shift 4
  (cd "$dir" && exec taskset -c "$cpu" "$@") >>"$logfile" 2>&1 &
  pid[$name]=$!
  started_pids+=("${pid[$name]}")
}

# start_target T DIR LOG WAITLOG COMMAND...: target T on the server
# processor; returns once it listens on port[T] (WAITLOG: what to show if it
# does not).
start_target() {
  local name=$1 dir=$2 logfile=$3 waitlog=$4
  shift 4
  launch "$name" "$server_cpu" "$dir" "$logfile" "$@"
  wait_server "$name" "${port[$name]}" "$waitlog"
}

# nginx runs as root only when the script does; its workers then need the
# user directive to keep writing to the cache below bench/out.
nginx_user=""
if (($(id -u) == 0)); then nginx_user="user root;"; fi

nginx_common() {
  local dir=$1
  cat <<CONF
$nginx_user
worker_processes 1;
error_log $dir/error.log warn;
pid $dir/nginx.pid;
events { worker_connections 4096; }
CONF
}
nginx_http_common() {
  local dir=$1
  cat <<CONF
  types { image/png png; }
  default_type application/octet-stream;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 60s;
  keepalive_requests 1000000;
CONF
}

# One origin nginx with one server block per target, each on its own port
# with its own access log, so that every origin request is counted against
# the target that made it, even one still in flight from an earlier run.
# Each log line also carries the request's number on its connection, so a 1
# marks a connection the target opened, and, from the sixth field on, the
# bytes sent (head and body) and the body's bytes: a 304 sends a head only.
start_origin() {
  local dir=$RUN/origin t
  mkdir -p "$dir/tmp"
  for t in "${targets[@]}"; do origin_port[$t]=$(free_port); done
  for t in "${https_targets[@]}"; do origin_tls_port[$t]=$(free_port); done
  {
    nginx_common "$dir"
    echo "http {"
    nginx_http_common "$dir"
    echo "  log_format origin '\$request_uri \$status \$connection \$connection_requests - \$bytes_sent \$body_bytes_sent';"
    # The same fields, the fifth "r" when the TLS handshake resumed a session.
    echo "  log_format origin_tls '\$request_uri \$status \$connection \$connection_requests \$ssl_session_reused \$bytes_sent \$body_bytes_sent';"
    for t in "${https_targets[@]}"; do
      cat <<CONF
  server {
    listen 127.0.0.1:${origin_tls_port[$t]} ssl;
    ssl_certificate $TLS/origin.pem;
    ssl_certificate_key $TLS/origin.key;
    access_log $dir/access-$t.log origin_tls;
    root $tiles_dir/tiles;
    location / { }
  }
CONF
    done
    for t in "${targets[@]}"; do
      cat <<CONF
  server {
    listen 127.0.0.1:${origin_port[$t]};
    access_log $dir/access-$t.log origin;
    root $tiles_dir/tiles;
    location / { }
  }
CONF
    done
    echo "}"
  } >"$dir/nginx.conf"
  launch origin "$load_cpu" "$dir" "$dir/stdout.log" nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;'
  for t in "${targets[@]}"; do
    wait_server origin "${origin_port[$t]}" "$dir/error.log"
    touch "$dir/access-$t.log"
  done
  for t in "${https_targets[@]}"; do wait_server origin "${origin_tls_port[$t]}" "$dir/error.log"; done
}

# origin_addr T SCHEME: the address of the origin's server block for target
# T over SCHEME (http or https).
origin_addr() {
  if [[ $2 == https ]]; then
    echo "127.0.0.1:${origin_tls_port[$1]}"
  else
    echo "127.0.0.1:${origin_port[$1]}"
  fi
}

# The caches. Each start function takes the instance's directory, its size
# figures, then its layers as LAYER:SCHEME: requests for /tiles/LAYER/z/x/y.png
# are answered from the target's origin block over SCHEME.

# start_gravlin DIR MAX_GB EVICTION_SECS LAYER:SCHEME...: gravlin_keys, when
# set, holds more top-level keys (TOML lines) for the configuration.
start_gravlin() {
  local dir=$1 max_gb=$2 interval=$3 layer env=()
  shift 3
  mkdir -p "$dir/cache"
  port[gravlin]=$(free_port)
  {
    cat <<CONF
bind_addr = "127.0.0.1:${port[gravlin]}"
cache_dir = "$dir/cache"
max_cache_size_gb = $max_gb
tile_ttl_days = 30
user_agent = "gravlin-bench/1 (load benchmark on loopback)"
eviction_interval_secs = $interval
${gravlin_keys:-}
CONF
    for layer; do
      printf '\n[layers.%s]\nupstream_url = "%s/{z}/{x}/{y}.png"\n' "${layer%%:*}" "${layer#*:}://$(origin_addr gravlin "${layer#*:}")"
    done
    cat <<CONF

[seed]
min_zoom = 0
max_zoom = 12
min_lat = 47.0
max_lat = 55.0
min_lon = 5.0
max_lon = 15.0
parallelism = 2
delay_ms = 100
CONF
  } >"$dir/config.toml"
  # The trust store, for the layers from the HTTPS origin.
  [[ " $* " != *:https\ * ]] || env=("SSL_CERT_FILE=$TLS/bundle.pem")
  start_target gravlin "$dir" "$dir/gravlin.log" "$dir/gravlin.log" env "${env[@]}" "$gravlin_binary" -c "$dir/config.toml"
}

# start_nginx DIR KEYS_MB MAX_SIZE LAYER:SCHEME...: proxy_cache in DIR/cache
# with a keys zone of KEYS_MB MiB and max_size MAX_SIZE, key $uri. A 200 stays
# fresh for nginx_valid when set (default 30d); nginx_location_extra, when
# set, holds more directives for each layer's location.
start_nginx() {
  local dir=$1 keys_mb=$2 max_size=$3 layer scheme
  shift 3
  mkdir -p "$dir/tmp" "$dir/cache"
  port[nginx]=$(free_port)
  {
    nginx_common "$dir"
    echo "http {"
    nginx_http_common "$dir"
    echo "  access_log off;"
    echo "  proxy_cache_path $dir/cache levels=1:2 keys_zone=tiles:${keys_mb}m max_size=$max_size inactive=30d use_temp_path=off;"
    for scheme in http https; do
      [[ " $* " == *:$scheme\ * ]] || continue
      printf '  upstream origin_%s {\n    server %s;\n    keepalive 64;\n  }\n' "$scheme" "$(origin_addr nginx "$scheme")"
    done
    echo "  server {"
    echo "    listen 127.0.0.1:${port[nginx]};"
    for layer; do
      scheme=${layer#*:}
      echo "    location /tiles/${layer%%:*}/ {"
      echo "      proxy_pass $scheme://origin_$scheme/;"
      echo "      proxy_http_version 1.1;"
      echo "      proxy_set_header Connection \"\";"
      if [[ $scheme == https ]]; then
        echo "      proxy_ssl_verify on;"
        echo "      proxy_ssl_trusted_certificate $TLS/bundle.pem;"
        echo "      proxy_ssl_name localhost;"
      fi
      [[ -z ${nginx_location_extra:-} ]] || echo "$nginx_location_extra"
      echo "      proxy_cache_valid 200 ${nginx_valid:-30d};"
      cat <<'CONF'
      proxy_cache tiles;
      proxy_cache_key $uri;
      proxy_cache_valid 404 1m;
      proxy_cache_lock on;
      proxy_cache_use_stale error timeout updating http_500 http_502 http_503 http_504;
      proxy_ignore_headers Cache-Control Expires Set-Cookie;
    }
CONF
    done
    echo "  }"
    echo "}"
  } >"$dir/nginx.conf"
  start_target nginx "$dir" "$dir/stdout.log" "$dir/error.log" nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;'
}

# start_varnish DIR MALLOC_MB LAYER: malloc storage of MALLOC_MB MiB, its
# working directory in DIR/work; plain HTTP only.
start_varnish() {
  local dir=$1 malloc_mb=$2 layer=$3
  mkdir -p "$dir/work"
  port[varnish]=$(free_port)
  cat >"$dir/tiles.vcl" <<CONF
vcl 4.1;
backend origin {
  .host = "127.0.0.1";
  .port = "${origin_port[varnish]}";
}
sub vcl_backend_fetch {
  set bereq.url = regsub(bereq.url, "^/tiles/$layer/", "/");
}
sub vcl_backend_response {
  if (beresp.status == 200) {
    set beresp.ttl = 30d;
    set beresp.grace = 1d;
  }
}
CONF
  start_target varnish "$dir" "$dir/varnishd.log" "$dir/varnishd.log" varnishd -F -j none -n "$dir/work" \
    -f "$dir/tiles.vcl" -a "127.0.0.1:${port[varnish]}" -T "127.0.0.1:0" -s "malloc,${malloc_mb}m"
}

# start_main T: target T's main instance, the one every scenario measures
# unless it starts its own: layers osm (plain HTTP) and tls (HTTPS), room
# for every tile a run can insert, and its cache kept across restarts.
start_main() {
  local need_mb avail_mb
  case $1 in
    gravlin) start_gravlin "$RUN/gravlin" 10 300 osm:http tls:https ;;
    nginx) start_nginx "$RUN/nginx" 64 10g osm:http tls:https ;;
    varnish)
      # Storage for every tile a run can insert, so that Varnish, like the
      # disk caches, never evicts; malloc storage takes memory only as it
      # fills.
      need_mb=$(((hot_tiles + reps * cold_slice) * mean_tile_bytes * 3 / 2 / 1048576 + 64))
      avail_mb=$(($(awk '/MemAvailable/ { print $2 }' /proc/meminfo) / 1024 / 2))
      varnish_mb=$((need_mb < avail_mb ? need_mb : avail_mb))
      start_varnish "$RUN/varnish" "$varnish_mb" osm
      ;;
  esac
}

# Fails the run unless every server started so far listens, and only on
# loopback addresses.
check_loopback() {
  local name p own
  for name in origin "${targets[@]}"; do
    own=("${pid[$name]}")
    mapfile -t -O 1 own < <(ps -o pid= --ppid "${pid[$name]}" | tr -d ' ')
    for p in "${own[@]}"; do
      ss -Hltnp | awk -v name="$name" -v p="pid=$p," 'index($0, p) { print name, $4 }'
    done
  done >"$RUN/listeners.txt"
  for name in origin "${targets[@]}"; do
    grep -q "^$name " "$RUN/listeners.txt" || fail "no listening socket found for $name"
  done
  if grep -Ev ' (127\.0\.0\.1|\[::1\]):[0-9]+$' "$RUN/listeners.txt" >"$RUN/listen-check.txt"; then
    fail "listening on non-loopback addresses: $(tr '\n' ';' <"$RUN/listen-check.txt")"
  fi
}
