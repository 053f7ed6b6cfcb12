#!/usr/bin/env bash
# Load bench of the CoAP agent: one load device (coap-load-sim) serving every thing, a counting
# gateway (coap-gateway-sim --things) that sets the things up and measures the value updates,
# and the real coap-agent between them. Prints a table and one JSON line with the figures.
#   scripts/bench.sh [--things N] [--props P] [--rate MS] [--seconds S]
# Defaults: 1000 things, 1 property each, polled every 1000 ms, measured for 30 s (or for three
# intervals when --rate is longer than 10 s).
# Further options:
#   --warmup S            seconds between the end of the setup and the measurement (5, or one
#                         interval when --rate is longer: every thing is read once before)
#   --setup-limit S       measure anyway when the setup has not finished after S seconds (120, or
#                         4 ms per thing when more: 400 s for 100,000 things)
#   --ports N             spread the things over N ports of the load device, thing i on the
#                         (i mod N)-th (1; with --dtls one per thing); the load device holds a
#                         descriptor per port, so 10,000 DTLS things fit within 20,000 open files
#   --baseline-seconds S  length of each yardstick run, the bare libcoap GET loop and the bare
#                         gateway call loop (3; 0 skips them)
#   --build-dir DIR       binaries from DIR (default build-release)
#   --no-build            use the binaries in the build folder as they are (no packages, no build)
#   --out FILE            also append the JSON line to FILE (for scripts/bench-plot.sh)
#   --keep-logs DIR       keep the logs and samples in DIR
#   --no-connect          set the things up without "connect": no device is polled, and the setup
#                         measures how fast commands that touch no device are acknowledged
#   --dtls                secure every thing with DTLS-PSK, each thing on a port of its own of
#                         the load device (one DTLS session per thing, whatever sockets the
#                         agent uses); the setup time then includes every handshake
#   --observe             the properties are observed instead of polled: the load device notifies
#                         each one every --rate ms, and "readings" are the notifications received
# The agent's CPU time, memory and threads come from /proc/<pid>, sampled every second, and its
# descriptors are counted once, at the end of the measurement; the CPU share is of one core.
# The machine's other load shows up in every figure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

things=1000
props=1
gateway_extra=()
rate=1000
seconds=
warmup=
setup_limit=
ports=
baseline_seconds=3
build_dir="$root/build-release"
dtls=false
build=1
out=""
keep_logs=""
observe=false
device_extra=()

usage() { awk 'NR == 1 { next } !/^#/ { exit } { sub(/^# ?/, ""); print }' "$0"; }
need_value() { [ $# -ge 2 ] && [ -n "$2" ] || { echo "bench.sh: $1 needs a value" >&2; exit 2; }; }
while [ $# -gt 0 ]; do
  case "$1" in
    --things|--props|--rate|--seconds|--warmup|--setup-limit|--ports|--baseline-seconds|--build-dir|--out|--keep-logs)
      need_value "$@"
      case "$1" in
        --things) things=$2 ;;
        --props) props=$2 ;;
        --rate) rate=$2 ;;
        --seconds) seconds=$2 ;;
        --warmup) warmup=$2 ;;
        --setup-limit) setup_limit=$2 ;;
        --ports) ports=$2 ;;
        --baseline-seconds) baseline_seconds=$2 ;;
        --build-dir) build_dir=$(cd "$2" 2>/dev/null && pwd || echo "$2") ;;
        --out) out=$2 ;;
        --keep-logs) keep_logs=$2 ;;
      esac
      shift 2
      ;;
    --no-build) build=0; shift ;;
    --no-connect) gateway_extra+=(--no-connect); shift ;;
    --dtls)
      dtls=true
      gateway_extra+=(--psk-identity bench-agent --psk-key bench-psk-key)
      device_extra+=(--psk-identity bench-agent --psk-key bench-psk-key)
      shift
      ;;
    --observe) observe=true; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "bench.sh: unknown argument '$1' (try --help)" >&2; exit 2 ;;
  esac
