#!/usr/bin/env bash
# Checks the lock contracts written with agentkit/runtime/thread_annotations.h: clang's
# thread-safety analysis over every translation unit of the project (generated code aside), with
# the flags of a configured build's compile_commands.json. Any thread-safety warning fails.
#   scripts/thread-safety.sh [build-folder [path...]]
# The build folder defaults to build-address (configured if missing); paths, relative to the
# project (e.g. tests/device), limit the check to the translation units under them.
# Needs clang (scripts/install-deps.sh). Runs two compilers at a time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build-address}
shift || true

clangxx=$(command -v clang++-14 || command -v clang++ || true)
if [ -z "$clangxx" ]; then
  echo "thread-safety: clang++ not found; run scripts/install-deps.sh" >&2
  exit 2
fi

if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S . -B "$build" -DSANITIZE=address -DCMAKE_BUILD_TYPE=Sanitize >/dev/null
fi
# The translation units include the generated protocol headers.
cmake --build "$build" -j 2 --target protocols >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One shell command per translation unit: the build's own command with the compiler (and the
# ccache launcher before it) replaced by clang, the object output dropped, and the warnings reduced
# to the thread-safety group so that GCC-tuned -Wall -Wextra noise from clang does not bury them.
python3 - "$build/compile_commands.json" "$root" "$(cd "$build" && pwd)" "$clangxx" "$@" >"$work/commands" <<'EOF'
import json, shlex, sys

db_path, root, build, clangxx = sys.argv[1:5]
only = [root + "/" + path.strip("/") + "/" for path in sys.argv[5:]]
# GCC options clang does not know; -U__SANITIZE_THREAD__ and the sanitizer flags are fine for clang.
gcc_only = {"-fno-semantic-interposition", "-fconcepts-diagnostics-depth", "-fanalyzer"}
for entry in json.load(open(db_path)):
    source = entry["file"]
    if not source.startswith(root + "/") or source.startswith(build + "/"):
        continue
    if only and not any(source.startswith(prefix) or source + "/" == prefix for prefix in only):
        continue
    args = entry.get("arguments") or shlex.split(entry["command"])
    # Skip the launcher (env VAR=... ccache) up to the compiler itself.
    while args and not (args[0].endswith("c++") or args[0].endswith("g++") or args[0].endswith("clang++")):
        args = args[1:]
    out, skip = [clangxx], False
    for arg in args[1:]:
        if skip:
            skip = False
            continue
        if arg == "-o":
            skip = True
            continue
        if arg == "-c" or arg in gcc_only or (arg.startswith("-W") and not arg.startswith("-Wl,")):
            continue
        out.append(arg)
    out += ["-fsyntax-only", "-Wthread-safety", "-Werror=thread-safety"]
    print("cd " + shlex.quote(entry["directory"]) + " && " + shlex.join(out))
EOF

count=$(wc -l <"$work/commands")
start=$(date +%s)
# Each translation unit's diagnostics go to a file of their own, so that parallel output does
# not interleave; a failed one leaves a .failed marker next to it.
check_one() {
  local out
  out=$(mktemp -p "$1" tu.XXXXXX)
  if ! bash -c "$2" >"$out" 2>&1; then
    touch "$out.failed"
  fi
}
export -f check_one
tr '\n' '\0' <"$work/commands" | xargs -0 -P 2 -I{} bash -c 'check_one "$1" "$2"' _ "$work" {}

status=0
shopt -s nullglob
for log in "$work"/tu.??????; do
  if [ -s "$log" ]; then
    cat "$log"
  fi
  if [ -e "$log.failed" ]; then
    status=1
  fi
done
echo "thread-safety: $count translation units in $(($(date +%s) - start)) s"
if [ "$status" -ne 0 ]; then
  echo "thread-safety: the analysis failed (see above)" >&2
fi
exit "$status"
