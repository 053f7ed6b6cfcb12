#!/usr/bin/env bash
# Runs the packaged units under a real systemd: boots a Debian 12 root (made once with
# debootstrap, kept in build-release/systemd-root) with systemd-nspawn, installs the packages of
# scripts/package.sh in it and checks, against the gateway simulator: coap-agent.service
# plaintext and with TLS key files from /etc/coap-agent/credentials/, the failure of a root-only
# key named by absolute path, the devices' DTLS files from the same directory, a missing
# credentials directory, two instances of coap-agent@.service (own users, own metrics, own log
# identifier), an instance without its configuration, an upgrade (instances restarted,
# agent.yaml kept) and a removal (instances stopped). Not part of CI: making the root takes
# minutes. Needs root (a non-root caller goes through sudo); installs what is missing:
# debootstrap, systemd-container (systemd-nspawn) and, through scripts/package.sh, what the
# build needs.
#   scripts/systemd-check.sh
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  exec sudo bash "$0" "$@"
fi

# Idempotent, as scripts/install-deps.sh: `apt-get update` and the installation run only when a
# package is missing.
packages=(debootstrap systemd-container)
missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing missing packages: ${missing[*]}" >&2
  apt-get update -q >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi

root=$PWD/build-release/systemd-root
nspawn=(systemd-nspawn --quiet --register=no --keep-unit -D "$root")

# systemd-nspawn keeps a directory per container under /run/systemd/nspawn/propagate and empties
# it at the end only on a temporary file system; where /run is on a disk (a host whose init is
# not systemd) it says "Attempted to remove disk file system under ..." instead. There the check
# gives it a tmpfs of its own for the run.
nspawn_run=/run/systemd/nspawn
nspawn_tmpfs=no
cleanup() {
  if [ "$nspawn_tmpfs" = yes ]; then
    umount "$nspawn_run" || true
  fi
}
trap cleanup EXIT
mkdir -p "$nspawn_run"
case "$(stat -f -c %T "$nspawn_run")" in
  tmpfs | ramfs) ;;
  *)
    mount -t tmpfs -o mode=0755 tmpfs "$nspawn_run"
    nspawn_tmpfs=yes
    ;;
esac

if [ ! -x "$root/usr/bin/curl" ]; then
  rm -rf "$root"
  mkdir -p "$(dirname "$root")"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,curl,openssl bookworm "$root" \
    http://deb.debian.org/debian >&2
fi
mapfile -t debs < <(bash scripts/package.sh)
rm -rf "$root/opt/debs" && mkdir -p "$root/opt/debs" && cp "${debs[@]}" "$root/opt/debs/"
# A clean slate: no package, no configuration, no instance left from an earlier run.
"${nspawn[@]}" --pipe sh -c 'dpkg --purge coap-agent-simulators coap-agent >/dev/null 2>&1;
  rm -rf /etc/coap-agent /etc/systemd/system/multi-user.target.wants/coap-agent@*;
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends /opt/debs/*.deb' >&2

cat >"$root/opt/check.sh" <<'PROBE'
#!/bin/sh
# Inside the booted container; "ok ..." or "FAIL ..." per check.
set -u
ok() { echo "ok   $*"; }
bad() { echo "FAIL $*"; }
check() { if [ "$2" = "$3" ]; then ok "$1: $2"; else bad "$1: '$2', expected '$3'"; fi; }
healthz() {  # PORT WANT
  code=""; i=0
  while [ $i -lt 40 ]; do
    code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$1/healthz")
    [ "$code" = "$2" ] && break
    sleep 0.5; i=$((i + 1))
  done
  check "/healthz on $1" "$code" "$2"
}
prop() { systemctl show "$1" -p "$2" --value; }
systemd-run --quiet --unit=gateway /usr/bin/coap-gateway-sim --listen 127.0.0.1:9090
cd /etc/coap-agent/credentials
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj /CN=ca 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout agent.key -out agent.csr -subj /CN=agent \
  2>/dev/null
openssl x509 -req -in agent.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out agent.pem -days 2 2>/dev/null
rm -f ca.key agent.csr ca.srl
chmod 600 ./*
cd /

conf=/etc/coap-agent/agent.yaml
sed -i 's/^id: ""/id: single/; s/^token: ""/token: t/' $conf
echo 'metrics-listen: 127.0.0.1:9102' >>$conf
systemctl start coap-agent
healthz 9102 200
systemctl stop coap-agent
check "single unit, plaintext: result" "$(prop coap-agent Result)/$(prop coap-agent ExecMainStatus)" success/0

printf 'tls-ca: credentials_ca.pem\ntls-cert: credentials_agent.pem\ntls-key: credentials_agent.key\n' >>$conf
systemctl start coap-agent
healthz 9102 503  # TLS to a plaintext gateway: the files were read, the handshake fails
check "single unit, TLS files as credentials: running" "$(systemctl is-active coap-agent)" active
systemctl stop coap-agent
check "single unit, TLS: result" "$(prop coap-agent Result)/$(prop coap-agent ExecMainStatus)" success/0

install -m 0600 /etc/coap-agent/credentials/agent.key /etc/coap-agent/root-only.key
sed -i 's|^tls-key: .*|tls-key: /etc/coap-agent/root-only.key|' $conf
systemctl start coap-agent
sleep 2
journalctl -u coap-agent -o cat | grep -q "cannot read the tls-key file /etc/coap-agent/root-only.key: Permission denied" &&
  ok "a root-only key named by absolute path is refused" || bad "no 'Permission denied' for the root-only key"
systemctl stop coap-agent
systemctl reset-failed coap-agent 2>/dev/null
sed -i '/^tls-/d' $conf

logged() {  # TEXT: waits up to 20 s for it in the unit's log
  i=0
  while [ $i -lt 40 ]; do
    journalctl -u coap-agent -o cat | grep -q "$1" && return 0
    sleep 0.5; i=$((i + 1))
  done
  return 1
}
printf 'dtls-ca: credentials_ca.pem\ndtls-cert: credentials_agent.pem\ndtls-key: credentials_agent.key\n' >>$conf
systemctl start coap-agent
healthz 9102 200  # the devices' DTLS files were read at start-up
systemctl stop coap-agent
check "single unit, DTLS files as credentials: result" "$(prop coap-agent Result)/$(prop coap-agent ExecMainStatus)" \
  success/0
sed -i 's/^dtls-key: .*/dtls-key: credentials_none.key/' $conf
systemctl start coap-agent
logged "cannot read the dtls-key file /run/credentials/coap-agent.service/credentials_none.key: No such file" &&
  ok "a dtls-key is looked for among the credentials" || bad "no 'cannot read the dtls-key file' for a missing one"
