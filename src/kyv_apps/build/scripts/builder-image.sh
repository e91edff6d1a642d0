#!/bin/sh
# Prepares the builder image in a fresh Ubuntu 24.04 instance: BuildKit,
# railpack and nixpacks at pinned versions, each release archive checked
# before anything in it runs against the SHA-256 its own release lists in
# the checksum file published beside it, or against a pin when one is
# given. This file's bytes are the image's identity: any change here
# prepares a new image. Where the releases come from and the pins are
# settings of the run, never edits of this file:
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
PINS="${0%.sh}.sha256"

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

# download URL FILE: over HTTPS only, redirects included.
download() {
  curl -fsSL --proto '=https' --proto-redir '=https' --retry 3 -o "$2" "$1"
}

# listed SUMS NAME: the SHA-256 the checksum file SUMS gives NAME, from a
# "SHA256  NAME" or "SHA256 *NAME" line (a leading ./ ignored); a lone
# SHA-256 counts when SUMS is NAME.sha256. Nothing when there is none.
listed() {
  awk -v name="$2" -v own="$(basename "$1")" '
    function hex(s) { return length(s) == 64 && s ~ /^[0-9A-Fa-f]+$/ }
    NF == 1 && own == name ".sha256" && hex($1) { print tolower($1); exit }
    NF >= 2 && hex($1) {
      n = $2
      sub(/^\*/, "", n)
      sub(/^\.\//, "", n)
      if (n == name) { print tolower($1); exit }
    }' "$1"
}

# expected NAME SUMS_URL: the pin for NAME, else what the release's
# checksum file at SUMS_URL lists for it, else why there is nothing.
expected() {
  if [ -f "$PINS" ]; then
    pin="$(listed "$PINS" "$1")"
    if [ -n "$pin" ]; then
      echo "$pin"
      return
    fi
  fi
  sums="/tmp/$(basename "$2")"
  if ! download "$2" "$sums"; then
    echo "no checksum file at $2"
    return
  fi
  sum="$(listed "$sums" "$1")"
  rm -f "$sums"
  if [ -n "$sum" ]; then echo "$sum"; else echo "no entry for $1 in $2"; fi
}

# fetch BASE VERSION NAME SUMS FILE: BASE/VERSION/NAME into FILE, checked
# against its pin or its release's checksum file BASE/VERSION/SUMS; a
# mismatch stops here.
fetch() {
  download "$1/$2/$3" "$5"
  got="$(sha256sum "$5" | cut -d' ' -f1)"
  want="$(expected "$3" "$1/$2/$4")"
  if [ "$got" != "$want" ]; then
    rm -f "$5"
    echo "checksum of $3 does not match its release's (expected $want, got $got)" >&2
    exit 1
  fi
}

cd /tmp
fetch "$BUILDKIT_RELEASES" "$BUILDKIT_VERSION" "buildkit-$BUILDKIT_VERSION.linux-amd64.tar.gz" checksums.txt \
  buildkit.tar.gz
tar -xzf buildkit.tar.gz -C /usr/local/bin --strip-components=1 bin/buildkitd bin/buildctl bin/buildkit-runc
fetch "$RAILPACK_RELEASES" "$RAILPACK_VERSION" "railpack-$RAILPACK_VERSION-x86_64-unknown-linux-musl.tar.gz" \
  checksums.txt railpack.tar.gz
tar -xzf railpack.tar.gz -C /usr/local/bin railpack
fetch "$NIXPACKS_RELEASES" "$NIXPACKS_VERSION" "nixpacks-$NIXPACKS_VERSION-x86_64-unknown-linux-musl.tar.gz" \
  "nixpacks-$NIXPACKS_VERSION-x86_64-unknown-linux-musl.tar.gz.sha256" nixpacks.tar.gz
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
