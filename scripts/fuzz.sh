#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang in build-fuzz and runs them.
#
#   scripts/fuzz.sh [--seconds N] [--ci] [target...]
#
# For each target (all when none is named): replays tests/fuzz/regressions/<target>/ (every
# input there once crashed it and must not any more), then fuzzes for N seconds (default 300)
# from the seed corpus tests/fuzz/corpus/<target>/. New inputs are kept in
# build-fuzz/corpus/<target>/, never in the repository.
#
# Without --ci a crash, time-out or memory blow-up found is copied into
# tests/fuzz/regressions/<target>/ to become a regression input (commit it with the fix), and
# the inputs of known faults not fixed yet, tests/fuzz/known/<target>/, are replayed to show
# which still fail (for information only). With --ci (scripts/test.sh) nothing is copied and
# tests/fuzz/known/ is skipped. Exits non-zero when a regression input or the fuzzing failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=300
ci=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --seconds=*) seconds="${1#*=}"; shift ;;
    --ci) ci=1; shift ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done

all_targets=(fuzz_decoders fuzz_notifications fuzz_dtls_session fuzz_shared_socket fuzz_link_format fuzz_command_line fuzz_agent_command
             fuzz_config_json fuzz_config_toml fuzz_config_yaml fuzz_config_ini
             fuzz_config_properties fuzz_config_dotenv fuzz_config_hcl)
if [ ${#targets[@]} -eq 0 ]; then targets=("${all_targets[@]}"); fi

# The readers' input is capped: JSON nested some 20,000 levels deep overflows the reader's
# stack (a known fault, inputs in tests/fuzz/known/), and 4 KiB cannot nest that deep.
max_len_for() {
  case "$1" in
    fuzz_config_*) echo 4096 ;;
    fuzz_agent_command) echo 2048 ;;
    *) echo 1024 ;;
  esac
}

# The agent target's coverage is large and noisy (device threads run beside the input): the
# entropic scheduler then costs more than the target itself.
extra_flags_for() {
  case "$1" in
    fuzz_agent_command) echo "-entropic=0" ;;
    *) echo "" ;;
  esac
}

if ! command -v clang++ >/dev/null; then
  echo "clang++ is missing: run scripts/install-deps.sh" >&2
  exit 1
fi

build="$root/build-fuzz"
echo "=== fuzz: configure and build in build-fuzz (clang)"
start=$(date +%s)
CC=clang CXX=clang++ cmake -S . -B "$build" -DFUZZ=ON -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Sanitize >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
echo "=== fuzz: built in $(( $(date +%s) - start )) s"

# Leaks are not checked: the agent target's devices end their threads after the input.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

failed=()
for target in "${targets[@]}"; do
  binary="$build/tests/fuzz/$target"
  regressions="tests/fuzz/regressions/$target"
  if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
    echo "=== fuzz: $target: replaying $regressions"
    if ! "$binary" -timeout=10 -rss_limit_mb=2048 "$regressions"/* >"$build/$target.replay.log" 2>&1; then
      tail -n 40 "$build/$target.replay.log" >&2
      failed+=("$target (regression input)")
    fi
  fi
  known="tests/fuzz/known/$target"
  if [ "$ci" -eq 0 ] && [ -d "$known" ] && [ -n "$(ls -A "$known")" ]; then
    for input in "$known"/*; do
      if "$binary" -timeout=10 -rss_limit_mb=2048 "$input" >/dev/null 2>&1; then
        echo "=== fuzz: $target: known fault input $input no longer fails the target (see tests/fuzz/known/README.md)"
      else
        echo "=== fuzz: $target: known fault input $input still fails"
      fi
    done
  fi

  echo "=== fuzz: $target: ${seconds} s"
  work="$build/corpus/$target"
  artifacts="$build/artifacts/$target"
  mkdir -p "$work" "$artifacts"
  rm -f "$artifacts"/*
  if ! "$binary" "$work" "tests/fuzz/corpus/$target" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$(max_len_for "$target")" $(extra_flags_for "$target") \
      -artifact_prefix="$artifacts/" -print_final_stats=1 >"$build/$target.log" 2>&1; then
    tail -n 60 "$build/$target.log" >&2
    failed+=("$target")
  fi
  grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb" "$build/$target.log" | tr '\n' ' ' || true
  echo
  found=("$artifacts"/*)
  if [ -e "${found[0]}" ]; then
    echo "=== fuzz: $target: found ${found[*]}" >&2
    if [ "$ci" -eq 0 ]; then
      mkdir -p "$regressions"
      cp "${found[@]}" "$regressions/"
      echo "=== fuzz: $target: copied to $regressions/" >&2
    fi
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "=== fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "=== fuzz: no failure in ${#targets[@]} targets"
