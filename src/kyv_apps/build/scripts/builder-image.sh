#!/bin/sh
# Prepares the builder image in a fresh Ubuntu 24.04 instance: BuildKit,
# railpack and nixpacks at pinned versions, each release archive checked
# against its SHA-256 before anything in it runs. This file's bytes are the
# image's identity: any change here prepares a new image.
set -eu
export DEBIAN_FRONTEND=noninteractive

DOWNLOAD_HOST=github.com
BUILDKIT_VERSION=v0.33.1
RAILPACK_VERSION=v0.40.1
NIXPACKS_VERSION=v1.41.0
# Each checksum is the one the release's own checksum file lists for the
# archive named beside it. They are still to be copied from the releases:
# until then every download fails its check and nothing is installed.
BUILDKIT_SHA256=0000000000000000000000000000000000000000000000000000000000000000 # buildkit-v0.33.1.linux-amd64.tar.gz
RAILPACK_SHA256=0000000000000000000000000000000000000000000000000000000000000000 # railpack-v0.40.1-x86_64-unknown-linux-musl.tar.gz
NIXPACKS_SHA256=0000000000000000000000000000000000000000000000000000000000000000 # nixpacks-v1.41.0-x86_64-unknown-linux-musl.tar.gz

tries=0
until getent hosts "$DOWNLOAD_HOST" >/dev/null; do
  tries=$((tries + 1))
  if [ "$tries" -ge 60 ]; then
    echo "no DNS after 60s" >&2
    exit 1
  fi
  sleep 1
done

apt-get update -q
apt-get install -yq --no-install-recommends ca-certificates curl tar gzip e2fsprogs

# fetch URL FILE SHA256: the download, then its check; a mismatch stops here.
fetch() {
  curl -fsSL --retry 3 -o "$2" "$1"
  echo "$3  $2" | sha256sum -c -
}

cd /tmp
fetch "https://$DOWNLOAD_HOST/moby/buildkit/releases/download/$BUILDKIT_VERSION/buildkit-$BUILDKIT_VERSION.linux-amd64.tar.gz" \
  buildkit.tar.gz "$BUILDKIT_SHA256"
tar -xzf buildkit.tar.gz -C /usr/local/bin --strip-components=1 bin/buildkitd bin/buildctl bin/buildkit-runc
fetch "https://$DOWNLOAD_HOST/railwayapp/railpack/releases/download/$RAILPACK_VERSION/railpack-$RAILPACK_VERSION-x86_64-unknown-linux-musl.tar.gz" \
  railpack.tar.gz "$RAILPACK_SHA256"
tar -xzf railpack.tar.gz -C /usr/local/bin railpack
fetch "https://$DOWNLOAD_HOST/railwayapp/nixpacks/releases/download/$NIXPACKS_VERSION/nixpacks-$NIXPACKS_VERSION-x86_64-unknown-linux-musl.tar.gz" \
  nixpacks.tar.gz "$NIXPACKS_SHA256"
tar -xzf nixpacks.tar.gz -C /usr/local/bin nixpacks
rm -f buildkit.tar.gz railpack.tar.gz nixpacks.tar.gz

mkdir -p /etc/buildkit /var/lib/buildkit
cat >/etc/buildkit/buildkitd.toml <<'TOML'
[worker.oci]
  enabled = true
  gc = true
  gckeepstorage = "10GB"

[worker.containerd]
  enabled = false
TOML
printf 'buildkit=%s\nrailpack=%s\nnixpacks=%s\n' "$BUILDKIT_VERSION" "$RAILPACK_VERSION" "$NIXPACKS_VERSION" \
  >/etc/kyv-builder

buildkitd --version
railpack --version
nixpacks --version

apt-get clean
rm -rf /var/lib/apt/lists/* /var/log/apt /tmp/* /root/.cache
: >/etc/machine-id || true
sync
