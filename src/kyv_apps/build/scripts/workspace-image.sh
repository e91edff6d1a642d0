#!/bin/sh
# The default workspace image: Ubuntu 24.04 with the dev user (uid 1000,
# password-less sudo), openssh-server installed but not running, the usual
# build tools, mise (node, bun, uv), Claude Code, omp and herdr. All of it
# lives outside /home, so a home mounted over /home/dev hides none of it.
# Every download is a pinned release archive checked against the SHA-256
# written here before anything in it runs.
set -eu
export DEBIAN_FRONTEND=noninteractive
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

section() { echo "== $*"; }

ARCHIVE_HOST=archive.ubuntu.com

# Pins. Each version is a release of the tool's own project; each checksum
# is the SHA-256 that release publishes for the archive (its checksum file
# or, for Claude Code, its manifest.json), copied here so that nothing
# fetched at build time decides what is trusted. They are still to be
# copied from the releases: until then every download fails its check.
MISE_VERSION=v2025.12.0
MISE_SHA256_X86_64=0000000000000000000000000000000000000000000000000000000000000000 # mise-v2025.12.0-linux-x64.tar.gz
MISE_SHA256_AARCH64=0000000000000000000000000000000000000000000000000000000000000000 # mise-v2025.12.0-linux-arm64.tar.gz
CLAUDE_VERSION=2.0.76
CLAUDE_SHA256_X86_64=0000000000000000000000000000000000000000000000000000000000000000 # linux-x64/claude
CLAUDE_SHA256_AARCH64=0000000000000000000000000000000000000000000000000000000000000000 # linux-arm64/claude
OMP_VERSION=v0.9.0
OMP_SHA256_X86_64=0000000000000000000000000000000000000000000000000000000000000000 # omp-linux-x86_64.tar.gz
OMP_SHA256_AARCH64=0000000000000000000000000000000000000000000000000000000000000000 # omp-linux-aarch64.tar.gz
HERDR_VERSION=v0.4.0
HERDR_SHA256_X86_64=0000000000000000000000000000000000000000000000000000000000000000 # herdr-linux-x86_64.tar.gz
HERDR_SHA256_AARCH64=0000000000000000000000000000000000000000000000000000000000000000 # herdr-linux-aarch64.tar.gz

MISE_URL=https://github.com/jdx/mise/releases/download
CLAUDE_URL=https://storage.googleapis.com/claude-code-dist-86c565f3-f756-42ad-8dfa-d59b1c096819/claude-code-releases
OMP_URL=https://github.com/can1357/oh-my-pi/releases/download
HERDR_URL=https://github.com/herdr-dev/herdr/releases/download

section "waiting for the network"
tries=0
until getent hosts "$ARCHIVE_HOST" >/dev/null; do
  tries=$((tries + 1))
  if [ "$tries" -ge 60 ]; then
    echo "no network after 60s" >&2
    exit 1
  fi
  sleep 1
done

section "packages"
apt-get update -q
apt-get install -yq --no-install-recommends \
  ca-certificates curl wget gnupg git build-essential pkg-config openssh-server sudo unzip zip \
  xz-utils zstd python3 python3-venv jq less nano vim-tiny iproute2 procps psmisc rsync file \
  bash-completion locales tzdata man-db ripgrep tmux

# sshd runs per connection (sshd -i); the image runs none.
systemctl disable ssh.service ssh.socket >/dev/null 2>&1 || true
mkdir -p /run/sshd

section "the dev user (uid 1000)"
current="$(getent passwd 1000 | cut -d: -f1 || true)"
if [ -n "$current" ] && [ "$current" != dev ]; then
  usermod -l dev -d /home/dev -m "$current"
  groupmod -n dev "$current" 2>/dev/null || true
elif [ -z "$current" ]; then
  useradd -m -u 1000 -U -s /bin/bash dev
fi
usermod -s /bin/bash dev
usermod -aG sudo dev
echo "dev ALL=(ALL) NOPASSWD:ALL" >/etc/sudoers.d/90-dev
chmod 0440 /etc/sudoers.d/90-dev

