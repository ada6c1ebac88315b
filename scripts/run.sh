#!/usr/bin/env bash
# Installs what is missing, builds gravlin (release) and runs it on the given
# configuration (default: the committed config.toml).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DGRAVLIN_TESTS=OFF >/dev/null
cmake --build build-release -j"$(nproc)" --target gravlin
exec build-release/gravlin -c "${1:-config.toml}"
