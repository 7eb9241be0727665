#!/usr/bin/env bash
# Builds every fuzz/*_fuzz.cpp target with clang and libFuzzer in build-fuzz,
# then runs each for FUZZ_SECONDS (default 60) on a scratch copy of its seed
# corpus fuzz/corpus/<name>/ (optional). Fails if any target crashes.
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH="$PWD/.venv/bin:$PATH"
seconds="${FUZZ_SECONDS:-60}"

# The first clang++ whose standard library offers C++23 <expected> (clang 14
# with libstdc++ 12 does not). FUZZ_CXX overrides the search.
cxx=""
for c in ${FUZZ_CXX:-} clang++-19 clang++-18 clang++-17 clang++-16 clang++; do
  command -v "$c" >/dev/null 2>&1 || continue
  if printf '#include <expected>\nint main() { std::expected<int, int> e = 1; return *e - 1; }\n' |
    "$c" -std=c++23 -x c++ -fsyntax-only - >/dev/null 2>&1; then
    cxx="$c"
    break
  fi
done
if [ -z "$cxx" ]; then
  echo "fuzz: no clang++ with C++23 <expected> found (Debian: apt-get install clang-19 libclang-rt-19-dev)" >&2
  exit 1
fi

# Line tables are all a crash's backtrace needs, and build a quarter faster
# than full debug information.
cmake -S . -B build-fuzz -G Ninja -DNUVRA_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_CXX_COMPILER="$(command -v "$cxx")" >/dev/null
cmake --build build-fuzz -j"$(nproc)"

# One fuzzer is one process on one core: the targets run side by side, as
# many at a time as there are cores, each for the full time; their results
# are printed in the order of the targets.
run_one() {
  local src="$1" target name run_dir artifacts log
  target="$(basename "$src" .cpp)"
  name="${target%_fuzz}"
  run_dir="fuzz/corpus-run-$name"
  artifacts="build-fuzz/artifacts-$name"
  log="build-fuzz/fuzz-$name.log"
  rm -rf "$run_dir"
  mkdir -p "$run_dir" "$artifacts"
  if [ -d "fuzz/corpus/$name" ]; then cp -R "fuzz/corpus/$name/." "$run_dir/"; fi
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "build-fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 "$run_dir" >"$log" 2>&1
}

shopt -s nullglob
sources=(fuzz/*_fuzz.cpp)
slots="$(nproc)"
declare -A pid_of
running=0
for src in "${sources[@]}"; do
  if ((running >= slots)); then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$src" &
  pid_of["$src"]=$!
  running=$((running + 1))
done

status=0
for src in "${sources[@]}"; do
  target="$(basename "$src" .cpp)"
  name="${target%_fuzz}"
  log="build-fuzz/fuzz-$name.log"
  echo "== fuzz $name (${seconds}s)"
  if wait "${pid_of[$src]}"; then
    grep -E '^(Done|stat::number_of_executed_units)' "$log" || true
  else
    echo "fuzz $name FAILED; log: $log, crash inputs in build-fuzz/artifacts-$name/" >&2
    tail -n 60 "$log" >&2
    status=1
  fi
done
exit "$status"
