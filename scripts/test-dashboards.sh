#!/usr/bin/env bash
# Checks the Grafana dashboard and the Prometheus alerting rules that the
# package ships (deploy/grafana/, deploy/prometheus/), in a few seconds once
# gravlin is built:
#   1. promtool check rules on the rules, and promtool test rules with
#      tests/monitoring/alerts_test.yml: series that fire each alert and
#      series that must not;
#   2. the dashboard's structure (scripts/check-monitoring.py dashboard), and
#      its queries as recording rules through promtool check rules and
#      promtool test rules with tests/monitoring/dashboard_test.yml: the value
#      each panel computes from known series;
#   3. a real gravlin on 127.0.0.1 (metrics_bind_addr, source_down_secs and a
#      1-second eviction interval set) before scripts/tile-origin.py: after a
#      miss, a hit and an eviction pass, its /metrics page must pass
#      promtool check metrics and carry every metric, label and label value
#      the dashboard and the rules use; and the same check must fail on a
#      copy of the rules with one metric misspelt and a copy of the dashboard
#      with one label value misspelt.
# Exit status: 0 when every check passed, 1 when one failed, 2 on bad usage.
set -euo pipefail

usage() {
  cat <<'USAGE'
Usage: scripts/test-dashboards.sh [options]
  --gravlin DIR     build directory holding gravlin (default: build
                    build-release)
  -h, --help        this text
USAGE
}