done
for pair in "things:$things" "props:$props" "rate:$rate" "seconds:${seconds:-0}" "warmup:${warmup:-0}" \
            "setup-limit:${setup_limit:-0}" "ports:${ports:-1}" "baseline-seconds:$baseline_seconds"; do
  if ! [[ "${pair#*:}" =~ ^[0-9]+$ ]]; then
    echo "bench.sh: --${pair%%:*} needs a whole number, not '${pair#*:}'" >&2
    exit 2
  fi
done
# Unset, the times follow the size and the rate (whole seconds, rounded up).
rate_s=$(((rate + 999) / 1000))
seconds=${seconds:-$((rate_s * 3 > 30 ? rate_s * 3 : 30))}
warmup=${warmup:-$((rate_s > 5 ? rate_s : 5))}
setup_limit=${setup_limit:-$(((things * 4 + 999) / 1000 > 120 ? (things * 4 + 999) / 1000 : 120))}
if [ -z "$ports" ]; then
  if [ "$dtls" = true ]; then ports=$things; else ports=1; fi
fi
if [ "$things" -lt 1 ] || [ "$props" -lt 1 ] || [ "$rate" -lt 1 ] || [ "$seconds" -lt 1 ] || [ "$ports" -lt 1 ]; then
  echo "bench.sh: --things, --props, --rate, --seconds and --ports must be at least 1" >&2
  exit 2
fi
if [ "$ports" -gt "$things" ] || [ "$ports" -gt 64512 ]; then
  echo "bench.sh: $ports device ports (--ports, or one per thing with --dtls): at most one per thing" \
    "and at most 64512" >&2
  exit 2
fi

if [ "$build" -eq 1 ]; then
  bash "$root/scripts/install-deps.sh" >&2
  if [ ! -f "$build_dir/CMakeCache.txt" ]; then
    echo "Configuring $build_dir (the first build takes several minutes)" >&2
    cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >&2
  fi
  cmake --build "$build_dir" -j "$(nproc)" --target coap-agent coap-gateway-sim coap-load-sim coap-baseline >&2
fi
for program in coap-agent coap-gateway-sim coap-load-sim coap-baseline; do
  if [ ! -x "$build_dir/$program" ]; then
    echo "bench.sh: $build_dir/$program is missing (build it, or drop --no-build)" >&2
    exit 1
  fi
done

# Every process started here gets the hard limit of open files. The load device needs one per
# port; the agent a few, whatever the number of things (its devices share sockets).
hard=$(ulimit -Hn)
if [ "$hard" = unlimited ]; then hard=1048576; fi
ulimit -n "$hard" 2>/dev/null || true
open_limit=$(ulimit -n)
if [ "$open_limit" -lt $((ports + 32)) ]; then
  echo "bench.sh: the load device needs $((ports + 32)) open files for $ports ports, and the limit is" \
    "$open_limit (ulimit -Hn); give --ports at most $((open_limit - 32))" >&2
  exit 2
fi

if [ "$observe" = true ]; then
  gateway_extra+=(--observe)
  device_extra+=(--observe-every "$rate")
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/coap-bench.XXXXXX")
pids=()
# SIGTERM, then up to 15 s for a clean exit, then SIGKILL; only the processes started here.
stop_process() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 150); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    sleep 0.1
  done
  echo "bench.sh: process $pid did not end on SIGTERM; killing it" >&2
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  local status=$?
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_process "${pids[i]}"; done
  if [ -n "$keep_logs" ]; then
    mkdir -p "$keep_logs" && cp -r "$work"/. "$keep_logs"/ || true
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits for "listening on HOST:PORT" in a program's output and prints the port.
wait_port() {
  local file=$1 pid=$2
  for _ in $(seq 300); do
    if line=$(grep -m1 '^listening on ' "$file" 2>/dev/null); then
      echo "${line##*:}"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "bench.sh: $(basename "$file" .out) did not start:" >&2
  cat "$file" >&2
  return 1
}

