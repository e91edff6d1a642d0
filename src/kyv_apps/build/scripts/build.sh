#!/bin/bash
# Runs as root inside a build sandbox: starts BuildKit on the build cache,
# plans the build with the app's builder and writes the image as an OCI
# archive to /build/out/image.tar. Nothing here reaches the registry; the
# image leaves the sandbox only when the daemon copies it out.
set -euo pipefail

say() { printf 'kyv-build: %s\n' "$*"; }

mkdir -p /build/out /build/plan /var/lib/buildkit

# A VM build gets its cache as a block device, formatted on first use.
if [ -n "${KYV_CACHE_DISK:-}" ]; then
  disk=""
  for candidate in /dev/disk/by-id/*"${KYV_CACHE_DISK}"; do
    if [ -e "$candidate" ]; then
      disk="$candidate"
      break
    fi
  done
  if [ -z "$disk" ]; then
    say "cache disk ${KYV_CACHE_DISK} not found"
    ls -l /dev/disk/by-id || true
    exit 1
  fi
  if ! blkid "$disk" >/dev/null 2>&1; then
    say "formatting the build cache"
    mkfs.ext4 -q -L kyv-cache "$disk"
  fi
  mount "$disk" /var/lib/buildkit
fi

export BUILDKIT_HOST=unix:///run/buildkit/buildkitd.sock
mkdir -p /run/buildkit
buildkitd --config /etc/buildkit/buildkitd.toml --root /var/lib/buildkit \
  --addr "$BUILDKIT_HOST" >/build/buildkitd.log 2>&1 &
buildkitd_pid=$!

# A clean stop keeps the cache's metadata consistent.
stop_buildkitd() {
  kill -TERM "$buildkitd_pid" 2>/dev/null || true
  for _ in $(seq 1 30); do
    kill -0 "$buildkitd_pid" 2>/dev/null || break
    sleep 1
  done
  sync
}
trap stop_buildkitd EXIT

tries=0
until buildctl debug workers >/dev/null 2>&1; do
  tries=$((tries + 1))
  if [ "$tries" -ge 60 ] || ! kill -0 "$buildkitd_pid" 2>/dev/null; then
    say "buildkitd did not start:"
    tail -n 20 /build/buildkitd.log || true
    exit 1
  fi
  sleep 1
done

say "$(tr '\n' ' ' </etc/kyv-builder)"

builder="${KYV_BUILDER:-}"
context="${KYV_CONTEXT:-}"
if [ -z "$context" ]; then context=/build/src; fi
bk_args=(--progress plain --output "type=oci,dest=/build/out/image.tar")
plan_args=()

# One argument a line, each kept as one word whatever it holds.
if [ -s /build/args ]; then
  while IFS= read -r line || [ -n "$line" ]; do
    if [ -z "$line" ]; then continue; fi
    name="${line%%=*}"
    case "$builder" in
      dockerfile)
        bk_args+=(--opt "build-arg:$line")
        ;;
      railpack)
        # railpack hands the arguments to the build as secrets
        plan_args+=(--env "$line")
        bk_args+=(--secret "id=$name,env=$name")
        export "${line?}"
        ;;
      nixpacks)
        plan_args+=(--env "$line")
        ;;
    esac
  done </build/args
  if [ "$builder" = railpack ]; then
    # changed values invalidate the layers that used them
    secrets_hash="$(sha256sum /build/args | cut -c1-64)"
    bk_args+=(--opt "build-arg:secrets-hash=$secrets_hash")
  fi
fi

case "$builder" in
  dockerfile)
    rel="${KYV_DOCKERFILE:-}"
    if [ -z "$rel" ]; then rel=Dockerfile; fi
    dockerfile="$context/$rel"
    if [ ! -f "$dockerfile" ]; then
      say "no Dockerfile at $rel"
      exit 1
    fi
    bk_args+=(--frontend dockerfile.v0 --local "context=$context"
      --local "dockerfile=$(dirname "$dockerfile")" --opt "filename=$(basename "$dockerfile")")
    if [ -n "${KYV_TARGET:-}" ]; then bk_args+=(--opt "target=$KYV_TARGET"); fi
    ;;
  railpack)
    say "railpack: planning"
    railpack prepare "$context" --plan-out /build/plan/railpack-plan.json \
      --info-out /build/plan/railpack-info.json "${plan_args[@]}"
    bk_args+=(--frontend gateway.v0 --opt "source=$KYV_RAILPACK_FRONTEND" --local "context=$context"
      --local dockerfile=/build/plan)
    ;;
  nixpacks)
    say "nixpacks: planning"
    nixpacks build "$context" --out "$context" "${plan_args[@]}"
    bk_args+=(--frontend dockerfile.v0 --local "context=$context" --local "dockerfile=$context/.nixpacks"
      --opt filename=Dockerfile)
    ;;
  *)
    say "unknown builder $builder"
    exit 2
    ;;
esac

say "building"
buildctl build "${bk_args[@]}"
say "image written ($(du -h /build/out/image.tar | cut -f1))"