cd "$(dirname "$0")/.."
source scripts/lib.sh
bindir=""
while (($#)); do
  case "$1" in
    --gravlin) bindir=${2:?}; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "test-dashboards.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done

log_tag=dashboards
plain_loopback_env
readonly DASHBOARD=deploy/grafana/gravlin-dashboard.json
readonly RULES=deploy/prometheus/gravlin-alerts.yml

scripts/install-deps.sh --monitoring
for tool in promtool python3 curl; do
  command -v "$tool" >/dev/null || { echo "test-dashboards.sh: $tool not found after install" >&2; exit 1; }
done
# The checks read YAML with PyYAML: Debian's python3-yaml serves Debian's
# Python, which another python3 first on the PATH may not see.
python=python3
if ! python3 -c 'import yaml' 2>/dev/null; then
  python=/usr/bin/python3
  "$python" -c 'import yaml' || { echo "test-dashboards.sh: no Python with PyYAML" >&2; exit 1; }
fi
if [[ -z $bindir ]]; then
  cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DGRAVLIN_TESTS=OFF >/dev/null
  cmake --build build-release -j"$(nproc)" --target gravlin >/dev/null
  bindir=build-release
fi
gravlin=$(realpath "$bindir/gravlin")
[[ -x $gravlin ]] || { echo "test-dashboards.sh: no gravlin in $bindir" >&2; exit 1; }

RUN=$(mktemp -d /tmp/gravlin-dashboards.XXXXXX)
readonly RUN
started_pids=()
cleanup() {
  set +e
  for ((i = ${#started_pids[@]} - 1; i >= 0; i--)); do
    stop_pid "${started_pids[i]}"
  done
  rm -rf "$RUN"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- the rules and the dashboard on their own --------------------------------------

log "promtool check rules $RULES"
promtool check rules "$RULES" || fail "promtool check rules $RULES"
log "promtool test rules tests/monitoring/alerts_test.yml"
promtool test rules tests/monitoring/alerts_test.yml || fail "the alerts' unit tests"

log "the dashboard's structure"
"$python" scripts/check-monitoring.py dashboard "$DASHBOARD" || fail "the dashboard's structure"
log "the dashboard's queries as recording rules"
if "$python" scripts/check-monitoring.py dashboard-rules "$DASHBOARD" "$RUN/dashboard-rules.yml"; then
  cp tests/monitoring/dashboard_test.yml "$RUN/"
  promtool check rules "$RUN/dashboard-rules.yml" || fail "the dashboard's queries do not parse"
  promtool test rules "$RUN/dashboard_test.yml" || fail "the dashboard's queries compute other values"
else
  fail "the dashboard's queries could not be written as rules"
fi

# --- a real page --------------------------------------------------------------------

start_origin origin
origin=$ORIGIN

port=$(pick_port)
metrics_port=$(pick_port "$port")
cat >"$RUN/config.toml" <<EOF
bind_addr = "127.0.0.1:$port"
cache_dir = "$RUN/cache"
max_cache_size_gb = 1
tile_ttl_days = 30
user_agent = "gravlin-test-dashboards"
eviction_interval_secs = 1
metrics_bind_addr = "127.0.0.1:$metrics_port"
source_down_secs = 30

[layers.osm]
upstream_url = "$origin/{z}/{x}/{y}.png"
fallback_upstream_url = "$origin/{z}/{x}/{y}.png"

[seed]
min_zoom = 0
max_zoom = 0
min_lat = 0.0
max_lat = 0.0
min_lon = 0.0
max_lon = 0.0
parallelism = 1
delay_ms = 0
EOF
"$gravlin" --config "$RUN/config.toml" >"$RUN/gravlin.log" 2>&1 &
started_pids+=($!)
gravlin_pid=${started_pids[1]}
wait_http gravlin "$gravlin_pid" "http://127.0.0.1:$port/health" "$RUN/gravlin.log"
metrics=http://127.0.0.1:$metrics_port/metrics

# sample NAME LABELS: the value of the sample NAME{LABELS} on the saved page.
sample() { awk -v s="$1{$2}" '$1 == s { print $2 }' "$RUN/metrics.txt"; }
tile=http://127.0.0.1:$port/tiles/osm/3/4/2.png
log "a miss, then a hit once the tile is stored, then an eviction pass"
curl -sf -o /dev/null "$tile" || fail "GET $tile failed"
ready=0
for _ in $(seq 150); do
  curl -sf -o "$RUN/metrics.txt" "$metrics" || { sleep 0.1; continue; }
  if [[ $(sample gravlin_tile_requests_total 'layer="osm",outcome="hit"') == 0 ]]; then
    curl -sf -o /dev/null "$tile" || fail "GET $tile failed"
  elif grep -q '^gravlin_cache_recorded_bytes{' "$RUN/metrics.txt"; then
    ready=1
    break
  fi
  sleep 0.1
done
((ready)) || fail "within 15 s the page did not show a hit and an eviction pass"
grep '^gravlin_tile_requests_total{layer="osm",outcome="\(hit\|miss\)"}\|^gravlin_cache_\|^gravlin_upstream_source_up' \
  "$RUN/metrics.txt" >&2 || true

log "promtool check metrics"
promtool check metrics <"$RUN/metrics.txt" || fail "promtool check metrics on the page"
log "every metric and label of the dashboard and the rules on the page"
"$python" scripts/check-monitoring.py page "$DASHBOARD" "$RULES" "$RUN/metrics.txt" ||
  fail "the dashboard or the rules use what the page does not have"

log "the check fails on a misspelt metric and a misspelt label value"
sed 's/gravlin_tile_store_failures_total/gravlin_tile_store_failure_total/' "$RULES" >"$RUN/misspelt-rules.yml"
sed 's/outcome=\\"hit\\"/outcome=\\"hits\\"/' "$DASHBOARD" >"$RUN/misspelt-dashboard.json"
if cmp -s "$RULES" "$RUN/misspelt-rules.yml" || cmp -s "$DASHBOARD" "$RUN/misspelt-dashboard.json"; then
  fail "the misspelling did not change the copies"
fi
for pair in "$DASHBOARD $RUN/misspelt-rules.yml" "$RUN/misspelt-dashboard.json $RULES"; do
  # shellcheck disable=SC2086
  if "$python" scripts/check-monitoring.py page $pair "$RUN/metrics.txt" >/dev/null 2>"$RUN/misspelt.err"; then
    fail "the page check passed on $pair"
  else
    grep FAULT "$RUN/misspelt.err" >&2
  fi
done

if ((${#failures[@]})); then
  printf 'dashboards: %d check(s) failed\n' "${#failures[@]}" >&2
  printf '  %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "dashboards: every check passed"
