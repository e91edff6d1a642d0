#!/bin/sh
# The default workspace image: Ubuntu 24.04 with the dev user (uid 1000,
# password-less sudo), openssh-server installed but not running, the usual
# build tools, mise with node, bun and uv, Claude Code, omp and herdr. All
# of it lives outside /home, so a home mounted over /home/dev hides none of
# it. Every download is a release file of a pinned version, checked by
# kyv-download.sh (beside this file) before anything in it runs against the
# SHA-256 its own release lists in the checksum file published beside it
# (Claude Code's: its manifest.json), or against a pin when one is given.
# Where the releases come from and the pins are settings of the run, never
# edits of this file:
#   MISE_RELEASES, NODE_RELEASES, BUN_RELEASES, UV_RELEASES,
#   CLAUDE_RELEASES, OMP_RELEASES, HERDR_RELEASES  a tool's release base
#       URL (https only): BASE/VERSION/FILE is one file of a release
#   a .sha256 file beside this one (this file's name with .sha256 for .sh)
#       pins, "SHA256  FILE" lines as sha256sum writes them; a pin wins
#       over the release's checksum file
set -eu
export DEBIAN_FRONTEND=noninteractive
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

section() { echo "== $*"; }

ARCHIVE_HOST=archive.ubuntu.com

MISE_VERSION=v2025.12.0
NODE_VERSION=v24.12.0
BUN_VERSION=bun-v1.3.8
UV_VERSION=0.9.18
CLAUDE_VERSION=2.0.76
OMP_VERSION=v0.9.0
HERDR_VERSION=v0.4.0
MISE_RELEASES="${MISE_RELEASES:-https://github.com/jdx/mise/releases/download}"
NODE_RELEASES="${NODE_RELEASES:-https://nodejs.org/dist}"
BUN_RELEASES="${BUN_RELEASES:-https://github.com/oven-sh/bun/releases/download}"
UV_RELEASES="${UV_RELEASES:-https://github.com/astral-sh/uv/releases/download}"
CLAUDE_RELEASES="${CLAUDE_RELEASES:-https://storage.googleapis.com/claude-code-dist-86c565f3-f756-42ad-8dfa-d59b1c096819/claude-code-releases}"
OMP_RELEASES="${OMP_RELEASES:-https://github.com/can1357/oh-my-pi/releases/download}"
HERDR_RELEASES="${HERDR_RELEASES:-https://github.com/herdr-dev/herdr/releases/download}"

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
    bun_platform=linux-x64
    ;;
  aarch64 | arm64)
    arch=aarch64
    claude_platform=linux-arm64
    mise_platform=linux-arm64
    bun_platform=linux-aarch64
    ;;
  *)
    echo "unsupported architecture $arch" >&2
    exit 1
    ;;
esac

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# download, fetch and their checks, from beside this file.
# shellcheck source-path=SCRIPTDIR source=kyv-download.sh
. "$(dirname "$0")/kyv-download.sh"

section "mise (system-wide: /usr/local/bin/mise, tools in /usr/local/share/mise)"
mise_file="mise-$MISE_VERSION-$mise_platform.tar.gz"
fetch "$MISE_RELEASES/$MISE_VERSION/$mise_file" "$mise_file" "$MISE_RELEASES/$MISE_VERSION/SHASUMS256.txt" \
  "$work/mise.tar.gz"
tar -xzf "$work/mise.tar.gz" -C "$work"
install -m 0755 "$work/mise/bin/mise" /usr/local/bin/mise
mkdir -p /etc/mise /usr/local/share/mise
# node, bun and uv are the image's own, pinned and checked here, so mise
# takes them from the system; users pick other versions in their config.
cat >/etc/mise/config.toml <<'TOML'
# Tools for every user of the workspace: node, bun and uv come with the image.
# Users add their own in ~/.config/mise/config.toml.
[tools]
node = "system"
bun = "system"
uv = "system"
TOML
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

section "node $NODE_VERSION (its release into /usr/local)"
node_file="node-$NODE_VERSION-$mise_platform.tar.gz"
fetch "$NODE_RELEASES/$NODE_VERSION/$node_file" "$node_file" "$NODE_RELEASES/$NODE_VERSION/SHASUMS256.txt" \
  "$work/node.tar.gz"
node_dir="node-$NODE_VERSION-$mise_platform"
tar -xzf "$work/node.tar.gz" -C /usr/local --strip-components=1 --no-same-owner \
  "$node_dir/bin" "$node_dir/include" "$node_dir/lib" "$node_dir/share"

section "bun $BUN_VERSION (its release binary into /usr/local/bin)"
bun_file="bun-$bun_platform.zip"
fetch "$BUN_RELEASES/$BUN_VERSION/$bun_file" "$bun_file" "$BUN_RELEASES/$BUN_VERSION/SHASUMS256.txt" \
  "$work/bun.zip"
unzip -q "$work/bun.zip" -d "$work"
install -m 0755 "$work/bun-$bun_platform/bun" /usr/local/bin/bun
ln -sf bun /usr/local/bin/bunx

section "uv $UV_VERSION (its release binaries into /usr/local/bin)"
uv_file="uv-$arch-unknown-linux-gnu.tar.gz"
fetch "$UV_RELEASES/$UV_VERSION/$uv_file" "$uv_file" "$UV_RELEASES/$UV_VERSION/$uv_file.sha256" "$work/uv.tar.gz"
tar -xzf "$work/uv.tar.gz" -C "$work"
install -m 0755 "$work/uv-$arch-unknown-linux-gnu/uv" "$work/uv-$arch-unknown-linux-gnu/uvx" /usr/local/bin/

section "Claude Code (its native build, checked against its release's manifest)"
claude_file="$CLAUDE_VERSION/$claude_platform/claude"
fetch "$CLAUDE_RELEASES/$claude_file" "$claude_file" "$CLAUDE_RELEASES/$CLAUDE_VERSION/manifest.json" "$work/claude" \
  "$claude_platform"
install -m 0755 "$work/claude" /usr/local/bin/claude
echo "export DISABLE_AUTOUPDATER=1" >/etc/profile.d/claude-code.sh

section "omp (its release binary into /usr/local/bin)"
fetch "$OMP_RELEASES/$OMP_VERSION/omp-linux-$arch.tar.gz" "omp-linux-$arch.tar.gz" \
  "$OMP_RELEASES/$OMP_VERSION/SHA256SUMS" "$work/omp.tar.gz"
tar -xzf "$work/omp.tar.gz" -C "$work" omp
install -m 0755 "$work/omp" /usr/local/bin/omp

section "herdr (its release binary into /usr/local/bin)"
fetch "$HERDR_RELEASES/$HERDR_VERSION/herdr-linux-$arch.tar.gz" "herdr-linux-$arch.tar.gz" \
  "$HERDR_RELEASES/$HERDR_VERSION/SHA256SUMS" "$work/herdr.tar.gz"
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
