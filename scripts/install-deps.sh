#!/usr/bin/env bash
# Installs the Debian 12 packages gravlin needs to build and test, skipping
# those already present.
# Usage: scripts/install-deps.sh [--bench] [--browser] [--promtool] [--monitoring] [--deploy] [--drills]
#                                [--offline] [--gis] [--fuzz]
#   --bench     what bench/run.sh needs (nginx, Varnish, wrk, ...)
#   --browser   what scripts/test-browser.sh needs (chromium, Leaflet, Node.js)
#   --promtool  Debian's prometheus package, for its promtool: the metrics
#               tests then also run `promtool check metrics` on the page
#   --monitoring  what scripts/test-dashboards.sh needs (promtool, PyYAML, curl)
#   --deploy    what packaging (scripts/package.sh, scripts/test-package.sh)
#               and the several-nodes test (scripts/test-nodes.sh) need
#   --drills    what scripts/drills.sh needs (sqlite3, curl, python3, mount)
#   --offline   what scripts/test-offline.sh needs (GDAL's programs, the
#               readers that judge an exported MBTiles file; sqlite3)
#   --gis       what scripts/test-gis.sh needs (GDAL's programs and its
#               Python binding, xmllint, curl)
#   --fuzz      clang with libFuzzer and the sanitizer runtimes (scripts/fuzz.sh).
#               Debian 12's default clang (14) lacks std::expected with
#               libstdc++ 12, which our code uses throughout; clang 16 has it.
set -euo pipefail

packages=(
  build-essential g++ cmake pkg-config
  libboost1.81-dev
  libcurl4-openssl-dev libssl-dev ca-certificates openssl
  libsqlite3-dev libtomlplusplus-dev libcli11-dev libfmt-dev libpng-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libjs-leaflet python3
)
for arg in "$@"; do
  case $arg in
    --bench) packages+=(nginx-light varnish wrk curl sqlite3 zlib1g-dev util-linux procps iproute2) ;;
    --browser)
      packages+=(chromium libjs-leaflet)
      # Node.js and Python may come from elsewhere on the machine (a newer
      # Node.js bundles its own npm, which Debian's npm package conflicts
      # with): Debian's are installed only when the commands are missing.
      command -v node >/dev/null || packages+=(nodejs)
      command -v npm >/dev/null || packages+=(npm)
      command -v python3 >/dev/null || packages+=(python3)
      ;;
    --promtool) packages+=(prometheus) ;;
    --monitoring) packages+=(prometheus python3 python3-yaml curl) ;;
    --drills) packages+=(sqlite3 curl python3 util-linux procps) ;;
    --offline) packages+=(gdal-bin sqlite3 curl python3) ;;
    --gis) packages+=(gdal-bin python3-gdal libxml2-utils curl python3) ;;
    --deploy) packages+=(dpkg-dev file gzip systemd haproxy nginx-light python3 curl sqlite3 procps) ;;
    --fuzz) packages+=(clang-16 libclang-rt-16-dev libfuzzer-16-dev) ;;
    *) echo "install-deps.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# Packages such as nginx, varnish and prometheus would start their system
# services, listening on every address; the benchmark runs its own instances on
# loopback instead. policy-rc.d tells the maintainer scripts not to start any.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod +x "$policy"
  own_policy=1
fi
trap '((own_policy)) && rm -f "$policy"' EXIT
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
