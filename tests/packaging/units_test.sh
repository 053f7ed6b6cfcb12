#!/usr/bin/env bash
# The systemd units as shipped: coap-agent.service and the template coap-agent@.service,
# rendered for an instance. Checks what each hands the agent (configuration and key files as
# credentials, never on the command line), that both carry the same hardening and restart
# policy, and, where systemd-analyze exists, that systemd accepts them (verify, with
# /usr/bin/coap-agent replaced by the build's binary) and rates their exposure as low.
#   tests/packaging/units_test.sh SOURCE_DIR AGENT_BINARY
set -euo pipefail
source_dir=${1:?the source folder}
agent=${2:?the coap-agent binary}
single=$source_dir/packaging/coap-agent.service
template=$source_dir/packaging/coap-agent@.service
instance=site-a

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The [Service] lines of a unit file, comments and blank lines dropped.
service_lines() {
  awk '/^\[/{section=$0; next} section=="[Service]" && !/^[[:space:]]*(#|$)/' "$1"
}
# The template as systemd renders it for an instance: %i is the instance name.
mkdir "$work/rendered"
rendered=$work/rendered/coap-agent@$instance.service
sed "s/%i/$instance/g" "$template" >"$rendered"

has_line() {  # UNIT LINE
  service_lines "$1" | grep -qxF -- "$2" || fail "$(basename "$1") lacks '$2'"
}

# What each unit hands the agent. The configuration and the key directory are credentials.
exec_start='ExecStart=/usr/bin/coap-agent --config-file=${CREDENTIALS_DIRECTORY}/agent.yaml'
for unit in "$single" "$rendered"; do
  has_line "$unit" "$exec_start"
done
has_line "$single" 'LoadCredential=agent.yaml:/etc/coap-agent/agent.yaml'
has_line "$single" 'LoadCredential=credentials:/etc/coap-agent/credentials'
has_line "$rendered" "LoadCredential=agent.yaml:/etc/coap-agent/$instance.yaml"
has_line "$rendered" "LoadCredential=credentials:/etc/coap-agent/$instance.d"
has_line "$rendered" "SyslogIdentifier=coap-agent-$instance"
# Its own dynamic user: two instances must not share a uid.
has_line "$rendered" "User=coap-agent-$instance"
for unit in "$single" "$rendered"; do
  # A missing key directory must not stop the start: the credential has a fallback value.
  service_lines "$unit" | grep -q '^SetCredential=credentials:.' ||
    fail "$(basename "$unit") has no fallback for the credentials directory"
  # No secret through the environment or a world-readable file.
  if service_lines "$unit" | grep -Eq '^(Environment|EnvironmentFile|PassEnvironment)='; then
    fail "$(basename "$unit") sets an environment"
  fi
done

# The hardening and the restart policy, with the values the README promises.
for line in DynamicUser=yes UMask=0077 NoNewPrivileges=yes CapabilityBoundingSet= AmbientCapabilities= \
  ProtectSystem=strict ProtectHome=yes PrivateTmp=yes PrivateDevices=yes ProtectKernelTunables=yes \
  ProtectKernelModules=yes ProtectKernelLogs=yes ProtectControlGroups=yes ProtectClock=yes \
  ProtectHostname=yes ProtectProc=invisible ProcSubset=pid 'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX' \
  RestrictNamespaces=yes RestrictRealtime=yes RestrictSUIDSGID=yes LockPersonality=yes \
  MemoryDenyWriteExecute=yes SystemCallArchitectures=native SystemCallFilter=@system-service \
  Type=exec Restart=on-failure RestartPreventExitStatus=2 KillSignal=SIGTERM LimitNOFILE=131072; do
  for unit in "$single" "$rendered"; do
    has_line "$unit" "$line"
  done
done
# Beyond the credentials, the log identifier and the user the two units run the agent alike: a
# setting added to one and forgotten in the other is a failure.
per_unit='^(LoadCredential|SetCredential|SyslogIdentifier|User)='
if ! diff <(service_lines "$single" | grep -Ev "$per_unit") <(service_lines "$rendered" | grep -Ev "$per_unit") \
  >"$work/diff"; then
  fail "the two units differ beyond credentials, log identifier and user:"
  cat "$work/diff" >&2
fi
grep -qx 'WantedBy=multi-user.target' "$template" || fail "the template is not wanted by multi-user.target"

if command -v systemd-analyze >/dev/null 2>&1; then
  # systemd checks the files; the binary they start is the build's, at its absolute path.
  mkdir "$work/units"
  sed "s|/usr/bin/coap-agent|$agent|" "$single" >"$work/units/coap-agent.service"
  sed "s|/usr/bin/coap-agent|$agent|" "$template" >"$work/units/coap-agent@.service"
  ln -s coap-agent@.service "$work/units/coap-agent@$instance.service"
  for name in coap-agent.service "coap-agent@$instance.service"; do
    if ! systemd-analyze verify "$work/units/$name" >"$work/verify" 2>&1; then
      fail "systemd-analyze verify $name:"
      cat "$work/verify" >&2
    fi
    # "→ Overall exposure level for NAME: 1.6 OK"; 0 is the best, 10 the worst.
    level=$(systemd-analyze security --offline=yes "$work/units/$name" 2>/dev/null |
      sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    if [ -z "$level" ] || ! awk -v l="$level" 'BEGIN { exit !(l <= 2.0) }'; then
      fail "$name: exposure level '${level}' above 2.0 (systemd-analyze security --offline=yes)"
    fi
  done
else
  echo "systemd-analyze not found: the units are checked as text only"
fi

if [ "$failures" -ne 0 ]; then
  echo "units_test: $failures failure(s)" >&2
  exit 1
fi
echo "units_test: ok"
