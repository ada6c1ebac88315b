#!/usr/bin/env bash
# Installs the Debian 12 packages gravlin needs to build and test, skipping
# those already present. Usage: scripts/install-deps.sh [--bench] [--fuzz]
#   --bench  the load benchmark's tools (bench/run.sh)
#   --fuzz   clang with libFuzzer and the sanitizer runtimes (scripts/fuzz.sh).
#            Debian 12's default clang (14) lacks std::expected with
#            libstdc++ 12, which our code uses throughout; clang 16 has it.
set -euo pipefail

packages=(
  build-essential g++ cmake pkg-config
  libboost1.81-dev
  libcurl4-openssl-dev libssl-dev ca-certificates openssl
  libsqlite3-dev libtomlplusplus-dev libcli11-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
for arg in "$@"; do
  case "$arg" in
    --bench) packages+=(nginx-light varnish wrk curl zlib1g-dev util-linux procps iproute2) ;;
    --fuzz) packages+=(clang-16 libclang-rt-16-dev libfuzzer-16-dev) ;;
    *) echo "unknown option: $arg (expected --bench or --fuzz)" >&2; exit 2 ;;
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
# Packages such as nginx and varnish would start their system services,
# listening on every address; the benchmark runs its own instances on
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
