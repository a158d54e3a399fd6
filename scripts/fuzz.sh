#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs one of them for as long as asked.
#
#   scripts/fuzz.sh list
#   scripts/fuzz.sh NAME [SECONDS] [extra libFuzzer options...]
#
# NAME is a target of tests/fuzz/ without "_fuzz" (json_value, bspatch, ...).
# SECONDS defaults to 300. The build goes to build-fuzz/ (KOVA_FUZZ_BUILD to
# change it); new inputs found go to build-fuzz/found/NAME, crashes to
# build-fuzz/crashes/NAME. The seeds in tests/fuzz/corpus/NAME are only read.
# At the end it prints the executions and the coverage reached.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KOVA_FUZZ_BUILD:-$root/build-fuzz}"
jobs="${KOVA_FUZZ_JOBS:-3}"

clangxx="$(command -v clang++-14 || command -v clang++ || true)"
clangc="$(command -v clang-14 || command -v clang || true)"
if [[ -z "$clangxx" || -z "$clangc" ]]; then
  echo "fuzz.sh: clang is not installed (Debian: clang, libclang-rt-dev)" >&2
  exit 2
fi

targets() {
  for source in "$root"/tests/fuzz/*_fuzz.cpp; do
    basename "$source" _fuzz.cpp
  done
}

if [[ $# -lt 1 ]]; then
  sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
fi
if [[ "$1" == list ]]; then
  targets
  exit 0
fi

name="$1"
seconds="${2:-300}"
shift $(( $# >= 2 ? 2 : 1 ))
if [[ ! -f "$root/tests/fuzz/${name}_fuzz.cpp" ]]; then
  echo "fuzz.sh: no target \"$name\"; one of:" $(targets) >&2
  exit 2
fi

# Several runs may start at once (one per target): one builds at a time.
mkdir -p "$build"
(
  flock 9
  cmake -S "$root/tests/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER="$clangc" -DCMAKE_CXX_COMPILER="$clangxx" -DKOVA_SOURCE_DIR="$root" >/dev/null
  cmake --build "$build" -j "$jobs" --target "${name}_fuzz"
) 9>"$build/.build-lock"

found="$build/found/$name"
crashes="$build/crashes/$name"
mkdir -p "$found" "$crashes"
cd "$crashes"
exec "$build/${name}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
  -rss_limit_mb=2048 -timeout=20 -max_len=65536 -artifact_prefix="$crashes/" \
  "$@" "$found" "$root/tests/fuzz/corpus/$name"
