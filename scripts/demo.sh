#!/usr/bin/env bash
# Watch the CoAP agent work without the IoT platform: installs what is missing, builds the
# agent and both simulators (optimised, in build-release), then starts two simulated CoAP
# devices (coap-device-sim), a simulated gateway playing the example scenario
# (coap-gateway-sim) and the agent between them, and shows the gateway's live view.
#   scripts/demo.sh                 # 30 seconds (the first run builds for several minutes)
#   scripts/demo.sh --duration 120  # longer; --duration 0 runs until Ctrl-C
#   scripts/demo.sh --tls           # over mutual TLS, with a throw-away CA made by openssl
#   scripts/demo.sh --dtls          # secured devices: DTLS with a pre-shared key per device
# Ctrl-C ends it early. Everything started here is stopped on the way out, and the logs stay
# in build-release/demo-logs (the throw-away TLS certificates and keys are deleted; the --dtls
# copies of the example files, with their made-up demo keys, stay beside the logs).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

duration=30
tls=no
dtls=no
while [ $# -gt 0 ]; do
  case "$1" in
    --tls)
      tls=yes
      shift
      ;;
    --dtls)
      dtls=yes
      shift
      ;;
    --duration)
      duration="${2:-}"
      shift 2 || { echo "demo.sh: --duration needs a number of seconds" >&2; exit 2; }
      ;;
    --duration=*)
      duration="${1#--duration=}"
      shift
      ;;
    -h|--help)
      sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "demo.sh: unknown argument '$1' (try --help)" >&2
      exit 2
      ;;
  esac
done
if ! [[ "$duration" =~ ^[0-9]+$ ]]; then
  echo "demo.sh: --duration needs a whole number of seconds, not '$duration'" >&2
  exit 2
fi

bash scripts/install-deps.sh >&2
build=build-release
if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "Configuring $build (the first build takes several minutes)" >&2
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >&2
fi
cmake --build "$build" -j "$(nproc)" --target coap-agent coap-device-sim coap-gateway-sim >&2

logs="$root/$build/demo-logs"
mkdir -p "$logs"
device_log="$logs/device-sim.log"
gateway_log="$logs/gateway-sim.log"
agent_log="$logs/agent.log"
dtls_devices="$logs/dtls-devices.yaml"  # --dtls: the example files with DTLS keys
dtls_scenario="$logs/dtls-scenario.yaml"
: >"$device_log"
: >"$gateway_log"
: >"$agent_log"
token=demo-token

device_pid=""
gateway_pid=""
agent_pid=""
view_pid=""
tls_dir=""

# Sends SIGTERM to a child and waits up to 10 s for it; kills it if it will not stop.
stop() {
  local pid="$1" name="$2"
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "$name did not stop within 10 s; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  # The agent first, so that it disconnects its devices and ends its stream in order.
  stop "$agent_pid" coap-agent
  stop "$gateway_pid" coap-gateway-sim
  stop "$device_pid" coap-device-sim
  if [ -n "$view_pid" ]; then
    kill "$view_pid" 2>/dev/null || true
    wait "$view_pid" 2>/dev/null || true
  fi
  if [ -n "$tls_dir" ]; then
    rm -rf "$tls_dir"
  fi
  echo
  echo "Demo stopped; nothing it started is left running. Logs:"
  echo "  gateway simulator (the view above): $gateway_log"
  echo "  device simulator (every CoAP request): $device_log"
  echo "  agent: $agent_log"
  if [ "$dtls" = yes ]; then
    echo "  devices and scenario with their DTLS keys: $dtls_devices, $dtls_scenario"
  fi
  exit "$status"
}
trap cleanup EXIT
# Ctrl-C or a termination signal is the normal way to end the demo early.
trap 'exit 0' INT TERM

# Waits up to 30 s until `file` holds `text`; fails early when process `pid` has ended.
wait_for() {
  local file="$1" text="$2" pid="$3" name="$4"
  for _ in $(seq 300); do
    grep -q -- "$text" "$file" && return 0
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "$name ended early; its output:" >&2
      cat "$file" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "$name did not start within 30 s; its output:" >&2
  cat "$file" >&2
  return 1
}

# --tls: a throw-away CA, a gateway certificate for 127.0.0.1 and an agent certificate, all
# issued by it, in a temporary folder deleted on the way out.
gateway_tls=()
agent_tls=()
if [ "$tls" = yes ]; then
  tls_dir=$(mktemp -d "${TMPDIR:-/tmp}/coap-demo-tls.XXXXXX")
  cat >"$tls_dir/openssl.cnf" <<'EOF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost
