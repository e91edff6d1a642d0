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
