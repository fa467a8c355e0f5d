#!/usr/bin/env bash
# Runs the whole test suite and the stub check on CPython 3.14 and 3.15,
# against the x86_64 manylinux wheels of tools/linux_wheels.sh (built here
# first, unless VESTREL_WHEELS_BUILT says dist/linux already holds this
# tree's), and checks that the work tree still builds from source with the
# root's g++.
# Debian sid ships both, but built against a glibc newer than this machine's,
# so they run in a sid root made with debootstrap. The root is kept under
# build/ and reused by later runs; remove build/sid-root to refresh it.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
sid=$repo/build/sid-root
versions=(3.14 3.15)
packages=python3.14-dev,python3.14-venv,python3.15-dev,python3.15-venv,g++,cmake,make,ca-certificates

say() { printf '\n=== %s\n' "$*"; }

# shellcheck source=.ci/chroot_lib.sh
source .ci/chroot_lib.sh

# Anything left mounted from an earlier, interrupted run goes first.
chroot_unmount "$sid"
trap 'chroot_unmount "$sid"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ -z "${VESTREL_WHEELS_BUILT:-}" ]; then
  say "x86_64 wheels for CPython ${versions[*]}"
  LINUX_ARCHES=x86_64 VESTREL_NO_SDIST=1 VESTREL_PIP_ARGS="-C cmake.define.VESTREL_WERROR=ON" \
    bash tools/linux_wheels.sh "${versions[@]}"
fi

chroot_make "$sid" sid "$packages"

say "mounts"
chroot_mount "$sid"

say "registry access: name server, CA bundle, pip's configuration"
chroot_registry "$sid"
in_root() { chroot_run "$sid" "$@"; }

say "the work tree's tracked files into /work/vestrel of the root"
chroot_copy_tree "$sid" /work/vestrel
rm -rf "$sid/work/dist"
mkdir -p "$sid/work/empty" "$sid/work/dist"
cp "$repo"/dist/linux/vestrel-*-cp31[45]-cp31[45]-*manylinux_2_17_x86_64*.whl "$sid/work/dist/"

for v in "${versions[@]}"; do
  start=$SECONDS
  venv=/work/venv-$v
  say "Python $v: fresh venv ($(in_root "python$v" --version))"
  in_root "python$v" -m venv "$venv"
  say "Python $v: the work tree builds from source (g++)"
  in_root /bin/bash -c 'cd /work/vestrel && "$1/bin/python" -m pip wheel -q --no-deps -w /tmp/source-wheel . -C cmake.define.VESTREL_WERROR=ON' _ "$venv"
  wheel=$(cd "$sid/work/dist" && echo vestrel-*-cp${v/./}-cp${v/./}-*.whl)
  [ -f "$sid/work/dist/$wheel" ] || { echo "no wheel for CPython $v" >&2; exit 1; }
  say "Python $v: tools/test.sh with $wheel"
  in_root /bin/bash -c 'cd /work/vestrel && PATH="$1/bin:$PATH" VESTREL_WHEEL="$2" bash tools/test.sh' _ "$venv" "/work/dist/$wheel"
  say "Python $v: stubtest"
  in_root "$venv/bin/python" -m pip install -q "mypy==2.4.1"
  in_root /bin/bash -c 'cd /work/empty && "$1/bin/python" -m mypy.stubtest vestrel' _ "$venv"
  say "Python $v: done in $((SECONDS - start)) s"
done