arch="$(uname -m)"
case "$arch" in
  x86_64 | amd64)
    arch=x86_64
    claude_platform=linux-x64
    mise_platform=linux-x64
    mise_sha256="$MISE_SHA256_X86_64"
    claude_sha256="$CLAUDE_SHA256_X86_64"
    omp_sha256="$OMP_SHA256_X86_64"
    herdr_sha256="$HERDR_SHA256_X86_64"
    ;;
  aarch64 | arm64)
    arch=aarch64
    claude_platform=linux-arm64
    mise_platform=linux-arm64
    mise_sha256="$MISE_SHA256_AARCH64"
    claude_sha256="$CLAUDE_SHA256_AARCH64"
    omp_sha256="$OMP_SHA256_AARCH64"
    herdr_sha256="$HERDR_SHA256_AARCH64"
    ;;
  *)
    echo "unsupported architecture $arch" >&2
    exit 1
    ;;
esac

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fetch() {
  curl -fsSL --retry 3 --connect-timeout 20 --max-time 600 -o "$2" "$1"
}
verify() {
  if [ "$(sha256sum "$1" | cut -d' ' -f1)" != "$2" ]; then
    echo "checksum mismatch for $1" >&2
    exit 1
  fi
}

section "mise (system-wide: /usr/local/bin/mise, tools in /usr/local/share/mise)"
fetch "$MISE_URL/$MISE_VERSION/mise-$MISE_VERSION-$mise_platform.tar.gz" "$work/mise.tar.gz"
verify "$work/mise.tar.gz" "$mise_sha256"
tar -xzf "$work/mise.tar.gz" -C "$work"
install -m 0755 "$work/mise/bin/mise" /usr/local/bin/mise
mkdir -p /etc/mise /usr/local/share/mise
cat >/etc/mise/config.toml <<'TOML'
# Tools for every user of the workspace, installed system-wide.
# Users add their own in ~/.config/mise/config.toml.
[tools]
node = "lts"
bun = "latest"
uv = "latest"
TOML
MISE_YES=1 MISE_DATA_DIR=/usr/local/share/mise /usr/local/bin/mise install --system
MISE_DATA_DIR=/usr/local/share/mise /usr/local/bin/mise reshim
cat >/etc/profile.d/mise.sh <<'SH'
case ":$PATH:" in
  *:/usr/local/share/mise/shims:*) ;;
  *) PATH="$PATH:/usr/local/share/mise/shims" ;;
esac
export PATH
SH
if ! grep -q "mise activate bash" /etc/bash.bashrc; then
  {
    echo "# mise: the workspace's tools"
    # shellcheck disable=SC2016 # expanded by each interactive shell
    echo 'eval "$(/usr/local/bin/mise activate bash)"'
  } >>/etc/bash.bashrc
fi

section "Claude Code (native build from storage.googleapis.com, checksum pinned)"
fetch "$CLAUDE_URL/$CLAUDE_VERSION/$claude_platform/claude" "$work/claude"
verify "$work/claude" "$claude_sha256"
install -m 0755 "$work/claude" /usr/local/bin/claude
echo "export DISABLE_AUTOUPDATER=1" >/etc/profile.d/claude-code.sh

section "omp (its release binary into /usr/local/bin)"
fetch "$OMP_URL/$OMP_VERSION/omp-linux-$arch.tar.gz" "$work/omp.tar.gz"
verify "$work/omp.tar.gz" "$omp_sha256"
tar -xzf "$work/omp.tar.gz" -C "$work" omp
install -m 0755 "$work/omp" /usr/local/bin/omp

section "herdr (its release binary into /usr/local/bin)"
fetch "$HERDR_URL/$HERDR_VERSION/herdr-linux-$arch.tar.gz" "$work/herdr.tar.gz"
verify "$work/herdr.tar.gz" "$herdr_sha256"
tar -xzf "$work/herdr.tar.gz" -C "$work" herdr
install -m 0755 "$work/herdr" /usr/local/bin/herdr

section "versions"
echo "mise $(/usr/local/bin/mise --version)"
su - dev -c 'node --version; bun --version; uv --version'
echo "claude $(claude --version | head -n 1)"
echo "omp $(omp --version | head -n 1)"
herdr --version | head -n 1

section "cleaning up"
apt-get clean
rm -rf /var/lib/apt/lists/* /root/.cache /tmp/* /var/tmp/*
rm -f /etc/ssh/ssh_host_*
: >/etc/machine-id || true