"$build_dir/coap-load-sim" --listen 127.0.0.1:0 --ports "$ports" --things "$things" ${device_extra[@]+"${device_extra[@]}"} \
  >"$work/device.out" 2>&1 &
device_pid=$!
pids+=("$device_pid")
device_port=$(wait_port "$work/device.out" "$device_pid")

token=bench-token
"$build_dir/coap-gateway-sim" --listen 127.0.0.1:0 --token "$token" --things "$things" --props "$props" \
  --rate "$rate" --device "127.0.0.1:$device_port" --device-ports "$ports" --warmup "$warmup" --seconds "$seconds" \
  --setup-limit "$setup_limit" --report "$work/report.json" "${gateway_extra[@]}" >"$work/gateway.out" 2>&1 &
gateway_pid=$!
pids+=("$gateway_pid")
gateway_port=$(wait_port "$work/gateway.out" "$gateway_pid")

# With DTLS the agent's metrics tell how many handshake flights it had to send again.
agent_extra=()
metrics_port=
if [ "$dtls" = true ]; then
  metrics_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  agent_extra+=(--metrics-listen "127.0.0.1:$metrics_port")
fi
"$build_dir/coap-agent" --id bench-agent --token "$token" --gateway "127.0.0.1:$gateway_port" \
  ${agent_extra[@]+"${agent_extra[@]}"} >"$work/agent.log" 2>&1 &
agent_pid=$!
pids+=("$agent_pid")

# One line per second: wall time, the agent's CPU ticks (user + system), VmRSS in kB and
# threads, then the CPU ticks of the gateway simulator and of the load device (so that a run in
# which they, not the agent, were the limit shows). The sampler uses shell builtins only: one
# that started cat, awk and ls every second took the cores it measures in bursts of
# milliseconds, which showed up in the latency tail (listing ten thousand descriptors alone
# took that long), so the descriptors are counted once, at the end.
ticks_per_s=$(getconf CLK_TCK)
# Sets REPLY to the user plus system CPU ticks of process $1 (0 when it is gone).
cpu_ticks() {
  local stat
  local -a fields
  REPLY=0
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 0
  # After the command name: state is field 3, utime 14 and stime 15 of the whole line.
  read -r -a fields <<<"${stat##*) }"
  REPLY=$((fields[11] + fields[12]))
}
sample() {
  local key value rest rss=0 threads=0 cpu gateway_cpu device_cpu
  { while read -r key value rest; do
      case $key in
        VmRSS:) rss=$value ;;
        Threads:) threads=$value ;;
      esac
    done <"/proc/$agent_pid/status"; } 2>/dev/null || return 1
  cpu_ticks "$agent_pid"; cpu=$REPLY
  cpu_ticks "$gateway_pid"; gateway_cpu=$REPLY
  cpu_ticks "$device_pid"; device_cpu=$REPLY
  # A locale may write the time with a decimal comma.
  echo "${EPOCHREALTIME/,/.} $cpu $rss $threads $gateway_cpu $device_cpu"
}
deadline=$((EPOCHSECONDS + setup_limit + warmup + seconds + 60))
while [ ! -f "$work/report.json" ]; do
  if ! kill -0 "$agent_pid" 2>/dev/null; then
    echo "bench.sh: the agent ended early; its log:" >&2
    tail -n 20 "$work/agent.log" >&2
    exit 1
  fi
  if ! kill -0 "$gateway_pid" 2>/dev/null; then
    echo "bench.sh: the gateway simulator ended early:" >&2
    tail -n 20 "$work/gateway.out" >&2
    exit 1
  fi
  if [ "$EPOCHSECONDS" -gt "$deadline" ]; then
    echo "bench.sh: no report in time" >&2
    exit 1
  fi
  sample >>"$work/samples.txt" || true
  sleep 1
