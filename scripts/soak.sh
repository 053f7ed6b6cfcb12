#!/usr/bin/env bash
# Unattended soak of the CoAP agent: a mixed fleet under a schedule of faults on this machine,
# with figures sampled every 5 s, a plot, a table and checks of what must never break.
#   scripts/soak.sh [--minutes 60] [--things 10000] [--out DIR] [--ci]
# One release-built agent (reconnect-devices on, metrics served), the gateway simulator in load
# mode (coap-gateway-sim --mix --control) and two load devices (coap-load-sim): a plain one,
# observable, for the plain polled third and the observed third (a notification a second), and
# a DTLS-PSK one with a port per secured thing for the secured third; every thing at 1 s.
# Faults, each bounded and written to events.log with its time; in every ten minutes the last
# two stay free of faults, churn and writes (the quiet windows the readings ratio is taken in):
#   - the gateway killed (SIGKILL) and started again on its port, every few minutes; stopped
#     cleanly (SIGTERM) once; each new gateway sends its set-up again
#   - both load devices killed and started again on the same ports (every DTLS session and
#     observation gone), and the time until the sessions and every thing's readings are back
#   - a plain, a secured and an observed device silent for a minute; one answering garbage
#   - one observed device flooding 20,000 notifications a second for a minute
#   - churn: a thousand things (a tenth with --ci) deleted and set up again every minute
#   - every minute a burst of 1,000 writes, each looked for at its device afterwards
# --ci: 3 minutes, 300 things, every fault once, compressed; fails only on a broken invariant.
# Fails (status 1) when a write is lost, a command is acknowledged twice or never, the agent
# exits, or its descriptors or threads do not come back to their level after the faults;
# reports without failing the figures that depend on the machine: the readings ratio in the
# quiet windows (goal >= 99.9 %), RSS growth over the last half (goal <= 3 %), the time until
# sessions and observations are back after the device restart (goal <= 30 s) and the time from
# a returning gateway's set-up to readings of every thing (goal <= 5 s).
# Binaries from $BUILD (default build-release), built when missing. Writes to --out DIR (default
# a new soak-<time> folder in the current one): samples.jsonl, events.log, soak.png, the logs.
set -euo pipefail
export LC_ALL=C  # sort and comm compare the write listings byte by byte
root=$(cd "$(dirname "$0")/.." && pwd)

minutes=60
things=10000
out=""
ci=false
usage() { awk 'NR == 1 { next } !/^#/ { exit } { sub(/^# ?/, ""); print }' "$0"; }
need_value() { [ $# -ge 2 ] && [ -n "$2" ] || { echo "soak.sh: $1 needs a value" >&2; exit 2; }; }
minutes_given=false
things_given=false
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) need_value "$@"; minutes=$2; minutes_given=true; shift 2 ;;
    --things) need_value "$@"; things=$2; things_given=true; shift 2 ;;
    --out) need_value "$@"; out=$2; shift 2 ;;
    --ci) ci=true; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "soak.sh: unknown argument '$1' (try --help)" >&2; exit 2 ;;
  esac
done
if [ "$ci" = true ]; then
  [ "$minutes_given" = true ] || minutes=3
  [ "$things_given" = true ] || things=300
fi
for pair in "minutes:$minutes" "things:$things"; do
  if ! [[ "${pair#*:}" =~ ^[0-9]+$ ]] || [ "${pair#*:}" -lt 1 ]; then
    echo "soak.sh: --${pair%%:*} needs a whole number above 0, not '${pair#*:}'" >&2
    exit 2
  fi
done
if [ "$things" -lt 30 ]; then
  echo "soak.sh: --things must be at least 30 (the faults pick devices of each kind)" >&2
  exit 2
