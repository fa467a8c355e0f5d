#!/usr/bin/env bash
# Runs the whole test suite and the stub check on CPython 3.14 and 3.15.
# Debian sid ships both, but built against a glibc newer than this machine's,
# so they run in a sid root made with debootstrap. The root is kept under
# build/ and reused by later runs; remove build/sid-root to refresh it.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
sid=$repo/build/sid-root
versions=(3.14 3.15)
packages=python3.14-dev,python3.14-venv,python3.15-dev,python3.15-venv,g++,cmake,make,ca-certificates
ready=$sid/.vestrel-root-ready  # holds $packages; written only once debootstrap succeeded

say() { printf '\n=== %s\n' "$*"; }

# The archive this machine installs from: the URIs of the deb822 entry for
# the main distribution (not -security, -updates only), else the first such
# one-line `deb` source. Read at run time, so no mirror is written down here.
mirror() {
  local f uri
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    uri=$(awk '
      function flush() {
        if (uri != "" && deb && main && enabled) { print uri; done = 1; exit }
        uri = ""; deb = 0; main = 0; enabled = 1
      }
      BEGIN { enabled = 1 }
      /^[[:space:]]*$/ { flush(); next }
      /^#/ { next }
      tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
      tolower($1) == "uris:" { for (i = NF; i >= 2; i--) if ($i ~ /^(https?|ftp):\/\//) uri = $i }
      tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i !~ /[-\/]/) main = 1 }
      tolower($1) == "enabled:" && tolower($2) == "no" { enabled = 0 }
      END { if (!done) flush() }' "$f")
    if [ -n "$uri" ]; then echo "$uri"; return 0; fi
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    uri=$(awk '
      $1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
        if ($i ~ /^(https?|ftp):\/\// && $(i + 1) !~ /[-\/]/) { print $i; exit }
      }' "$f")
    if [ -n "$uri" ]; then echo "$uri"; return 0; fi
  done
  echo "no Debian archive found in this machine's apt sources" >&2
  return 1
}

# Every mount point at or under $sid, deepest first: ours of this run, or
# ones an interrupted run (of this script or of debootstrap) left behind.
mounts_under_root() {
  local target
  while read -r _ _ _ _ target _; do
    target=$(printf '%b' "$target")  # mountinfo escapes blanks as \040
    case $target in "$sid" | "$sid"/*) echo "$target" ;; esac
  done </proc/self/mountinfo | sort -r
}

unmount_root() {
  local m
  while IFS= read -r m; do
    [ -n "$m" ] || continue
    # A process still running in the root keeps its mount busy: detach it.
    umount "$m" 2>/dev/null || umount -l "$m" || echo "could not unmount $m" >&2
  done < <(mounts_under_root)
}

# Anything left mounted from an earlier, interrupted run goes first: a remade
# root must not be removed through a bind of the host's /dev.
unmount_root
trap unmount_root EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if ! command -v debootstrap >/dev/null; then
  say "apt-get install debootstrap"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap
fi

if [ ! -f "$ready" ] || [ "$(cat "$ready")" != "$packages" ]; then
  archive=$(mirror)
  say "Debian sid root in build/sid-root from $archive"
  start=$SECONDS
  # Half made, or made for other packages: start over. --one-file-system
  # keeps rm out of anything still mounted there.
  rm -rf --one-file-system "$sid"
  mkdir -p "$sid"
  if ! debootstrap --variant=minbase --include="$packages" sid "$sid" "$archive" >"$repo/build/sid-root.log" 2>&1; then
    tail -n 40 "$repo/build/sid-root.log" >&2
    echo "debootstrap failed; the whole log is build/sid-root.log" >&2
    exit 1
  fi
  echo "$packages" >"$ready"
  echo "root made in $((SECONDS - start)) s"
else
  say "Debian sid root in build/sid-root (reused)"
fi

say "mounts"
mount -t proc proc "$sid/proc"
mount --bind /dev "$sid/dev"
mount --bind /dev/pts "$sid/dev/pts"
# multiprocessing's semaphores live in /dev/shm, a mount of its own.
if mountpoint -q /dev/shm; then mount --bind /dev/shm "$sid/dev/shm"; fi
mount -t sysfs sys "$sid/sys"

say "registry access: name server, CA bundle, pip's configuration"
rm -f "$sid/etc/resolv.conf"
cp -L /etc/resolv.conf "$sid/etc/resolv.conf"
home=${HOME:-/root}
confs=()
for f in /etc/pip.conf /etc/xdg/pip/* "$home/.config/pip/pip.conf" "$home/.pip/pip.conf"; do
  [ -f "$f" ] && confs+=("$f")
done
# The files that pip's configuration and environment point at (the CA bundle,
# constraints), each where it is here. Folders are left out: pip warns about a
# missing find-links or index folder and goes on to the registry.
files=(/etc/ssl/certs/ca-certificates.crt "${confs[@]}")
while IFS= read -r f; do
  f=${f#file://}
  [ -f "$f" ] && files+=("$f")
done < <({
  [ ${#confs[@]} -eq 0 ] || sed -n 's/^[^=#;]*=//p' "${confs[@]}"
  env | sed -n 's/^\(PIP_[A-Z_]*\|SSL_CERT_FILE\|REQUESTS_CA_BUNDLE\|CURL_CA_BUNDLE\)=//p'
} | tr ' \t' '\n\n' | grep -E '^(/|file:///)' | sort -u)
for f in "${files[@]}"; do
  case $f in
    "$home"/*) dest=$sid/root/${f#"$home"/} ;;  # HOME is /root in there
    *) dest=$sid$f ;;
  esac
  mkdir -p "$(dirname "$dest")"
  rm -f "$dest"
  cp -L "$f" "$dest"
done

# The root's own environment, plus what pip and TLS clients read from ours.
root_env=(HOME=/root LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
while IFS= read -r -d '' kv; do
  case $kv in
    PIP_* | SSL_CERT_FILE=* | SSL_CERT_DIR=* | REQUESTS_CA_BUNDLE=* | CURL_CA_BUNDLE=* | \
      http_proxy=* | https_proxy=* | no_proxy=* | HTTP_PROXY=* | HTTPS_PROXY=* | NO_PROXY=* | CI=*)
      root_env+=("$kv") ;;
  esac
done < <(env -0)
in_root() { chroot "$sid" /usr/bin/env -i "${root_env[@]}" "$@"; }

say "the work tree's tracked files into /work/vestrel of the root"
rm -rf --one-file-system "$sid/work"
mkdir -p "$sid/work/vestrel" "$sid/work/empty"
# Tracked files as they are now, uncommitted changes included; a file
# deleted but not yet committed as such is left out.
git ls-files -z | while IFS= read -r -d '' f; do
  if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi
done | tar --null -T - -cf - | tar -xf - -C "$sid/work/vestrel"

for v in "${versions[@]}"; do
  start=$SECONDS
  venv=/work/venv-$v
  say "Python $v: fresh venv ($(in_root "python$v" --version))"
  in_root "python$v" -m venv "$venv"
  say "Python $v: tools/test.sh"
  in_root /bin/bash -c 'cd /work/vestrel && PATH="$1/bin:$PATH" VESTREL_PIP_ARGS="-C cmake.define.VESTREL_WERROR=ON" bash tools/test.sh' _ "$venv"
  say "Python $v: stubtest"
  in_root "$venv/bin/python" -m pip install -q "mypy==2.4.1"
  in_root /bin/bash -c 'cd /work/empty && "$1/bin/python" -m mypy.stubtest vestrel' _ "$venv"
  say "Python $v: done in $((SECONDS - start)) s"
done