done
sample >>"$work/samples.txt" || true
shopt -s nullglob
descriptors=("/proc/$agent_pid/fd/"*)
fds=${#descriptors[@]}
shopt -u nullglob
report=$(cat "$work/report.json")
load_avg=$(cut -d' ' -f1 /proc/loadavg)
report_time=$(stat -c %.Y "$work/report.json" 2>/dev/null || date +%s.%N)
retransmissions=null
if [ -n "$metrics_port" ]; then
  retransmissions=$(curl -s --max-time 5 "http://127.0.0.1:$metrics_port/metrics" |
    awk '$1 == "coap_agent_dtls_retransmissions_total" { print $2 }')
  retransmissions=${retransmissions:-null}
fi

stop_process "$agent_pid"

# The value of the first "NAME": in the JSON line TEXT, as written there; null when absent.
json_field() { local v; v=$(echo "$2" | grep -o "\"$1\":[^,}]*" | head -n1 | cut -d: -f2); echo "${v:-null}"; }

# The yardsticks, one after the other with nothing else running: a bare gateway call (while the
# simulator is still up, after its measurement) and a bare libcoap GET.
baseline_call='null'
if [ "$baseline_seconds" -gt 0 ]; then
  if call_out=$("$build_dir/coap-baseline" --gateway "127.0.0.1:$gateway_port" --token "$token" \
        --seconds "$baseline_seconds" 2>"$work/baseline-call.err"); then
    baseline_call=$(json_field cpu_us_per_call "$call_out")
  else
    echo "bench.sh: the gateway call baseline failed: $call_out" >&2
  fi
fi
stop_process "$gateway_pid"

baseline='null'
if [ "$baseline_seconds" -gt 0 ]; then
  if baseline_out=$("$build_dir/coap-baseline" --device "127.0.0.1:$device_port" --path t/0/0 \
        --seconds "$baseline_seconds" 2>"$work/baseline.err"); then
    baseline=$(json_field cpu_us_per_get "$baseline_out")
  else
    echo "bench.sh: the baseline run failed: $baseline_out" >&2
  fi
fi
stop_process "$device_pid"

# A number from the gateway's report (null when absent).
field() { json_field "$1" "$report"; }
window_s=$(field window_s)
readings_per_s=$(field readings_per_s)

# The samples inside the measurement window [report time - window, report time].
figures=$(awk -v end="$report_time" -v window="$window_s" -v tck="$ticks_per_s" -v rps="$readings_per_s" '
  BEGIN { start = end - window; n = 0 }
  $1 >= start - 0.5 && $1 <= end + 0.5 {
    if (n == 0) { t0 = $1; c0 = $2; rss0 = $3; g0 = $5; d0 = $6 }
    t1 = $1; c1 = $2; rss1 = $3; g1 = $5; d1 = $6
    if ($4 > threads) threads = $4
    if ($3 > rssmax) rssmax = $3
    n++
  }
  END {
    if (n < 2 || t1 <= t0) { print "null null null null null null null null"; exit }
    cores = (c1 - c0) / tck / (t1 - t0)
    per_read = (rps > 0) ? cores * 1e6 / rps : 0
    printf "%.2f %.2f %.1f %.1f %.1f %d %.2f %.2f\n", cores * 100, per_read, rssmax / 1024, rss0 / 1024,
      rss1 / 1024, threads, (g1 - g0) / tck / (t1 - t0) * 100, (d1 - d0) / tck / (t1 - t0) * 100
  }' "$work/samples.txt")
read -r cpu_pct cpu_us_per_read rss_mb rss_start rss_end threads gateway_cpu_pct device_cpu_pct <<<"$figures"
ratio=null
if [ "$baseline" != null ] && [ "$cpu_us_per_read" != null ]; then
  ratio=$(awk -v a="$cpu_us_per_read" -v b="$baseline" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "null" }')
fi
# What a reading cannot cost less than: its GET plus its share of one gateway call per thing.
floor=null
floor_ratio=null
if [ "$baseline" != null ] && [ "$baseline_call" != null ]; then
  floor=$(awk -v g="$baseline" -v c="$baseline_call" -v p="$props" 'BEGIN { printf "%.1f", g + c / p }')
  if [ "$cpu_us_per_read" != null ]; then
    floor_ratio=$(awk -v a="$cpu_us_per_read" -v f="$floor" 'BEGIN { if (f > 0) printf "%.2f", a / f; else print "null" }')
  fi
fi

json="{\"things\":$things,\"props\":$props,\"rate_ms\":$rate,\"observe\":$observe,\"dtls\":$dtls,\"ports\":$ports"
json+=",\"seconds\":$window_s"
json+=",\"readings_per_s\":$readings_per_s,\"expected_per_s\":$(field expected_per_s)"
json+=",\"readings_pct\":$(field readings_pct)"
json+=",\"poll_interval_p50_ms\":$(field poll_interval_p50_ms),\"poll_interval_p99_ms\":$(field poll_interval_p99_ms)"
json+=",\"latency_p50_ms\":$(field latency_p50_ms),\"latency_p99_ms\":$(field latency_p99_ms)"
json+=",\"agent_cpu_pct\":$cpu_pct,\"cpu_us_per_read\":$cpu_us_per_read,\"baseline_us_per_get\":$baseline"
json+=",\"ratio\":$ratio,\"baseline_us_per_call\":$baseline_call,\"floor_us_per_read\":$floor"
json+=",\"floor_ratio\":$floor_ratio,\"rss_mb\":$rss_mb,\"rss_mb_start\":$rss_start,\"rss_mb_end\":$rss_end"
json+=",\"threads\":$threads,\"fds\":$fds,\"setup_s\":$(field setup_s),\"setup_acks_per_s\":$(field setup_acks_per_s)"
json+=",\"gateway_cpu_pct\":$gateway_cpu_pct,\"device_cpu_pct\":$device_cpu_pct,\"load_avg\":$load_avg"
json+=",\"dtls_retransmissions\":$retransmissions,\"connected\":$(field connected),\"never_connected\":$(field never_connected)"
json+=",\"connect_failures\":$(field connect_failures),\"error_states\":$(field error_states),\"complete\":$(field complete)}"

printf '\n%-24s %s\n' "figure" "value"
printf '%-24s %s\n' \
  "things x props" "$things x $props" \
  "rate" "$rate ms$([ "$observe" = true ] && echo ", observed (a notification each)")" \
  "measured" "$window_s s (after $warmup s warm-up)" \
  "device ports" "$ports" \
  "setup (all Acks)" "$(field setup_s) s ($(field setup_acks_per_s) Acks/s) for $(field commands) commands" \
  "connects" "$(field connected) connected, $(field connect_failures) failed, $(field never_connected) things never connected" \
  "DTLS retransmissions" "$retransmissions (handshake flights the agent sent again)" \
  "readings/s" "$readings_per_s of $(field expected_per_s) ($(field readings_pct) %)" \
  "poll interval p50/p99" "$(field poll_interval_p50_ms) / $(field poll_interval_p99_ms) ms" \
  "latency p50/p99" "$(field latency_p50_ms) / $(field latency_p99_ms) ms" \
  "agent CPU" "$cpu_pct % of one core" \
  "CPU per reading" "$cpu_us_per_read us (bare libcoap GET: $baseline us, ratio $ratio)" \
  "bare gateway call" "$baseline_call us; GET + call share: $floor us, ratio $floor_ratio" \
  "RSS" "$rss_mb MB max ($rss_start at start, $rss_end at end)" \
  "threads / fds" "$threads / $fds" \
  "gateway sim / device CPU" "$gateway_cpu_pct % / $device_cpu_pct % of one core" \
  "machine load (1 min)" "$load_avg on $(nproc) cores"
echo
echo "$json"
if [ -n "$out" ]; then echo "$json" >>"$out"; fi
