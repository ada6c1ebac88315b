#!/usr/bin/env bash
# Builds the Debian package and checks it as an operator meets it, as root:
# dpkg -i, the installed files (the configuration made from config.toml,
# /usr/share/doc/gravlin, the dashboard and the alerting rules in
# /usr/share/gravlin), both programs, their man pages, the systemd unit
# (systemd-analyze verify and security), then dpkg -r, which must leave only
# the conffile, and dpkg -P, which must leave nothing. The installed server
# runs once on its packaged configuration (with a temporary cache directory
# and a free loopback port) and must answer /health; then the installed
# gravlin-cache must show that cache's layer with stats, also when the cache
# belongs to another user (it runs as that user).
# Refuses to run where a gravlin package is already installed, and removes the
# one it installed when it exits, whatever happened.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

(($(id -u) == 0)) || { echo "test-package.sh: dpkg -i needs root" >&2; exit 1; }
deb=$(scripts/package.sh | tail -n 1)
echo "package: $deb"

installed() { dpkg-query -W -f='${Status}' gravlin 2>/dev/null | grep -q ' installed$'; }
state() { dpkg-query -W -f='${db:Status-Abbrev}' gravlin 2>/dev/null | tr -d ' ' || true; }

if [[ -n $(state) && $(state) != un ]]; then
  echo "test-package.sh: a gravlin package is already on this machine (state $(state)); not touching it" >&2
  exit 1
fi