fi
secured=$(((things + 1) / 3))
build_dir=$root/${BUILD:-build-release}
case "${BUILD:-}" in /*) build_dir=$BUILD ;; esac
out=${out:-$PWD/soak-$(date -u +%Y%m%d-%H%M%S)}
mkdir -p "$out"
out=$(cd "$out" && pwd)

programs=(coap-agent coap-gateway-sim coap-load-sim)
missing=false
for program in "${programs[@]}"; do [ -x "$build_dir/$program" ] || missing=true; done
if [ "$missing" = true ]; then
  bash "$root/scripts/install-deps.sh" >&2
  if [ ! -f "$build_dir/CMakeCache.txt" ]; then
    echo "Configuring $build_dir (the first build takes several minutes)" >&2
    cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >&2
  fi
  cmake --build "$build_dir" -j 2 --target "${programs[@]}" >&2
fi
for program in "${programs[@]}"; do
  [ -x "$build_dir/$program" ] || { echo "soak.sh: $build_dir/$program is missing" >&2; exit 1; }
done

# The secured device holds a descriptor per port; the agent one per socket it dials from.
hard=$(ulimit -Hn)
if [ "$hard" = unlimited ]; then hard=1048576; fi
ulimit -n "$hard" 2>/dev/null || true
if [ "$(ulimit -n)" -lt $((secured + 1024)) ]; then
  echo "soak.sh: $secured secured ports need more than the $(ulimit -n) open files allowed" >&2
  exit 2
fi

# --- the schedule: seconds from the start of the faults, one line "OFFSET ACTION" each ----
churn_count=1000
writes_count=1000
flood_seconds=60
silence_seconds=60
# How long a restart is followed (until every session and every thing's readings are back)
# before the schedule goes on.
restart_wait=100
gateway_wait=$((things * 4 / 1000 + 60))  # for the set-up
flow_wait=30                               # then for every thing's readings
if [ "$ci" = true ]; then
  restart_wait=18
  gateway_wait=30
  flow_wait=15
  churn_count=$((things / 10))
  writes_count=$((things / 3))
  flood_seconds=15
  silence_seconds=20
fi
total=$((minutes * 60))
schedule=$out/schedule.txt
: >"$schedule"
if [ "$ci" = true ]; then
  # Every kind once, the last 45 s left for the levels to settle.
  cat >"$schedule" <<EOF
5 churn
10 writes
22 check-writes
25 gateway-kill
45 silence
45 garbage-on
52 writes
62 check-writes
65 garbage-off
66 flood
85 device-restart
105 gateway-term
122 churn
127 writes
137 check-writes
140 quiet
EOF
else
  for ((cycle = 0; cycle * 600 < total; cycle++)); do
    base=$((cycle * 600))
    for minute in 0 1 2 3 4 5 6 7; do
      echo "$((base + minute * 60)) churn" >>"$schedule"
      echo "$((base + minute * 60 + 30)) writes" >>"$schedule"
      echo "$((base + minute * 60 + 50)) check-writes" >>"$schedule"
    done
    if [ "$cycle" -eq 0 ]; then
      echo "$((base + 70)) gateway-term" >>"$schedule"
    else
      echo "$((base + 70)) gateway-kill" >>"$schedule"
    fi
    echo "$((base + 130)) silence" >>"$schedule"
    echo "$((base + 190)) flood" >>"$schedule"
    echo "$((base + 255)) garbage-on" >>"$schedule"
    echo "$((base + 295)) garbage-off" >>"$schedule"
    echo "$((base + 310)) gateway-kill" >>"$schedule"
    echo "$((base + 370)) device-restart" >>"$schedule"
    echo "$((base + 480)) quiet" >>"$schedule"
    # Before the next cycle's first churn of the same second.
    echo "$((base + 599)) quiet-end" >>"$schedule"
  done
fi
sort -n -o "$schedule" "$schedule"

# --- processes -------------------------------------------------------------------------------
events=$out/events.log
: >"$events"
rm -f "$out/writes.txt" "$out/lost-writes.txt" "$out"/gateway-*.json "$out/gateway-all.out"
pids=()
log_event() {
  local now=${EPOCHREALTIME/,/.}
  printf '%s\t%s\t%s\n' "$now" "$(date -u +%H:%M:%S)" "$*" >>"$events"
  echo "soak: $(date -u +%H:%M:%S) $*" >&2
}
# SIGTERM, then up to 15 s for a clean exit, then SIGKILL; only the processes started here.
stop_process() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 150); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
kill_process() {
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  local status=$?
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_process "${pids[i]}"; done
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits for "PREFIX HOST:PORT" in a program's output and prints the port.
wait_line() {
  local file=$1 pid=$2 prefix=$3 line
  for _ in $(seq 300); do
    if line=$(grep -m1 "^$prefix " "$file" 2>/dev/null); then
      echo "${line##*:}"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "soak.sh: $(basename "$file") shows no '$prefix':" >&2
  tail -n 5 "$file" >&2
  return 1
}

# One command to a control port, its answer on standard output (listings up to their ".").
# Bounded: the connection and each line wait at most 10 s.
control() {
  local port=$1 line fd answer=""
  shift
  exec {fd}<>"/dev/tcp/127.0.0.1/$port" || return 1
  printf '%s\n' "$*" >&"$fd"
  while IFS= read -r -t 10 line <&"$fd"; do
    answer+="$line"$'\n'
    # The listings: the load device's bare `writes`, and the gateway's `written`.
    if [ $# -eq 1 ] && { [ "$1" = writes ] || [ "$1" = written ]; }; then
      [ "$line" = . ] && break
    else
      break
    fi
  done
  exec {fd}>&-
  printf '%s' "$answer"
}

psk=(--psk-identity soak-agent --psk-key soak-psk-key)
token=soak-token
generation=0  # the gateway process, counted from 1
plain_port=0
plain_control=0
secure_port=0
secure_control=0
gateway_port=0
gateway_control=0

start_devices() {
  # Each start writes its output afresh, so that the lines waited for are its own.
  "$build_dir/coap-load-sim" --listen "127.0.0.1:$plain_port" --things 0 --observe-every 1000 \
    --control "127.0.0.1:$plain_control" >"$out/plain-device.out" 2>&1 &
  plain_pid=$!
  pids+=("$plain_pid")
  "$build_dir/coap-load-sim" --listen "127.0.0.1:$secure_port" --ports "$secured" --things 0 "${psk[@]}" \
    --control "127.0.0.1:$secure_control" >"$out/secure-device.out" 2>&1 &
  secure_pid=$!
  pids+=("$secure_pid")
  plain_port=$(wait_line "$out/plain-device.out" "$plain_pid" listening)
  plain_control=$(wait_line "$out/plain-device.out" "$plain_pid" control)
  secure_port=$(wait_line "$out/secure-device.out" "$secure_pid" listening)
  secure_control=$(wait_line "$out/secure-device.out" "$secure_pid" control)
}

start_gateway() {
  local attempt
  generation=$((generation + 1))
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    : >"$out/gateway.out"
    "$build_dir/coap-gateway-sim" --listen "127.0.0.1:$gateway_port" --token "$token" --things "$things" \
      --props 1 --rate 1000 --device "127.0.0.1:$plain_port" --mix --secure-device "127.0.0.1:$secure_port" \
      "${psk[@]}" --warmup 0 --seconds 86400 --setup-limit 86400 --control "127.0.0.1:$gateway_control" \
      --report "$out/gateway-$generation.json" >"$out/gateway.out" 2>&1 &
    gateway_pid=$!
    if gateway_port=$(wait_line "$out/gateway.out" "$gateway_pid" listening 2>/dev/null) &&
       gateway_control=$(wait_line "$out/gateway.out" "$gateway_pid" control 2>/dev/null); then
      pids+=("$gateway_pid")
      cat "$out/gateway.out" >>"$out/gateway-all.out"
      return 0
    fi
    kill_process "$gateway_pid"
    sleep 1  # the port of the killed one may take a moment
  done
  echo "soak.sh: the gateway simulator did not start again:" >&2
  cat "$out/gateway.out" >&2
  return 1
}

start_devices
start_gateway
metrics_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$build_dir/coap-agent" --id soak-agent --token "$token" --gateway "127.0.0.1:$gateway_port" \
  --reconnect-devices --metrics-listen "127.0.0.1:$metrics_port" >"$out/agent.log" 2>&1 &
agent_pid=$!
pids+=("$agent_pid")
log_event "start things=$things secured=$secured minutes=$minutes ci=$ci agent=$agent_pid"

# --- sampling --------------------------------------------------------------------------------
samples=$out/samples.jsonl
: >"$samples"
ticks_per_s=$(getconf CLK_TCK)
last_ticks=0
last_time=""
phase=setup
agent_gone=false
declare -A figure
# Sets figure[...] from the agent's /proc entries; false when the agent is gone.
agent_figures() {
  local key value rest stat
  local -a fields
  { read -r stat <"/proc/$agent_pid/stat"; } 2>/dev/null || return 1
  read -r -a fields <<<"${stat##*) }"
  figure[ticks]=$((fields[11] + fields[12]))
  while read -r key value rest; do
    case $key in
      VmRSS:) figure[rss_kb]=$value ;;
      Threads:) figure[threads]=$value ;;
    esac
  done <"/proc/$agent_pid/status"
  shopt -s nullglob
  local descriptors=("/proc/$agent_pid/fd/"*)
  shopt -u nullglob
  figure[fds]=${#descriptors[@]}
}
# One sample: the gateway's figures since the one before, the agent's and the devices'.
take_sample() {
  local gateway_json now cpu=null sessions=null observations=null
  now=${EPOCHREALTIME/,/.}
  if ! agent_figures; then
    agent_gone=true
    return 1
  fi
  if [ -n "$last_time" ]; then
    cpu=$(awk -v t="${figure[ticks]}" -v t0="$last_ticks" -v s="$now" -v s0="$last_time" -v hz="$ticks_per_s" \
      'BEGIN { if (s > s0) printf "%.1f", (t - t0) / hz / (s - s0) * 100; else print "null" }')
  fi
  last_ticks=${figure[ticks]}
  last_time=$now
  gateway_json=$(control "$gateway_control" sample 2>/dev/null) || gateway_json=""
  case "$gateway_json" in "{"*) ;; *) gateway_json="{}" ;; esac
  sessions=$(control "$secure_control" counts 2>/dev/null | grep -o 'sessions open [0-9]*' | awk '{ print $3 }') || true
  observations=$(curl -s --max-time 3 "http://127.0.0.1:$metrics_port/metrics" 2>/dev/null |
    awk '$1 == "coap_agent_observed_properties{state=\"registered\"}" { print $2 }') || true
  local extra="\"t\":$now,\"phase\":\"$phase\",\"gateway\":$generation,\"agent_cpu_pct\":$cpu"
  extra+=",\"rss_mb\":$(awk -v k="${figure[rss_kb]}" 'BEGIN { printf "%.1f", k / 1024 }')"
  extra+=",\"threads\":${figure[threads]},\"fds\":${figure[fds]},\"sessions\":${sessions:-null}"
  extra+=",\"observations\":${observations:-null}"
  if [ "$gateway_json" = "{}" ]; then
    echo "{$extra}" >>"$samples"
  else
    echo "{$extra,${gateway_json#\{}" >>"$samples"
  fi
  last_sample=$gateway_json
}
# A number from the last sample (empty when absent or null).
sample_field() { echo "$last_sample" | grep -o "\"$1\":[^,}]*" | head -n1 | cut -d: -f2 | sed 's/null//'; }

failures=()
fail() {
  failures+=("$*")
  log_event "BROKEN: $*"
}

# Waits for the gateway's set-up, sampling every 5 s; bounded by 4 ms a thing plus 2 minutes.
wait_setup() {
  local limit=$((EPOCHSECONDS + things * 4 / 1000 + 120))
  while [ "$EPOCHSECONDS" -lt "$limit" ]; do
    sleep 5
    take_sample || return 1
    [ -n "$(sample_field setup_s)" ] && return 0
  done
  return 1
}

if ! wait_setup; then
  fail "the first set-up did not finish in time"
  exit 1
fi
log_event "set-up done in $(sample_field setup_s) s"
# The levels the descriptors and threads are to come back to: after a minute of steady work.
settle=$([ "$ci" = true ] && echo 10 || echo 60)
for ((i = 0; i < settle / 5; i++)); do sleep 5; take_sample || true; done
base_fds=${figure[fds]}
base_threads=${figure[threads]}
log_event "levels fds=$base_fds threads=$base_threads"

# Polls until the agent's descriptors and threads are within a small slack of their level (up
# to `settle` seconds, sampling on the way); a broken invariant otherwise.
check_levels() {
  local label=$1 deadline=$((EPOCHSECONDS + settle * 2))
  local fd_slack=$((base_fds / 20 + 16)) thread_slack=2
  while true; do
    agent_figures || { agent_gone=true; return; }
    if [ "${figure[fds]}" -le $((base_fds + fd_slack)) ] && [ "${figure[threads]}" -le $((base_threads + thread_slack)) ]; then
      log_event "levels back ($label): fds=${figure[fds]} threads=${figure[threads]}"
      return
    fi
    if [ "$EPOCHSECONDS" -ge "$deadline" ]; then
      fail "descriptors or threads not back after $label: fds ${figure[fds]} (level $base_fds), threads ${figure[threads]} (level $base_threads)"
      return
    fi
    sleep 5
    take_sample || true
  done
}

# --- the faults ------------------------------------------------------------------------------
plain_thing=3       # index 3: plain polled
secure_thing=4      # index 4: secured, port secure_port + 1
observed_thing=5    # index 5: observed
garbage_thing=6     # plain polled
flood_thing=8       # observed
burst=0
restart_times=()   # device restarts: "sessions_s flowing_s"
gateway_flows=()   # seconds from a new gateway's set-up to every thing's readings

gateway_down() {
  take_sample || true  # the figures of the dying process, up to now
  if [ "$1" = kill ]; then
    kill_process "$gateway_pid"
    log_event "gateway killed (SIGKILL)"
  else
    stop_process "$gateway_pid"
    log_event "gateway stopped (SIGTERM)"
  fi
  sleep 2
  start_gateway
  log_event "gateway started again (generation $generation)"
  # Its set-up, then every thing's readings (up to flow_wait after the set-up), measured by the
  # new process.
  local deadline=$((EPOCHSECONDS + gateway_wait)) flow="" set_up=false
  while [ "$EPOCHSECONDS" -lt "$deadline" ]; do
    sleep 1
    agent_figures || { agent_gone=true; return; }
    if [ $((EPOCHSECONDS % 5)) -eq 0 ]; then take_sample || true; else last_sample=$(control "$gateway_control" peek 2>/dev/null || true); fi
    if [ "$set_up" = false ] && [ -n "$(sample_field setup_s)" ]; then
      set_up=true
      deadline=$((EPOCHSECONDS + flow_wait))
    fi
    flow=$(sample_field flowing_s)
    [ -n "$flow" ] && break
  done
  if [ -n "$flow" ]; then
    gateway_flows+=("$flow")
    log_event "gateway set-up $(sample_field setup_s) s, every thing's readings $flow s after it"
  else
    log_event "gateway: $(sample_field flowing) of $things things delivered within $gateway_wait s (set-up: $(sample_field setup_s) s)"
    gateway_flows+=("null")
  fi
}

device_restart() {
  take_sample || true
  kill_process "$plain_pid"
  kill_process "$secure_pid"
  log_event "load devices killed"
  local started=$EPOCHREALTIME
  start_devices
  control "$gateway_control" mark >/dev/null || true
  log_event "load devices started again on the same ports"
  local deadline=$((EPOCHSECONDS + restart_wait)) sessions_s="" flow_s="" sessions
  while [ "$EPOCHSECONDS" -lt "$deadline" ] && { [ -z "$sessions_s" ] || [ -z "$flow_s" ]; }; do
    sleep 1
    agent_figures || { agent_gone=true; return; }
    if [ -z "$sessions_s" ]; then
      sessions=$(control "$secure_control" counts 2>/dev/null | grep -o 'sessions open [0-9]*' | awk '{ print $3 }') || true
      if [ "${sessions:-0}" -ge "$secured" ]; then
        sessions_s=$(awk -v a="${EPOCHREALTIME/,/.}" -v b="${started/,/.}" 'BEGIN { printf "%.1f", a - b }')
        log_event "every DTLS session back after $sessions_s s"
      fi
    fi
    if [ $((EPOCHSECONDS % 5)) -eq 0 ]; then
      take_sample || true
      flow_s=$(sample_field flowing_s)
      [ -n "$flow_s" ] && log_event "every thing's readings (observations included) back $flow_s s after the restart"
    fi
  done
  [ -n "$sessions_s" ] || log_event "${sessions:-0} of $secured DTLS sessions back within $restart_wait s"
  [ -n "$flow_s" ] || log_event "$(sample_field flowing) of $things things delivered again within $restart_wait s"
  restart_times+=("${sessions_s:-null} ${flow_s:-null}")
}

check_writes() {
  local deadline=$((EPOCHSECONDS + 30)) waiting written stored lost
  while [ "$EPOCHSECONDS" -lt "$deadline" ]; do
    waiting=$(control "$gateway_control" peek 2>/dev/null | grep -o '"burst_waiting":[0-9]*' | cut -d: -f2) || true
    [ "${waiting:-1}" = 0 ] && break
    sleep 1
  done
  written=$(control "$gateway_control" written | grep -v '^\.$' | sort) || true
  stored=$( { control "$plain_control" writes; control "$secure_control" writes; } | grep -v '^\.$' | sort) || true
  lost=$(comm -23 <(echo "$written") <(echo "$stored") | grep -c . || true)
  local confirmed
  confirmed=$(echo "$written" | grep -c . || true)
  echo "$burst $confirmed $lost" >>"$out/writes.txt"
  if [ "$lost" -gt 0 ]; then
    comm -23 <(echo "$written") <(echo "$stored") | head -n 5 >>"$out/lost-writes.txt"
    fail "burst $burst: $lost of $confirmed confirmed writes not found at the device"
  else
    log_event "burst $burst: all $confirmed confirmed writes found at the device"
  fi
}

run_action() {
  case "$1" in
    churn) log_event "churn: $(control "$gateway_control" churn "$churn_count" | tr -d '\n') things deleted and set up again" ;;
    writes)
      burst=$((burst + 1))
      log_event "writes: burst $burst, $(control "$gateway_control" writes "$writes_count" | tr -d '\n')"
      ;;
    check-writes) check_writes ;;
    gateway-kill) gateway_down kill ;;
    gateway-term) gateway_down term ;;
    silence)
      control "$plain_control" silence "$plain_port" "t/$plain_thing/0" "$silence_seconds" >/dev/null
      control "$plain_control" silence "$plain_port" "t/$observed_thing/0" "$silence_seconds" >/dev/null
      control "$secure_control" silence "$((secure_port + secure_thing / 3))" '*' "$silence_seconds" >/dev/null
      log_event "silence ${silence_seconds}s: things $((plain_thing + 1)) (plain), $((observed_thing + 1)) (observed), $((secure_thing + 1)) (secured)"
      ;;
    garbage-on)
      control "$plain_control" garbage "$plain_port" "t/$garbage_thing/0" on >/dev/null
      log_event "garbage on: thing $((garbage_thing + 1))"
      ;;
    garbage-off)
      control "$plain_control" garbage "$plain_port" "t/$garbage_thing/0" off >/dev/null
      log_event "garbage off: thing $((garbage_thing + 1))"
      ;;
    flood)
      log_event "flood ${flood_seconds}s: thing $((flood_thing + 1)) at 20000/s: $(control "$plain_control" flood "$plain_port" "t/$flood_thing/0" 20000 "$flood_seconds" | tr -d '\n')"
      ;;
    device-restart) device_restart ;;
    quiet) phase=quiet; log_event "quiet window" ;;
    quiet-end) check_levels "the faults of the cycle"; phase=faults; log_event "quiet window ends" ;;
  esac
}

phase=faults
start=$EPOCHSECONDS
half_rss=""
next_sample=$((EPOCHSECONDS + 5))
mapfile -t plan <"$schedule"
step=0
skip_check=false
while [ $((EPOCHSECONDS - start)) -lt "$total" ]; do
  if ! kill -0 "$agent_pid" 2>/dev/null || [ "$agent_gone" = true ]; then
    fail "the agent exited"
    break
  fi
  while [ "$step" -lt "${#plan[@]}" ] && [ "${plan[step]%% *}" -le $((EPOCHSECONDS - start)) ]; do
    action=${plan[step]#* }
    late=$((EPOCHSECONDS - start - ${plan[step]%% *}))
    # A fault that held the schedule up (a restart followed until all is back) leaves churn
    # and writes that fell due meanwhile out rather than bunching them up.
    if [ "$late" -gt 10 ] && { [ "$action" = churn ] || [ "$action" = writes ] || [ "$action" = check-writes ]; }; then
      log_event "$action left out: $late s late"
      [ "$action" = writes ] && skip_check=true
    elif [ "$action" = check-writes ] && [ "$skip_check" = true ]; then
      skip_check=false
    else
      [ "$action" = writes ] && skip_check=false
      run_action "$action"
    fi
    step=$((step + 1))
  done
  if [ "$EPOCHSECONDS" -ge "$next_sample" ]; then
    take_sample || true
    next_sample=$((EPOCHSECONDS + 5))
  fi
  if [ -z "$half_rss" ] && [ $((EPOCHSECONDS - start)) -ge $((total / 2)) ]; then
    half_rss=${figure[rss_kb]:-}
    log_event "half time: rss ${half_rss} kB"
  fi
  sleep 1
done
phase=end
log_event "faults over"
if kill -0 "$agent_pid" 2>/dev/null; then
  check_levels "the last faults"
  # Every command of the live stream answered (bounded), then the last figures.
  for _ in $(seq 30); do
    unacked=$(control "$gateway_control" peek 2>/dev/null | grep -o '"unacked":[0-9]*' | cut -d: -f2) || true
    [ "${unacked:-1}" = 0 ] && break
    sleep 1
  done
  take_sample || true
  [ "$(sample_field unacked)" = 0 ] || fail "$(sample_field unacked) commands of the live stream never acknowledged"
else
  fail "the agent exited"
fi
agent_starts=$(grep -c 'Starting' "$out/agent.log" || true)
[ "$agent_starts" -le 1 ] || fail "the agent started $agent_starts times"
log_event "end"

# --- figures, invariants, plot ------------------------------------------------------------------
printf '%s\n' "${restart_times[@]+"${restart_times[@]}"}" >"$out/device-restarts.txt"
printf '%s\n' "${gateway_flows[@]+"${gateway_flows[@]}"}" >"$out/gateway-flows.txt"
printf '%s\n' "${failures[@]+"${failures[@]}"}" >"$out/failures.txt"
python3 - "$out" "$half_rss" <<'EOF' || fail "a command acknowledged twice or never (see the table)"
import json, sys
out, half_rss = sys.argv[1], sys.argv[2]
samples = [json.loads(line) for line in open(f"{out}/samples.jsonl") if line.strip()]
# The counters are each gateway process's own: its last sample holds its totals.
last = {}
for s in samples:
    if "duplicate_acks" in s:
        last[s["gateway"]] = s
def total(key): return sum(s.get(key, 0) or 0 for s in last.values())
quiet = [s for s in samples if s.get("phase") == "quiet" and s.get("asked")]
readings = sum(s.get("readings", 0) for s in quiet)
missed = sum(s.get("missed", 0) for s in quiet)
asked = sum(s["asked"] for s in quiet)
lat99 = [s["latency_p99_ms"] for s in quiet if s.get("latency_p99_ms") is not None]
rss_end = samples[-1].get("rss_mb") if samples else None
half = float(half_rss) / 1024 if half_rss else None
growth = (rss_end - half) / half * 100 if half and rss_end else None
restarts = [l.split() for l in open(f"{out}/device-restarts.txt") if l.strip()]
flows = [l.strip() for l in open(f"{out}/gateway-flows.txt") if l.strip()]
writes = [l.split() for l in open(f"{out}/writes.txt")] if __import__("os").path.exists(f"{out}/writes.txt") else []
overdue = max((s.get("overdue", 0) or 0 for s in samples), default=0)
rows = [
    # Readings against those a gap of a thing's showed missing: exact whatever the sample periods.
    ("readings in quiet windows", f"{readings} of {readings + missed} ({readings / (readings + missed) * 100:.3f} %, goal >= 99.9 %); per second against asked: {readings / asked * 100:.2f} %" if asked and readings + missed else "no quiet window sampled"),
    ("latency p99 in quiet windows", f"max {max(lat99):.1f} ms" if lat99 else "n/a"),
    ("RSS", f"{half:.1f} MB at half time, {rss_end:.1f} MB at the end ({growth:+.1f} %, goal within 3 %)" if growth is not None else f"{rss_end} MB at the end"),
    ("agent CPU", f"mean {sum(s['agent_cpu_pct'] for s in samples if s.get('agent_cpu_pct') is not None) / max(1, sum(1 for s in samples if s.get('agent_cpu_pct') is not None)):.1f} % of one core"),
    ("threads / fds at the end", f"{samples[-1].get('threads')} / {samples[-1].get('fds')}" if samples else "n/a"),
    ("device restart: sessions / readings back", ", ".join(f"{a} s / {b} s" for a, b in restarts) + " (goal <= 30 s)" if restarts else "none"),
    ("gateway back: set-up end to all readings", ", ".join(f"{f} s" for f in flows) + " (goal <= 5 s)" if flows else "none"),
    ("write bursts", f"{len(writes)}, {sum(int(w[1]) for w in writes)} confirmed writes, {sum(int(w[2]) for w in writes)} lost"),
    ("commands / Acks", f"{total('commands')} / {total('acks')} ({total('failed_acks')} FAILURE)"),
    ("Acks twice / missing / overdue", f"{total('duplicate_acks')} / {total('missing_acks')} / max {overdue} waiting > 60 s"),
    ("action answers twice / stray", f"{total('duplicate_action_answers')} / {total('stray_action_answers')}"),
    ("gateway processes", f"{len(last)}"),
]
print()
for name, value in rows:
    print(f"{name:<44} {value}")
bad = total("duplicate_acks") + total("missing_acks") + total("duplicate_action_answers") + overdue
sys.exit(1 if bad else 0)
EOF

# The plot: readings and asked per second, latency p99, RSS, with the events marked.
if ! command -v gnuplot >/dev/null 2>&1; then
  echo "Installing gnuplot-nox" >&2
  sudo_cmd=""
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=sudo; fi
  $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends gnuplot-nox >&2 ||
    { $sudo_cmd apt-get update -q >&2 &&
      $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends gnuplot-nox >&2; } || true
fi
if command -v gnuplot >/dev/null 2>&1; then
  python3 - "$out" <<'EOF'
import json, sys
out = sys.argv[1]
samples = [json.loads(l) for l in open(f"{out}/samples.jsonl") if l.strip()]
t0 = samples[0]["t"] if samples else 0
with open(f"{out}/plot.dat", "w") as f:
    for s in samples:
        sec = s.get("seconds") or 0
        rate = s["readings"] / sec if sec and "readings" in s else float("nan")
        asked = s["asked"] / sec if sec and "asked" in s else float("nan")
        p99 = s.get("latency_p99_ms")
        f.write(f"{(s['t'] - t0) / 60:.3f} {rate:.1f} {asked:.1f} {p99 if p99 is not None else 'nan'} {s.get('rss_mb', 'nan')}\n")
with open(f"{out}/marks.gp", "w") as f:
    for line in open(f"{out}/events.log"):
        t, clock, what = line.rstrip("\n").split("\t", 2)
        if any(w in what for w in ("killed", "stopped (SIGTERM)", "silence", "flood", "garbage on", "quiet window")):
            x = (float(t) - t0) / 60
            f.write(f'set arrow from {x:.3f}, graph 0 to {x:.3f}, graph 1 nohead lc rgb "#bbbbbb" dt 2\n')
            f.write(f'set label "{what.split(":")[0][:18]}" at {x:.3f}, graph 0.98 rotate by 90 right font ",7" tc rgb "#888888"\n')
EOF
  gnuplot <<EOF || echo "soak.sh: the plot failed" >&2
set terminal pngcairo size 1200,800 noenhanced
set output "$out/soak.png"
set multiplot layout 2,1 title "CoAP agent soak: $things things, $minutes min"
set xlabel "minutes"
set xrange [0:*]
set grid
set ylabel "readings per second"
set yrange [0:*]
set y2label "latency p99 (ms, log)"
set logscale y2
set ytics nomirror
set y2tics
set key bottom left
load "$out/marks.gp"
plot "$out/plot.dat" using 1:2 with lines title "readings/s", \
     "$out/plot.dat" using 1:3 with lines dt 2 title "asked/s", \
     "$out/plot.dat" using 1:4 with lines axes x1y2 title "latency p99 ms"
unset logscale y2
unset y2tics
unset y2label
set ylabel "agent RSS (MB)"
set yrange [0:*]
plot "$out/plot.dat" using 1:5 with lines title "RSS MB"
unset multiplot
EOF
  [ -f "$out/soak.png" ] && echo "Wrote $out/soak.png" >&2
fi

echo
if [ ${#failures[@]} -gt 0 ]; then
  echo "BROKEN invariants:"
  printf '  %s\n' "${failures[@]}"
  echo "Logs and samples: $out"
  exit 1
fi
echo "Every invariant held (no write lost, every command acknowledged once, agent up throughout, levels back)."
echo "Logs and samples: $out"