systemctl stop coap-agent
systemctl reset-failed coap-agent 2>/dev/null
sed -i '/^dtls-/d' $conf

mv /etc/coap-agent/credentials /etc/coap-agent/credentials.away
systemctl start coap-agent
healthz 9102 200
systemctl stop coap-agent
check "single unit without credentials/: result" "$(prop coap-agent Result)/$(prop coap-agent ExecMainStatus)" success/0
mv /etc/coap-agent/credentials.away /etc/coap-agent/credentials

install -m 0600 /dev/null /etc/coap-agent/site-a.yaml
printf 'id: site-a\ntoken: a\ngateway: 127.0.0.1:9090\nmetrics-listen: 127.0.0.1:9111\n' >/etc/coap-agent/site-a.yaml
printf 'tls-ca: credentials_ca.pem\ntls-cert: credentials_agent.pem\ntls-key: credentials_agent.key\n' \
  >>/etc/coap-agent/site-a.yaml
install -d -m 0700 /etc/coap-agent/site-a.d
cp -p /etc/coap-agent/credentials/* /etc/coap-agent/site-a.d/
install -m 0600 /dev/null /etc/coap-agent/site-b.yaml
printf 'id: site-b\ntoken: b\ngateway: 127.0.0.1:9090\nmetrics-listen: 127.0.0.1:9112\n' >/etc/coap-agent/site-b.yaml
systemctl enable --quiet --now coap-agent@site-a coap-agent@site-b
healthz 9111 503
healthz 9112 200
check "site-a user" "$(prop coap-agent@site-a User)" coap-agent-site-a
check "site-b user" "$(prop coap-agent@site-b User)" coap-agent-site-b
uid_a=$(awk '/^Uid:/ {print $2}' /proc/"$(prop coap-agent@site-a MainPID)"/status)
uid_b=$(awk '/^Uid:/ {print $2}' /proc/"$(prop coap-agent@site-b MainPID)"/status)
[ -n "$uid_a" ] && [ "$uid_a" != "$uid_b" ] && ok "the instances run as different uids ($uid_a, $uid_b)" ||
  bad "instance uids '$uid_a' and '$uid_b'"
journalctl -t coap-agent-site-b -o cat | grep -q "Connecting to the gateway" &&
  ok "site-b logs as coap-agent-site-b" || bad "nothing logged as coap-agent-site-b"
systemctl start coap-agent@site-c 2>/dev/null
check "an instance without its yaml" "$(prop coap-agent@site-c Result)/$(prop coap-agent@site-c ExecMainStatus)" \
  exit-code/243

pid_a=$(prop coap-agent@site-a MainPID)
DEBIAN_FRONTEND=noninteractive dpkg -i /opt/debs/coap-agent_*.deb >/dev/null 2>&1
check "upgrade: dpkg" "$?" 0
[ "$(prop coap-agent@site-a MainPID)" != "$pid_a" ] && ok "upgrade restarted site-a" || bad "upgrade left site-a's process"
grep -q '^id: single' $conf && ok "upgrade kept agent.yaml" || bad "upgrade replaced agent.yaml"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -q coap-agent-simulators coap-agent >/dev/null 2>&1
check "removal stopped site-a" "$(prop coap-agent@site-a ActiveState)/$(prop coap-agent@site-a ExecMainStatus)" \
  inactive/0
check "removal stopped site-b" "$(prop coap-agent@site-b ActiveState)/$(prop coap-agent@site-b ExecMainStatus)" \
  inactive/0
PROBE
chmod +x "$root/opt/check.sh"
cat >"$root/etc/systemd/system/coap-agent-check.service" <<'UNIT'
[Unit]
After=multi-user.target
[Service]
Type=oneshot
ExecStart=/bin/sh -c '/opt/check.sh >/opt/check.out 2>&1; systemctl poweroff'
UNIT
ln -sf /etc/systemd/system/coap-agent-check.service "$root/etc/systemd/system/multi-user.target.wants/"
rm -f "$root/opt/check.out"
timeout 300 "${nspawn[@]}" --boot --console=pipe >"$root/opt/boot.log" 2>&1 || true
rm -f "$root/etc/systemd/system/multi-user.target.wants/coap-agent-check.service"
if [ ! -s "$root/opt/check.out" ]; then
  echo "systemd-check: the container produced no result; its console: $root/opt/boot.log" >&2
  exit 1
fi
cat "$root/opt/check.out"
if grep -q '^FAIL' "$root/opt/check.out" || ! grep -q '^ok   removal stopped site-b' "$root/opt/check.out"; then
  echo "systemd-check: failed" >&2
  exit 1
fi
echo "systemd-check: ok"