work=$(mktemp -d)
server_pid=""
ours=0
cleanup() {
  set +e
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  ((ours)) && dpkg -P gravlin >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "--- dpkg -c"
dpkg -c "$deb"
dpkg -I "$deb" | grep -E '^ (Depends|Version|Package):'

echo "--- dpkg -i"
ours=1
dpkg -i "$deb"
installed || fail "dpkg -i did not leave the package installed"
mapfile -t files < <(dpkg -L gravlin | while read -r f; do [[ -d $f ]] || echo "$f"; done)
expected=(/usr/bin/gravlin /usr/bin/gravlin-cache /etc/gravlin/config.toml
  /lib/systemd/system/gravlin.service /usr/share/man/man1/gravlin.1.gz /usr/share/man/man1/gravlin-cache.1.gz
  /usr/share/doc/gravlin/copyright /usr/share/doc/gravlin/README.md.gz
  /usr/share/gravlin/grafana/gravlin-dashboard.json /usr/share/gravlin/prometheus/gravlin-alerts.yml)
for f in "${expected[@]}"; do
  [[ " ${files[*]} " == *" $f "* && -f $f ]] || fail "$f is not installed"
done
[[ $(dpkg-query -W -f='${Conffiles}' gravlin) == *"/etc/gravlin/config.toml "* ]] ||
  fail "/etc/gravlin/config.toml is not a conffile"
grep -q '^ExecStart=/usr/bin/gravlin --config /etc/gravlin/config.toml$' /lib/systemd/system/gravlin.service ||
  fail "the unit does not start /usr/bin/gravlin on /etc/gravlin/config.toml"

echo "--- /etc/gravlin/config.toml and /usr/share/doc/gravlin"
# The repository's config.toml with the service's header and cache_dir: the
# same keys and commented examples.
diff <(sed '1,/^$/d' config.toml) <(sed '1,/^$/d' /etc/gravlin/config.toml) |
  grep '^[<>]' >"$work/config.diff" || true
[[ $(cat "$work/config.diff") == '< cache_dir = "cache"'$'\n''> cache_dir = "/var/cache/gravlin"' ]] ||
  fail "/etc/gravlin/config.toml differs from config.toml in more than cache_dir: $(cat "$work/config.diff")"
head -n 3 /etc/gravlin/config.toml
mapfile -t config_keys < <(sed -n 's/^# \{0,1\}\([a-z_][a-z0-9_]*\) = .*/\1/p; s/^\([a-z_][a-z0-9_]*\) = .*/\1/p' /etc/gravlin/config.toml | sort -u)
((${#config_keys[@]} >= 17)) || fail "/etc/gravlin/config.toml names only ${#config_keys[@]} keys: ${config_keys[*]}"
zcat /usr/share/doc/gravlin/README.md.gz | cmp -s - README.md || fail "/usr/share/doc/gravlin/README.md.gz is not README.md"
grep -q '^License:' /usr/share/doc/gravlin/copyright || fail "/usr/share/doc/gravlin/copyright names no license"
# The dashboard and the rules as the repository has them (scripts/test-dashboards.sh
# checks their contents).
cmp -s deploy/grafana/gravlin-dashboard.json /usr/share/gravlin/grafana/gravlin-dashboard.json ||
  fail "/usr/share/gravlin/grafana/gravlin-dashboard.json is not deploy/grafana/gravlin-dashboard.json"
cmp -s deploy/prometheus/gravlin-alerts.yml /usr/share/gravlin/prometheus/gravlin-alerts.yml ||
  fail "/usr/share/gravlin/prometheus/gravlin-alerts.yml is not deploy/prometheus/gravlin-alerts.yml"

version=$(dpkg-query -W -f='${Version}' gravlin)
echo "--- gravlin-cache --version"
version_out=$(/usr/bin/gravlin-cache --version) || fail "gravlin-cache --version exited with $?"
echo "$version_out"
[[ $version_out =~ ^gravlin-cache\ $version(\ \(commit\ [0-9a-f]{12}(-dirty)?\))?$ ]] ||
  fail "gravlin-cache --version does not print the package's version $version: $version_out"
# The server's command line has -c/--config and help only.
version_rc=0
/usr/bin/gravlin --version >/dev/null 2>&1 || version_rc=$?
((version_rc == 2)) || fail "gravlin --version exited with $version_rc, not 2 (no such option)"
for program in gravlin gravlin-cache; do
  echo "--- $program --help"
  help_rc=0
  help_out=$("/usr/bin/$program" --help) || help_rc=$?
  echo "$help_out"
  ((help_rc == 0)) || fail "$program --help exited with $help_rc"
  [[ $help_out == *Usage:* ]] || fail "$program --help printed no usage"
  if [[ $program == gravlin-cache ]]; then
    for command in seed stats purge check rebuild export import; do
      grep -qE "^ +$command( |$)" <<<"$help_out" || fail "gravlin-cache --help does not list $command"
    done
  fi
done

for page in gravlin gravlin-cache; do
  echo "--- man page $page.1"
  # groff's warnings (-ww) on standard error are faults of the page, and so is
  # a line wider than the 80 columns it is set in.
  man_warnings=$(zcat "/usr/share/man/man1/$page.1.gz" | groff -man -Tutf8 -ww -z 2>&1)
  [[ -z $man_warnings ]] || fail "$page.1 warnings: $man_warnings"
  man_text=$(MANWIDTH=80 man -l "/usr/share/man/man1/$page.1.gz" 2>/dev/null)
  [[ $man_text == *NAME* ]] || fail "man -l shows no $page.1"
  wide=$(awk 'length > 80' <<<"$man_text")
  [[ -z $wide ]] || fail "$page.1 has lines wider than 80 columns: $wide"
  [[ $man_text != *@*@* ]] || fail "$page.1 has an unreplaced @VARIABLE@"
  head -n 12 <<<"$man_text"
done
# gravlin(1) names every configuration key, the log filter and how to set it
# for the service, and the dashboard and the rules; gravlin-cache(1) says who
# runs it.
man_source=$(zcat /usr/share/man/man1/gravlin.1.gz)
for key in "${config_keys[@]}" GRAVLIN_LOG Environment=GRAVLIN_LOG 'systemctl edit gravlin' \
  'gravlin\-dashboard.json' 'gravlin\-alerts.yml' /usr/share/gravlin/grafana /usr/share/gravlin/prometheus; do
  [[ $man_source == *"$key"* ]] || fail "gravlin.1 does not mention $key"
done
[[ $(zcat /usr/share/man/man1/gravlin-cache.1.gz) == *"WHO RUNS IT"* ]] || fail "gravlin-cache.1 does not say who runs it"

echo "--- systemd-analyze verify /lib/systemd/system/gravlin.service"
if verify_out=$(systemd-analyze verify /lib/systemd/system/gravlin.service 2>&1); then
  echo "${verify_out:-(no output: passed)}"
  [[ -z $verify_out ]] || fail "systemd-analyze verify printed: $verify_out"
else
  echo "$verify_out"
  fail "systemd-analyze verify failed"
fi

echo "--- systemd-analyze security --offline=true /lib/systemd/system/gravlin.service"
# --threshold counts tenths: an overall exposure above 2.0 fails.
security_rc=0
security_out=$(systemd-analyze security --offline=true --threshold=20 /lib/systemd/system/gravlin.service 2>&1) ||
  security_rc=$?
grep -E '^✗' <<<"$security_out" || true
grep 'Overall exposure level' <<<"$security_out" || fail "systemd-analyze security printed no overall level"
((security_rc == 0)) || fail "systemd-analyze security: exposure above 2.0 (status $security_rc)"

echo "--- the packaged configuration, served"
port=$(pick_port)
sed -e "s|^cache_dir = .*|cache_dir = \"$work/cache\"|" -e "s|^bind_addr = .*|bind_addr = \"127.0.0.1:$port\"|" \
  /etc/gravlin/config.toml >"$work/config.toml"
[[ $(grep -c -e "^cache_dir = \"$work/cache\"" -e "^bind_addr = \"127.0.0.1:$port\"" "$work/config.toml") == 2 ]] ||
  fail "the packaged configuration has no cache_dir or bind_addr line to adapt"
NO_COLOR=1 /usr/bin/gravlin --config "$work/config.toml" >"$work/gravlin.log" 2>&1 &
server_pid=$!
health=""
for _ in $(seq 100); do
  kill -0 "$server_pid" 2>/dev/null || break
  health=$(curl -s -o /dev/null -w '%{http_code}' --noproxy '*' "http://127.0.0.1:$port/health" || true)
  [[ $health == 200 ]] && break
  sleep 0.1
done
cat "$work/gravlin.log"
[[ $health == 200 ]] || fail "gravlin on the packaged configuration did not answer /health (got '$health')"
[[ -f $work/cache/osm/meta.db ]] || fail "gravlin did not create the osm layer's cache"
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=""

echo "--- gravlin-cache stats on the packaged configuration"
stats_rc=0
stats_out=$(NO_COLOR=1 /usr/bin/gravlin-cache -c "$work/config.toml" stats 2>"$work/stats.err") || stats_rc=$?
echo "$stats_out"
cat "$work/stats.err"
((stats_rc == 0)) || fail "gravlin-cache stats exited with $stats_rc"
# The server created the layer's database and cached nothing.
[[ $stats_out == "Layer 'osm' ($work/cache/osm)"* ]] || fail "gravlin-cache stats does not show the osm layer first"
[[ $stats_out != *"no database yet"* ]] || fail "gravlin-cache stats finds no database of the server's"
json_rc=0
json_out=$(/usr/bin/gravlin-cache -c "$work/config.toml" stats --json 2>/dev/null) || json_rc=$?
((json_rc == 0)) || fail "gravlin-cache stats --json exited with $json_rc"
python3 -c 'import json, sys; d = json.load(sys.stdin); assert [l["name"] for l in d["layers"]] == ["osm"], d; assert d["layers"][0]["tiles"] == 0, d' \
  <<<"$json_out" || fail "gravlin-cache stats --json is not one osm layer with 0 tiles: $json_out"

echo "--- gravlin-cache as root on a cache of another user"
# As a dynamic user's: owned by an id in systemd's range, below a directory
# closed to it ($work is root's, mode 0700).
chown -R 64123:64123 "$work/cache"
owner_rc=0
owner_out=$(NO_COLOR=1 /usr/bin/gravlin-cache -c "$work/config.toml" stats 2>&1) || owner_rc=$?
echo "$owner_out"
((owner_rc == 0)) || fail "gravlin-cache stats as root on uid 64123's cache exited with $owner_rc"
[[ $owner_out == *"Running as uid 64123, group gid 64123, the owner of $work/cache"* ]] ||
  fail "gravlin-cache did not become the cache's owner"
[[ -z $(find "$work/cache" ! -uid 64123) ]] || fail "gravlin-cache left files that are not uid 64123's: $(find "$work/cache" ! -uid 64123)"

echo "--- dpkg -r"
dpkg -r gravlin
[[ $(state) == rc ]] || fail "after dpkg -r the state is '$(state)', not rc (removed, conffile kept)"
for f in "${files[@]}"; do
  if [[ $f == /etc/gravlin/config.toml ]]; then
    [[ -f $f ]] || fail "dpkg -r removed the conffile $f"
  else
    [[ ! -e $f ]] || fail "dpkg -r left $f"
  fi
done
[[ ! -e /usr/share/gravlin ]] || fail "dpkg -r left /usr/share/gravlin"

echo "--- dpkg -P"
dpkg -P gravlin
ours=0
[[ $(state) == un || -z $(state) ]] || fail "after dpkg -P the state is '$(state)'"
[[ ! -e /etc/gravlin ]] || fail "dpkg -P left /etc/gravlin"

if ((${#failures[@]})); then
  printf 'package: %d check(s) failed\n' "${#failures[@]}" >&2
  printf '  %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "package: every check passed"
