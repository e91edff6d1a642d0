# Checked downloads for the image recipes, sourced by each of them from
# beside it (the build puts it there with the recipe): every file comes
# over HTTPS and is checked, before anything in it runs, against the
# SHA-256 its own release lists in the checksum file published beside it,
# or against a pin when one is given. The pins are the recipe's name with
# .sha256 for .sh: "SHA256  FILE" lines as sha256sum writes them, a pin
# winning over the release's checksum file.
# shellcheck shell=sh

PINS="${0%.sh}.sha256"

# download URL FILE: over HTTPS only, redirects included.
download() {
  curl -fsSL --proto '=https' --proto-redir '=https' --retry 3 --connect-timeout 20 --max-time 600 -o "$2" "$1"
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

# expected NAME SUMS_URL [PLATFORM]: the pin for NAME, else what the
# release's checksum file at SUMS_URL lists for it (with PLATFORM, a
# manifest.json's platforms.PLATFORM.checksum), else why there is nothing.
expected() {
  if [ -f "$PINS" ]; then
    pin="$(listed "$PINS" "$1")"
    if [ -n "$pin" ]; then
      echo "$pin"
      return
    fi
  fi
  # The checksum file keeps its own name: a lone SHA-256 is read by it.
  sums_dir="$(mktemp -d)"
  sums="$sums_dir/$(basename "$2")"
  if ! download "$2" "$sums"; then
    rm -rf "$sums_dir"
    echo "no checksum file at $2"
    return
  fi
  if [ $# -ge 3 ]; then
    sum="$(jq -r --arg p "$3" '.platforms[$p].checksum // empty | strings' "$sums" 2>/dev/null |
      tr 'A-F' 'a-f' || true)"
  else
    sum="$(listed "$sums" "$1")"
  fi
  rm -rf "$sums_dir"
  if [ -n "$sum" ]; then echo "$sum"; else echo "no entry for $1 in $2"; fi
}

# fetch URL NAME SUMS_URL FILE [PLATFORM]: URL into FILE, checked against
# the pin for NAME or its release's checksum file at SUMS_URL (with
# PLATFORM, a manifest.json); a mismatch removes FILE and stops here.
fetch() {
  download "$1" "$4"
  got="$(sha256sum "$4" | cut -d' ' -f1)"
  want="$(expected "$2" "$3" ${5:+"$5"})"
  if [ "$got" != "$want" ]; then
    rm -f "$4"
    echo "checksum of $2 does not match its release's (expected $want, got $got)" >&2
    exit 1
  fi
}