[client]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
EOF
  new_key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -noenc)
  openssl req -x509 -config "$tls_dir/openssl.cnf" -extensions ca -subj "/CN=Demo CA" -days 1 \
    "${new_key[@]}" -keyout "$tls_dir/ca.key" -out "$tls_dir/ca.pem" 2>/dev/null
  for who in gateway agent; do
    extensions=server
    [ "$who" = agent ] && extensions=client
    openssl req -new -config "$tls_dir/openssl.cnf" -subj "/CN=demo-$who" "${new_key[@]}" \
      -keyout "$tls_dir/$who.key" -out "$tls_dir/$who.csr" 2>/dev/null
    openssl x509 -req -in "$tls_dir/$who.csr" -CA "$tls_dir/ca.pem" -CAkey "$tls_dir/ca.key" \
      -CAcreateserial -days 1 -extfile "$tls_dir/openssl.cnf" -extensions "$extensions" \
      -out "$tls_dir/$who.pem" 2>/dev/null
  done
  gateway_tls=(--tls-cert "$tls_dir/gateway.pem" --tls-key "$tls_dir/gateway.key" --tls-client-ca "$tls_dir/ca.pem")
  agent_tls=(--tls-ca "$tls_dir/ca.pem" --tls-cert "$tls_dir/agent.pem" --tls-key "$tls_dir/agent.key")
fi

# --dtls: the same devices and scenario, each device serving DTLS-PSK with its own identity
# and key, which the scenario's configurations carry in their "security" member: copies of the
# example files with those lines added, kept with the logs (the keys are the demo's own,
# written here in plain view).
devices_file=tools/devicesim/example-devices.yaml
scenario_file=tools/gatewaysim/example-scenario.yaml
if [ "$dtls" = yes ]; then
  sed -e 's/^\(    listen: 127.0.0.1:\(568[34]\)\)$/\1\n    psk_identity: device-\2\n    psk_key: demo-key-\2/' \
    "$devices_file" >"$dtls_devices"
  sed -e 's/^\(      address: {ip: 127.0.0.1, port: \(568[34]\)}\)$/\1\n      security: {mode: psk, identity: device-\2, key: demo-key-\2}/' \
    "$scenario_file" >"$dtls_scenario"
  for file in "$dtls_devices" "$dtls_scenario"; do
    if [ "$(grep -c 'demo-key-568[34]' "$file")" != 2 ]; then
      echo "demo.sh: $file did not get a key for each device; do the example files still list them?" >&2
      exit 1
    fi
  done
  devices_file="$dtls_devices"
  scenario_file="$dtls_scenario"
fi

"$build/coap-device-sim" --config "$devices_file" >"$device_log" 2>&1 &
device_pid=$!
wait_for "$device_log" "meter listening on" "$device_pid" coap-device-sim

# Port 0: a free port, so that a gateway already on 9090 does not get in the way.
"$build/coap-gateway-sim" --listen 127.0.0.1:0 --scenario "$scenario_file" \
  --token "$token" ${gateway_tls[@]+"${gateway_tls[@]}"} >"$gateway_log" 2>&1 &
gateway_pid=$!
wait_for "$gateway_log" "listening" "$gateway_pid" coap-gateway-sim
gateway=$(sed -n 's/.*listening *on \([^ ]*\) with.*/\1/p' "$gateway_log" | head -n 1)

echo "Devices: thermostat on 127.0.0.1:5683, meter on 127.0.0.1:5684 (${devices_file#"$root/"})"
if [ "$dtls" = yes ]; then
  echo "DTLS:    both devices serve DTLS-PSK (identities device-5683 and device-5684): the example"
  echo "         devices and scenario with a key added for each device"
fi
echo "Gateway: $gateway, scenario ${scenario_file#"$root/"}"
echo "         thermostat's heating is observed, found by service discovery (the thermostat lists it"
echo "         as observable at /.well-known/core): each flip arrives as the device notifies it; the rest is polled"
agent_shown="coap-agent --id demo-agent --token $token --gateway $gateway"
if [ "$tls" = yes ]; then
  echo "TLS:     mutual, with a throw-away CA in $tls_dir (deleted at the end)"
  agent_shown="$agent_shown --tls-ca ca.pem --tls-cert agent.pem --tls-key agent.key"
fi
if [ "$duration" -gt 0 ]; then
  echo "Agent:   $agent_shown; the view runs for $duration s (Ctrl-C stops it)"
else
  echo "Agent:   $agent_shown; the view runs until Ctrl-C"
fi
echo "----- live view of the gateway simulator: Acks, READ/WROTE values, thing states, action results -----"

tail -n +1 -f "$gateway_log" &
view_pid=$!
"$build/coap-agent" --id demo-agent --token "$token" --gateway "$gateway" ${agent_tls[@]+"${agent_tls[@]}"} \
  >"$agent_log" 2>&1 &
agent_pid=$!

elapsed=0
while [ "$duration" -eq 0 ] || [ "$elapsed" -lt "$duration" ]; do
  if ! kill -0 "$agent_pid" 2>/dev/null; then
    sleep 0.5  # let the view show the last events
    echo "coap-agent ended by itself; the end of its log:" >&2
    tail -n 20 "$agent_log" >&2
    exit 1
  fi
  sleep 1
  elapsed=$((elapsed + 1))
done
