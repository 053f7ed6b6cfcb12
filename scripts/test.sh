#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice: under
# AddressSanitizer+UBSan and under ThreadSanitizer, each in its own build folder; then checks
# the lock annotations with clang and runs the fuzz targets briefly. This full run is what CI
# runs.
#   scripts/test.sh --quick   once, optimised and without sanitizers (build-release/), for
#                             day-to-day work
# Exits non-zero on any failure. Needs root for apt-get (see scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
export DEBIAN_FRONTEND=noninteractive

builds=(address thread)
case "${1:-}" in
  "") ;;
  --quick) builds=(release) ;;
  *)
    echo "usage: scripts/test.sh [--quick]" >&2
    exit 2
    ;;
esac

bash scripts/install-deps.sh

jobs=$(nproc)
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Debian's gRPC and protobuf are not instrumented; the suppressions cover only races whose top
# frame is inside gRPC's own headers.
export TSAN_OPTIONS="ignore_noninstrumented_modules=1:halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp"

status=0
for kind in "${builds[@]}"; do
  build="build-$kind"
  echo "=== $kind: configure and build in $build"
  if [ "$kind" = release ]; then
    # scripts/run.sh may have configured this folder without the tests.
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
  else
    cmake -S . -B "$build" -DSANITIZE="$kind" -DCMAKE_BUILD_TYPE=Sanitize >/dev/null
  fi
  cmake --build "$build" -j "$jobs"
  echo "=== $kind: tests"
  if ! (cd "$build" && ctest -j 2 --output-on-failure --timeout 300); then
    status=1
  fi
done

# --- Lock contracts: clang's thread-safety analysis over every translation unit, with the
# flags of build-address (scripts/thread-safety.sh); any warning fails.
if [ "${builds[*]}" != "release" ]; then
  echo "=== thread-safety: clang -Wthread-safety over build-address"
  if ! bash scripts/thread-safety.sh build-address; then
    status=1
  fi
fi

# --- Fuzzing: the libFuzzer targets of tests/fuzz, built with clang in build-fuzz, each run
# briefly after its regression inputs are replayed (scripts/fuzz.sh; inputs of known faults
# not fixed yet, tests/fuzz/known/, are skipped).
if [ "${builds[*]}" != "release" ]; then
  echo "=== fuzz: build and run each target for 15 s"
  if ! bash scripts/fuzz.sh --ci --seconds 15; then
    status=1
  fi
fi
# --- end of fuzzing

if [ "$status" -ne 0 ]; then
  echo "Some tests failed." >&2
fi
exit "$status"
