#!/usr/bin/env bash
# Installs what is missing, checks the sources (no co_await inside a
# conditional expression, which GCC 12 miscompiles; no include climbing from
# a lower wing of src/ to a higher one), builds gravlin and its tests
# with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test.
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
python3 scripts/check-co-await.py
python3 scripts/check-layers.py src
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DGRAVLIN_SANITIZE=ON -DGRAVLIN_WERROR=ON >/dev/null
cmake --build build-test -j"$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-test --output-on-failure -j"$(nproc)" "$@"
