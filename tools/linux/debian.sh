# Debian's archive, as this machine's apt sources name it: the mirror, and
# single packages of any suite and architecture unpacked into a folder.
# Sourced by tools/linux/kit.sh and .ci/chroot_lib.sh.
#
#   debian_mirror                       the archive's URI (read at run time,
#                                       so no mirror is written down here)
#   debian_unpack SUITE ARCH PKG DIR    PKG of SUITE for ARCH, unpacked in DIR

DEBIAN_KIT=${DEBIAN_KIT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build/debian-apt}

# The URIs of the deb822 entry for the main distribution (not -security,
# -updates only), else the first such one-line `deb` source.
debian_mirror() {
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

# An apt of our own, beside the machine's: its own sources (one suite and
# architecture each), lists, cache and an empty status, so nothing of the
# machine's packages or sources changes. One per suite and architecture,
# each updated once.
_debian_apt() {
  local suite=$1 arch=$2 dir=$DEBIAN_KIT/$1-$2
  local opts=(-o "Dir::Etc::SourceList=$dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State=$dir/state" -o "Dir::State::status=$dir/status" -o "Dir::Cache=$dir/cache"
    -o "APT::Architecture=$arch" -o "APT::Architectures=$arch" -o Acquire::Languages=none
    -o APT::Sandbox::User=root -o Debug::NoLocking=1 -qq)
  if [ ! -f "$dir/.updated" ]; then
    local mirror keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    mirror=$(debian_mirror) || return 1
    mkdir -p "$dir/state/lists/partial" "$dir/cache/archives/partial"
    : >"$dir/status"
    echo "deb [arch=$arch signed-by=$keyring] $mirror $suite main" >"$dir/sources.list"
    apt-get "${opts[@]}" update >&2 || return 1
    touch "$dir/.updated"
  fi
  apt-get "${opts[@]}" "${@:3}"
}

debian_unpack() {
  local suite=$1 arch=$2 pkg=$3 dest=$4 dl
  dl=$DEBIAN_KIT/$suite-$arch/debs
  mkdir -p "$dl" "$dest"
  rm -f "$dl/${pkg}"_*.deb
  (cd "$dl" && _debian_apt "$suite" "$arch" download "$pkg:$arch") || {
    echo "could not download $pkg ($suite, $arch) from Debian" >&2
    return 1
  }
  dpkg-deb -x "$dl/${pkg}"_*.deb "$dest"
}
