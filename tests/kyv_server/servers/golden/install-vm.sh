set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

echo 'eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee  /root/kyv-agent.upload' | sha256sum -c --quiet -

id -u kyv >/dev/null 2>&1 || useradd --system --create-home --home-dir /var/lib/kyv --shell /usr/sbin/nologin kyv
uid=$(id -u kyv)

# Containers get a sub-id range of their own; incus may map the agent's uid
# 1:1 through restricted.idmap.uid in each org's project.
changed=0
for line in "root:1000000:1000000000" "root:$uid:1"; do
  for f in /etc/subuid /etc/subgid; do
    if ! grep -qxF "$line" "$f" 2>/dev/null; then
      echo "$line" >> "$f"
      changed=1
    fi
  done
done

if ! command -v incus >/dev/null 2>&1; then
  apt-get update
  apt-get install -y --no-install-recommends curl ca-certificates
  install -d -m 0755 /etc/apt/keyrings
  curl -fsSL 'https://pkgs.zabbly.com/key.asc' -o /etc/apt/keyrings/zabbly.asc
  # shellcheck disable=SC1091
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  {
    echo "Enabled: yes"
    echo "Types: deb"
    echo "URIs: https://pkgs.zabbly.com/incus/stable"
    echo "Suites: $codename"
    echo "Components: main"
    echo "Architectures: $(dpkg --print-architecture)"
    echo "Signed-By: /etc/apt/keyrings/zabbly.asc"
  } > /etc/apt/sources.list.d/zabbly-incus-stable.sources
  apt-get update
  apt-get install -y --no-install-recommends incus
elif [ "$changed" = 1 ]; then
  systemctl restart incus.service || true
fi

if [ -z "$(incus storage list --format csv 2>/dev/null)" ]; then
  incus admin init --auto
fi

usermod -aG incus-admin kyv

install -m 0755 '/root/kyv-agent.upload' /usr/local/bin/kyv
rm -f '/root/kyv-agent.upload'
command -v ufw >/dev/null 2>&1 || { apt-get update; apt-get install -y --no-install-recommends ufw; }
ufw allow proto tcp from '10.120.0.1' to any port 7443
ufw --force enable

# The local registry, for builds; host setup then installs its CA.
runuser -u kyv -- env HOME=/var/lib/kyv /usr/local/bin/kyv registry setup --state-dir /var/lib/kyv/state ||
  echo "kyv: the local registry could not be set up; builds on this server will fail" >&2
/usr/local/bin/kyv host setup --user kyv

install -d -o kyv -g kyv -m 0700 /etc/kyv-agent
cat > /etc/kyv-agent/ca.crt <<'KYV_EOF'
-----BEGIN CERTIFICATE-----
CA
-----END CERTIFICATE-----
KYV_EOF
umask 077
cat > /etc/kyv-agent/tls.crt.new <<'KYV_EOF'
-----BEGIN CERTIFICATE-----
LEAF
-----END CERTIFICATE-----
KYV_EOF
cat > /etc/kyv-agent/tls.key.new <<'KYV_EOF'
-----BEGIN PRIVATE KEY-----
SECRET
-----END PRIVATE KEY-----
KYV_EOF
mv /etc/kyv-agent/tls.crt.new /etc/kyv-agent/tls.crt
mv /etc/kyv-agent/tls.key.new /etc/kyv-agent/tls.key
chown kyv:kyv /etc/kyv-agent/ca.crt /etc/kyv-agent/tls.crt /etc/kyv-agent/tls.key
chmod 0644 /etc/kyv-agent/ca.crt
umask 022

cat > /etc/systemd/system/kyv-agent.service <<'KYV_EOF'
[Unit]
Description=kyv agent (kyv serve --agent, managed by a kyv control plane)
After=network-online.target incus.socket
Wants=network-online.target incus.socket

[Service]
Type=simple
User=kyv
SupplementaryGroups=incus-admin
WorkingDirectory=/var/lib/kyv
Environment=HOME=/var/lib/kyv
Environment=KYV_SERVE_SOCKET=/run/kyv/serve.sock
RuntimeDirectory=kyv
RuntimeDirectoryMode=0700
ExecStart=/usr/local/bin/kyv serve --agent --agent-listen 0.0.0.0:7443 --agent-tls /etc/kyv-agent --state-dir /var/lib/kyv/state
Restart=always
RestartSec=2

[Install]
WantedBy=multi-user.target
KYV_EOF

# The upgrade helper: `kyv server upgrade` stages a binary, this installs it.
install -d -m 0755 /usr/local/lib/kyv
cat > /usr/local/lib/kyv/agent-upgrade.new <<'KYV_HELPER_EOF'
#!/bin/sh
# Installs the kyv binary the control plane staged, restarts the agent and
# puts the previous binary back unless the control plane confirms the new
# one within the window its unit sets (120 s by default). Written by kyv;
# run by kyv-agent-upgrade.service.
set -u

window=${KYV_UPGRADE_WINDOW:-120}
case "$window" in '' | *[!0-9]*) window=120 ;; esac

