#!/usr/bin/env bash
# Runs every test suite: the C++ tests, the Python tests of the extension, then
# the C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer, then the
# fuzz targets briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH="$PWD/.venv/bin:$PATH"
jobs="$(nproc)"
# Most tests wait on loopback servers and child processes more than they
# compute: on a small machine they run more at a time than there are cores.
tests_at_once=$((jobs < 4 ? 4 : jobs))

# The fault tables of the network stores, and the rows of a compaction
# beside a writer, spend their time waiting on held and refused requests and
# on the test servers, not on the processors: they run beside the other
# tests, two at a time, and their output follows the others'.
waiting='FlushFaults\.|CompactionBesideWriter\.'
# run_ctest DIR [EXCLUDED]: the tests of DIR but those matching EXCLUDED.
run_ctest() {
  local dir="$1" excluded="${2:-}" log rc=0 pid
  local skip=()
  if [ -n "$excluded" ]; then skip=(-E "$excluded"); fi
  log="$(mktemp)"
  ctest --test-dir "$dir" --output-on-failure -j2 -R "$waiting" "${skip[@]}" >"$log" 2>&1 &
  pid=$!
  ctest --test-dir "$dir" --output-on-failure -j"$tests_at_once" -E "$waiting${excluded:+|$excluded}" || rc=1
  wait "$pid" || rc=1
  cat "$log"
  rm -f "$log"
  return "$rc"
}

echo "== C++ tests"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
run_ctest build

echo "== Python tests"
# The package as just built; pytest's exit code 5 (no tests ran) fails too.
# NUVRA_WHEEL_TEST also builds the stand-alone wheel and installs it into a
# fresh virtual environment.
NUVRA_WHEEL_TEST=1 PYTHONPATH="$PWD/build/python${PYTHONPATH:+:$PYTHONPATH}" python -m pytest python/tests -q

echo "== C++ tests under ASan and UBSan"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNUVRA_SANITIZE=ON -DNUVRA_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
# The same tests: the plain run's times let ctest start the longest first.
costs=Testing/Temporary/CTestCostData.txt
if [ -f "build/$costs" ] && [ ! -f "build-asan/$costs" ]; then
  mkdir -p "build-asan/$(dirname "$costs")"
  cp "build/$costs" "build-asan/$costs"
fi
# The rows of a compaction or a read racing another handle on the S3 test
# server are left out here: each waits a minute on the server under the
# sanitizers, and their local rows run the same engine code.
network_races='(CompactionBesideWriter|ReaderBesideCompaction)\..*S3'
ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_ctest build-asan "$network_races"

if [ -d fuzz ]; then
  echo "== fuzz targets"
  # The targets run side by side, one per core: on fewer than four cores
  # each has half a minute, so that they take no longer than two minutes.
  FUZZ_SECONDS="${FUZZ_SECONDS:-$((jobs < 4 ? 30 : 60))}" bash fuzz/run.sh
fi
