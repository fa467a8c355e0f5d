# Debian roots for CI stages: made with debootstrap from this machine's
# archive and kept under build/, mounted, given what pip needs to reach the
# registry, and always unmounted. Sourced by .ci/newest.sh and .ci/wheels.sh.
#
#   chroot_unmount ROOT                 every mount at or under ROOT
#   chroot_make ROOT SUITE PACKAGES [ARCH]   the root, unless one made for the
#                                       same suite, packages and arch is there
#   chroot_mount ROOT                   proc, dev, dev/pts, dev/shm, sys
#   chroot_registry ROOT                name server, CA bundle, pip's configuration
#   chroot_run ROOT CMD...              CMD in the root, in a clean environment
#                                       plus what pip and TLS clients read from ours
#   chroot_copy_tree ROOT DIR           the work tree's tracked files into DIR of the root
#
# A script that sources this sets its own traps: `trap 'chroot_unmount R' EXIT`.

CHROOT_REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=tools/linux/debian.sh
source "$CHROOT_REPO/tools/linux/debian.sh"

chroot_say() { printf '\n=== %s\n' "$*"; }

# Every mount point at or under the root, deepest first: ours of this run, or
# ones an interrupted run (of a script or of debootstrap) left behind.
chroot_mounts_under() {
  local root=$1 target
  while read -r _ _ _ _ target _; do
    target=$(printf '%b' "$target")  # mountinfo escapes blanks as \040
    case $target in "$root" | "$root"/*) echo "$target" ;; esac
  done </proc/self/mountinfo | sort -r
}

chroot_unmount() {
  local m
  while IFS= read -r m; do
    [ -n "$m" ] || continue
    # A process still running in the root keeps its mount busy: detach it.
    umount "$m" 2>/dev/null || umount -l "$m" || echo "could not unmount $m" >&2
  done < <(chroot_mounts_under "$1")
}

chroot_need_debootstrap() {
  command -v debootstrap >/dev/null && return 0
  chroot_say "apt-get install debootstrap"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap
}

# For another architecture debootstrap's first stage unpacks the base on this
# machine; its second stage would configure every package under the emulator
# that binfmt_misc names, which takes over 20 minutes on a 2-core machine.
# What the tests need of a root is its files, the account and name-service
# databases and the loader's cache: chroot_unpack_foreign makes those.
chroot_make() {
  local root=$1 suite=$2 packages=$3 arch=${4:-} ready=$1/.vestrel-root-ready
  local log=$root.log want="$suite $packages $arch" archive start foreign=()
  if [ -f "$ready" ] && [ "$(cat "$ready")" = "$want" ]; then
    chroot_say "Debian $suite${arch:+ $arch} root in ${root#"$CHROOT_REPO"/} (reused)"
    return 0
  fi
  chroot_need_debootstrap
  archive=$(debian_mirror) || return 1
  chroot_say "Debian $suite${arch:+ $arch} root in ${root#"$CHROOT_REPO"/} from $archive"
  start=$SECONDS
  # Anything left mounted from an interrupted run goes first: a remade root
  # must not be removed through a bind of the host's /dev. Half made, or
  # made for other packages: start over. --one-file-system keeps rm out of
  # anything still mounted there.
  chroot_unmount "$root"
  rm -rf --one-file-system "$root"
  mkdir -p "$root"
  [ -z "$arch" ] || foreign=(--arch="$arch" --foreign)
  if ! debootstrap --variant=minbase "${foreign[@]}" --include="$packages" "$suite" "$root" "$archive" >"$log" 2>&1 ||
     { [ -n "$arch" ] && ! chroot_unpack_foreign "$root" >>"$log" 2>&1; }; then
    tail -n 40 "$log" >&2
    echo "debootstrap failed; the whole log is ${log#"$CHROOT_REPO"/}" >&2
    chroot_unmount "$root"
    return 1
  fi
  echo "$want" >"$ready"
  echo "root made in $((SECONDS - start)) s"
}

# A --foreign root made usable without its second stage: every downloaded
# package unpacked (the first stage unpacked only the base), the files that
# base-passwd, libc-bin and netbase would install, and ld.so's cache (the
# one program run under the emulator).
chroot_unpack_foreign() {
  local root=$1 deb
  for deb in "$root"/var/cache/apt/archives/*.deb; do
    dpkg-deb -x "$deb" "$root" || return 1
  done
  cp "$root/usr/share/base-passwd/passwd.master" "$root/etc/passwd" &&
    cp "$root/usr/share/base-passwd/group.master" "$root/etc/group" &&
    cp "$root/usr/share/libc-bin/nsswitch.conf" "$root/etc/nsswitch.conf" &&
    printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts" &&
    chroot "$root" /sbin/ldconfig
}

chroot_mount() {
  local root=$1
  mount -t proc proc "$root/proc"
  mount --bind /dev "$root/dev"
  mount --bind /dev/pts "$root/dev/pts"
  # multiprocessing's semaphores live in /dev/shm, a mount of its own.
  if mountpoint -q /dev/shm; then mount --bind /dev/shm "$root/dev/shm"; fi
  mount -t sysfs sys "$root/sys"
}

chroot_registry() {
  local root=$1 home=${HOME:-/root} f dest confs=() files=()
  rm -f "$root/etc/resolv.conf"
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  for f in /etc/pip.conf /etc/xdg/pip/* "$home/.config/pip/pip.conf" "$home/.pip/pip.conf"; do
    [ -f "$f" ] && confs+=("$f")
  done
  # The files that pip's configuration and environment point at (the CA
  # bundle, constraints), each where it is here. Folders are left out: pip
  # warns about a missing find-links or index folder and goes on to the
  # registry.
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
      "$home"/*) dest=$root/root/${f#"$home"/} ;;  # HOME is /root in there
      *) dest=$root$f ;;
    esac
    mkdir -p "$(dirname "$dest")"
    rm -f "$dest"
    cp -L "$f" "$dest"
  done
}

# The root's own environment, plus what pip and TLS clients read from ours.
chroot_run() {
  local root=$1 kv env=(HOME=/root LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
  shift
  while IFS= read -r -d '' kv; do
    case $kv in
      PIP_* | SSL_CERT_FILE=* | SSL_CERT_DIR=* | REQUESTS_CA_BUNDLE=* | CURL_CA_BUNDLE=* | \
        http_proxy=* | https_proxy=* | no_proxy=* | HTTP_PROXY=* | HTTPS_PROXY=* | NO_PROXY=* | CI=*)
        env+=("$kv") ;;
    esac
  done < <(env -0)
  chroot "$root" /usr/bin/env -i "${env[@]}" "$@"
}

# Tracked files as they are now, uncommitted changes included; a file
# deleted but not yet committed as such is left out.
chroot_copy_tree() {
  local root=$1 dir=$2
  rm -rf --one-file-system "${root:?}$dir"
  mkdir -p "$root$dir"
  (cd "$CHROOT_REPO" && git ls-files -z | while IFS= read -r -d '' f; do
    if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi
  done | tar --null -T - -cf - | tar -xf - -C "$root$dir")
}