d=/var/lib/kyv/state/upgrade
bin=/usr/local/bin/kyv

[ -e "$d/request" ] || exit 0
rm -f "$d/request" "$d/confirmed"

# The agent's user owns $d and may have planted links under any name in it:
# files there are read without following links, and every result goes into
# a file this script creates itself (exclusively) before it is renamed.
hexof() {
  dd if="$1" iflag=nofollow bs=4096 count=1 2>/dev/null | tr -cd '0-9a-f' | cut -c1-64
}
want=$(hexof "$d/sha256")

report() {
  r=$(mktemp -u "$d/result.XXXXXX")
  if (set -C; printf '{"state":"%s","sha256":"%s","at":%s,"message":"%s"}\n' "$1" "$want" "$(date +%s)" "$2" > "$r") 2>/dev/null; then
    chown -h kyv:kyv "$r" 2>/dev/null || true
    mv -f "$r" "$d/result"
  fi
  echo "kyv-agent-upgrade: $1: $2"
}

if [ "${#want}" -ne 64 ]; then
  report failed "no sha256 was staged"
  exit 1
fi

if [ -L "$d/kyv.new" ] || [ ! -f "$d/kyv.new" ]; then
  report failed "the staged binary is not a regular file"
  exit 1
fi

tmp=$(mktemp /usr/local/bin/.kyv.XXXXXX) || { report failed "mktemp failed"; exit 1; }
# Private until its digest matches: a copy of anything else never becomes
# readable by others.
if ! chmod 0700 "$tmp" || ! dd if="$d/kyv.new" iflag=nofollow of="$tmp" bs=1048576 2>/dev/null; then
  rm -f "$tmp"
  report failed "the staged binary could not be copied"
  exit 1
fi
if ! printf '%s  %s\n' "$want" "$tmp" | sha256sum -c --quiet - >/dev/null 2>&1; then
  rm -f "$tmp"
  report failed "the staged binary does not match its sha256"
  exit 1
fi
chmod 0755 "$tmp"
if ! runuser -u kyv -- "$tmp" --version >/dev/null 2>&1; then
  rm -f "$tmp"
  report failed "the staged binary does not run"
  exit 1
fi
if ! cp -p "$bin" "$bin.prev"; then
  rm -f "$tmp"
  report failed "could not keep the previous binary"
  exit 1
fi
mv -f "$tmp" "$bin"
report restarting "installed; waiting for the control plane to confirm"
systemctl reset-failed kyv-agent.service >/dev/null 2>&1 || true
systemctl restart kyv-agent.service

i=0
while [ "$i" -lt "$window" ]; do
  if [ -f "$d/confirmed" ] && [ "$(hexof "$d/confirmed")" = "$want" ]; then
    rm -f "$d/kyv.new" "$d/kyv.new.part" "$d/confirmed"
    report "done" "upgraded"
    exit 0
  fi
  sleep 1
  i=$((i + 1))
done

# A copy keeps kyv.prev for another rollback; without room for it the
# previous binary itself is moved back.
if cp -p "$bin.prev" "$bin.rollback"; then
  mv -f "$bin.rollback" "$bin"
else
  rm -f "$bin.rollback"
  if ! mv -f "$bin.prev" "$bin"; then
    report failed "the new agent was not confirmed within $window s and the previous binary could not be put back"
    exit 1
  fi
fi
systemctl reset-failed kyv-agent.service >/dev/null 2>&1 || true
systemctl restart kyv-agent.service
report rolled_back "the new agent was not confirmed within $window s: the previous binary is back"
exit 1
KYV_HELPER_EOF
chmod 0755 /usr/local/lib/kyv/agent-upgrade.new && mv -f /usr/local/lib/kyv/agent-upgrade.new /usr/local/lib/kyv/agent-upgrade
cat > /etc/systemd/system/kyv-agent-upgrade.service <<'KYV_HELPER_EOF'
[Unit]
Description=Install the kyv agent binary its control plane staged

[Service]
Type=oneshot
ExecStart=/usr/local/lib/kyv/agent-upgrade
Environment=KYV_UPGRADE_WINDOW=120
TimeoutStartSec=300
KYV_HELPER_EOF
cat > /etc/systemd/system/kyv-agent-upgrade.path <<'KYV_HELPER_EOF'
[Unit]
Description=Watch for a kyv agent upgrade its control plane staged

[Path]
PathExists=/var/lib/kyv/state/upgrade/request

[Install]
WantedBy=multi-user.target
KYV_HELPER_EOF
[ -d /var/lib/kyv/state ] || install -d -o kyv -g kyv -m 0750 /var/lib/kyv/state
install -d -o kyv -g kyv -m 0700 /var/lib/kyv/state/upgrade
systemctl daemon-reload
systemctl enable --now kyv-agent-upgrade.path >/dev/null 2>&1

systemctl daemon-reload
systemctl enable kyv-agent.service >/dev/null 2>&1
systemctl restart kyv-agent.service

echo "incus $(incus version 2>/dev/null | tail -n 1 | awk '{print $NF}')"
