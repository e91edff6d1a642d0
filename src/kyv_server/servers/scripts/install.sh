set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

echo '{{SHA256}}  {{UPLOAD}}' | sha256sum -c --quiet -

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
  curl -fsSL '{{INCUS_REPO}}/key.asc' -o /etc/apt/keyrings/zabbly.asc
  # shellcheck disable=SC1091
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  {
    echo "Enabled: yes"
    echo "Types: deb"
    echo "URIs: {{INCUS_REPO}}/incus/stable"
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

install -m 0755 {{UPLOAD_Q}} /usr/local/bin/kyv
rm -f {{UPLOAD_Q}}
{{FIREWALL}}
# The local registry, for builds; host setup then installs its CA.
runuser -u kyv -- env HOME=/var/lib/kyv /usr/local/bin/kyv registry setup --state-dir /var/lib/kyv/state ||
  echo "kyv: the local registry could not be set up; builds on this server will fail" >&2
/usr/local/bin/kyv host setup --user kyv{{HOST_SETUP_FLAGS}}

install -d -o kyv -g kyv -m 0700 /etc/kyv-agent
cat > /etc/kyv-agent/ca.crt <<'KYV_EOF'
{{CA}}KYV_EOF
umask 077
cat > /etc/kyv-agent/tls.crt.new <<'KYV_EOF'
{{CERT}}KYV_EOF
cat > /etc/kyv-agent/tls.key.new <<'KYV_EOF'
{{KEY}}KYV_EOF
mv /etc/kyv-agent/tls.crt.new /etc/kyv-agent/tls.crt
mv /etc/kyv-agent/tls.key.new /etc/kyv-agent/tls.key
chown kyv:kyv /etc/kyv-agent/ca.crt /etc/kyv-agent/tls.crt /etc/kyv-agent/tls.key
chmod 0644 /etc/kyv-agent/ca.crt
umask 022

cat > /etc/systemd/system/kyv-agent.service <<'KYV_EOF'
{{UNIT}}KYV_EOF

# The upgrade helper: `kyv server upgrade` stages a binary, this installs it.
{{HELPER_INSTALL}}
systemctl daemon-reload
systemctl enable kyv-agent.service >/dev/null 2>&1
systemctl restart kyv-agent.service

echo "incus $(incus version 2>/dev/null | tail -n 1 | awk '{print $NF}')"
