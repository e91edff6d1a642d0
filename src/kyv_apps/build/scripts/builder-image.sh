#!/bin/sh
# Prepares the builder image in a fresh Ubuntu 24.04 instance: BuildKit,
# railpack and nixpacks at pinned versions, each release archive checked
# before anything in it runs against the SHA-256 its own release lists in
# the checksum file published beside it, or against a pin when one is
# given (kyv-download.sh, beside this file, does the checked downloads).
# This file's bytes and that script's are the image's identity: any change
# to either prepares a new image. Where the releases come from and the
# pins are settings of the run, never edits of this file:
#   BUILDKIT_RELEASES, RAILPACK_RELEASES, NIXPACKS_RELEASES  a tool's release
#       base URL (https only): BASE/VERSION/FILE is one file of a release
#   builder-image.sha256 beside this file  pins, "SHA256  FILE" lines as
#       sha256sum writes them; a pin wins over the release's checksum file
set -eu
export DEBIAN_FRONTEND=noninteractive

BUILDKIT_VERSION=v0.33.1
RAILPACK_VERSION=v0.40.1
NIXPACKS_VERSION=v1.41.0
BUILDKIT_RELEASES="${BUILDKIT_RELEASES:-https://github.com/moby/buildkit/releases/download}"
RAILPACK_RELEASES="${RAILPACK_RELEASES:-https://github.com/railwayapp/railpack/releases/download}"
NIXPACKS_RELEASES="${NIXPACKS_RELEASES:-https://github.com/railwayapp/nixpacks/releases/download}"

# The host of a URL, without brackets or port.
url_host() {
  h="${1#*://}"
  h="${h%%/*}"
  case "$h" in
    \[*)
      h="${h#\[}"
      h="${h%%\]*}"
      ;;
    *) h="${h%%:*}" ;;
  esac
  echo "$h"
}

DOWNLOAD_HOST="$(url_host "$BUILDKIT_RELEASES")"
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

# download, fetch and their checks, from beside this file.
# shellcheck source-path=SCRIPTDIR source=kyv-download.sh
. "$(dirname "$0")/kyv-download.sh"

cd /tmp
bk="buildkit-$BUILDKIT_VERSION.linux-amd64.tar.gz"
fetch "$BUILDKIT_RELEASES/$BUILDKIT_VERSION/$bk" "$bk" "$BUILDKIT_RELEASES/$BUILDKIT_VERSION/checksums.txt" \
  buildkit.tar.gz
tar -xzf buildkit.tar.gz -C /usr/local/bin --strip-components=1 bin/buildkitd bin/buildctl bin/buildkit-runc
rp="railpack-$RAILPACK_VERSION-x86_64-unknown-linux-musl.tar.gz"
fetch "$RAILPACK_RELEASES/$RAILPACK_VERSION/$rp" "$rp" "$RAILPACK_RELEASES/$RAILPACK_VERSION/checksums.txt" \
  railpack.tar.gz
tar -xzf railpack.tar.gz -C /usr/local/bin railpack
np="nixpacks-$NIXPACKS_VERSION-x86_64-unknown-linux-musl.tar.gz"
fetch "$NIXPACKS_RELEASES/$NIXPACKS_VERSION/$np" "$np" "$NIXPACKS_RELEASES/$NIXPACKS_VERSION/$np.sha256" \
  nixpacks.tar.gz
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
