#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang 16, ASan and UBSan (in
# build-fuzz/) and runs each on its checked-in seeds for a bounded time.
#
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
#   SECONDS  fuzzing time per target (default 60; CI uses a short run, a
#            longer one by hand finds more)
#   TARGET   only these targets (default: all, as fuzz/targets.txt lists them)
#
# Inputs the fuzzer finds interesting go to build-fuzz/corpus/<target>/ (kept
# between runs, not checked in). A crash, leak, sanitizer report, violated
# property or timeout stops that target and leaves its input in
# build-fuzz/findings/<target>/; the script then exits 1 once every target has
# run. A fixed finding's input belongs in fuzz/corpus/<target>/, so that every
# later run replays it.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(grep -oE '^[a-z0-9_]+' fuzz/targets.txt)
fi
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds == 0)); then
  echo "SECONDS must be a positive whole number, not '$seconds'" >&2
  exit 2
fi

scripts/install-deps.sh --fuzz
build=build-fuzz
# -O1 with line tables only: reports still name file and line, and the build
# takes about a quarter less compiler time than -O2 with full debug
# information, which the instrumented library pays for every source file.
CXX=clang++-16 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" \
  -DGRAVLIN_FUZZ=ON -DGRAVLIN_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

# Reports name source lines: clang 16's own symbolizer when present, else
# any llvm-symbolizer, else binutils' addr2line (which the sanitizers drive too).
for s in /usr/lib/llvm-16/bin/llvm-symbolizer "$(command -v llvm-symbolizer || true)" \
  "$(command -v addr2line || true)"; do
  if [[ -n $s && -x $s ]]; then
    export ASAN_SYMBOLIZER_PATH=$s
    break
  fi
done
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
for t in "${targets[@]}"; do
  seeds=fuzz/corpus/$t
  found=$build/corpus/$t
  findings=$build/findings/$t
  mkdir -p "$found" "$findings"
  flags=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
         -artifact_prefix="$findings/")
  [[ -f fuzz/$t.dict ]] && flags+=(-dict="fuzz/$t.dict")
  # The parser's limits (8 KiB of header) need inputs longer than the default.
  [[ $t == request_parser_fuzz ]] && flags+=(-max_len=20000)
  echo "== $t: ${seconds}s" >&2
  # New inputs are written to the first directory only.
  if ! "$build/fuzz/$t" "${flags[@]}" "$found" "$seeds" 2>"$build/$t.log"; then
    failed+=("$t")
    tail -n 60 "$build/$t.log" >&2
    echo "== $t: FINDING, input in $findings/" >&2
  else
    grep -E "stat::number_of_executed_units|stat::new_units_added" "$build/$t.log" |
      tr '\n' ' ' >&2
    echo >&2
  fi
done
if ((${#failed[@]} > 0)); then
  echo "findings in: ${failed[*]}" >&2
  exit 1
fi
