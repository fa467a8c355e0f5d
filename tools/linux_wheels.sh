#!/usr/bin/env bash
# Builds the manylinux_2_17 (manylinux2014) wheels of vestrel for x86_64 and
# aarch64, one per CPython 3.9 to 3.15, and the source distribution, with
# the kit of tools/linux/kit.sh (zig's clang for glibc 2.17, libc++ linked
# in); each wheel is tagged by auditwheel and checked against the policy.
# Needs no C++ compiler of the machine's own, nor an aarch64 machine.
#
# Usage: bash tools/linux_wheels.sh [VERSION...]   (default: 3.9 to 3.15)
#   LINUX_ARCHES="x86_64"  builds for those architectures only
#   VESTREL_PIP_ARGS       extra pip arguments (e.g. "-C cmake.define.VESTREL_WERROR=ON")
#   VESTREL_NO_SDIST=1     skips the source distribution
# The wheels and the sdist land in dist/linux/.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
# shellcheck source=tools/linux/kit.sh
source tools/linux/kit.sh

versions=("$@")
[ ${#versions[@]} -gt 0 ] || versions=("${LIN_VERSIONS[@]}")
read -r -a arches <<<"${LINUX_ARCHES:-${LIN_ARCHES[*]}}"
out=$PWD/dist/linux

lin_setup
for arch in "${arches[@]}"; do
  for v in "${versions[@]}"; do
    start=$SECONDS
    lin_wheel "$v" "$arch" "$out"
    echo "CPython $v, $arch: $((SECONDS - start)) s"
  done
done
[ -n "${VESTREL_NO_SDIST:-}" ] || lin_sdist "$out"
ls -l "$out"
