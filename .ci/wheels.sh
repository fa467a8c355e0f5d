#!/usr/bin/env bash
# CI stage for the Linux wheels: builds every manylinux_2_17 wheel and the
# sdist (tools/linux_wheels.sh; not when VESTREL_WHEELS_BUILT says dist/linux
# already holds this tree's), then installs the built wheels where no
# compiler is:
#   - x86_64, CPython 3.9: a Debian 11 (bullseye) root, glibc 2.31 and its
#     own python3.9, with no compiler; the whole test suite (the tests that
#     build C code skip).
#   - aarch64, CPython 3.9: a bullseye arm64 root run under qemu-user through
#     binfmt_misc; the dispatchers' delivery tests, the exit matrix and the
#     SPSCQueue tests; and the ring's native tests, cross-built for aarch64.
# The roots are kept under build/ and reused by later runs. Exits non-zero
# on any failure. Usage: bash .ci/wheels.sh [x86_64] [aarch64]  (default: both)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
repo=$PWD
# shellcheck source=.ci/chroot_lib.sh
source .ci/chroot_lib.sh
# shellcheck source=tools/linux/kit.sh
source tools/linux/kit.sh

amd64=$repo/build/bullseye-root
arm64=$repo/build/bullseye-arm64-root
packages=python3,python3-venv,ca-certificates
# The aarch64 run: what a message takes from push to callback on every
# dispatcher, the exit lifecycles, the ring as a queue.
arm64_tests=(test_sync_dispatcher.py test_threaded_dispatcher.py test_async_dispatcher.py
  test_exit_matrix.py test_spsc_queue.py)

arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(x86_64 aarch64)
for arch in "${arches[@]}"; do
  case $arch in x86_64 | aarch64) ;; *) echo "usage: bash .ci/wheels.sh [x86_64] [aarch64]" >&2; exit 2 ;; esac
done

stage_start=$SECONDS
status=0
timings=()
# timed LABEL CMD...: runs CMD and notes how long it took and whether it failed.
timed() {
  local start=$SECONDS rc=0
  "${@:2}" || rc=$?
  timings+=("$1: $((SECONDS - start)) s$([ "$rc" -eq 0 ] || echo ", failed")")
  return "$rc"
}

binfmt_registered=""
binfmt_mounted=""
cleanup() {
  chroot_unmount "$amd64"
  chroot_unmount "$arm64"
  # The machine's binfmt_misc as it was.
  if [ -n "$binfmt_registered" ]; then echo -1 >/proc/sys/fs/binfmt_misc/qemu-aarch64 || true; fi
  if [ -n "$binfmt_mounted" ]; then umount /proc/sys/fs/binfmt_misc || true; fi
}
cleanup
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- the wheels --------------------------------------------------------------

wheel() {  # wheel 39 x86_64: the built wheel's path
  local w
  w=$(echo "$repo"/dist/linux/vestrel-*-cp"$1"-cp"$1"-*manylinux_2_17_"$2"*.whl)
  [ -f "$w" ] || { echo "no wheel for cp$1 $2 in dist/linux" >&2; return 1; }
  echo "$w"
}

# Installs a wheel with its test extras into a fresh venv of the root, with
# the pip that the root's Python brings (Debian 11's 20.3.4: what a user
# there has), and puts the tests in /work/vestrel.
install_in_root() {  # root wheel
  local root=$1 whl=$2
  chroot_mount "$root" &&
    chroot_registry "$root" &&
    chroot_copy_tree "$root" /work/vestrel &&
    rm -rf "$root/work/dist" "$root/work/venv" &&
    mkdir -p "$root/work/dist" &&
    cp "$whl" "$root/work/dist/" &&
    chroot_run "$root" python3 -m venv /work/venv &&
    chroot_run "$root" /work/venv/bin/python -m pip --version &&
    chroot_run "$root" /work/venv/bin/python -m pip install -q "/work/dist/$(basename "$whl")[test]"
}

# The README's test command's run, from tests/ so the installed package is
# imported; pytest's summary line is the last line printed. Under emulation
# asyncio's debug mode (-X dev) slows the asyncio tests past their timeouts,
# as under Wine, so the run there has faulthandler only: the debug allocator
# that Wine's run keeps would reach the fork cases' children through the
# environment, and under qemu-user those children then report corrupt
# memory, which they do not natively with the same settings.
run_tests() {  # root native|emulated pytest-args...
  local root=$1 mode=$2 flags="-X dev" malloc=""
  shift 2
  [ "$mode" = native ] || flags="-X faulthandler"
  chroot_run "$root" /bin/sh -c 'malloc=$1 flags=$2; shift 2
    [ -z "$malloc" ] || export PYTHONMALLOC=$malloc
    cd /work/vestrel/tests && exec /work/venv/bin/python $flags -W error -m pytest -q -rfEs -p no:cacheprovider "$@"' _ "$malloc" "$flags" "$@"
}

no_compiler() {
  local root=$1 cc
  for cc in cc gcc c++ g++ clang x86_64-linux-gnu-gcc aarch64-linux-gnu-gcc; do
    if chroot_run "$root" /bin/sh -c "command -v $cc" >/dev/null; then
      echo "the root has a compiler ($cc): it would not show the wheel installs without one" >&2
      return 1
    fi
  done
}

# --- x86_64: Debian 11, CPython 3.9, no compiler ------------------------------

# (Called in a `||` list, these stage functions run without errexit: every
# step that must stop the stage says so.)
x86_64_stage() {
  local whl
  whl=$(wheel 39 x86_64) || return 1
  timed "bullseye root" chroot_make "$amd64" bullseye "$packages" || return 1
  no_compiler "$amd64" || return 1
  chroot_say "bullseye: $(chroot_run "$amd64" python3 --version), glibc $(chroot_run "$amd64" ldd --version | sed -n '1s/.* //p'); install $(basename "$whl")"
  timed "bullseye install" install_in_root "$amd64" "$whl" || return 1
  chroot_say "bullseye: the whole test suite"
  timed "bullseye tests" run_tests "$amd64" native python || status=1
  chroot_unmount "$amd64"
}

# --- aarch64, under qemu-user ------------------------------------------------

# qemu's aarch64 emulator, registered with binfmt_misc (fixed at
# registration, so it serves inside a root too).
emulation() {
  if [ ! -x /usr/bin/qemu-aarch64-static ]; then
    chroot_say "apt-get install qemu-user-static"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq qemu-user-static >/dev/null
  fi
  if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc || {
      echo "binfmt_misc cannot be mounted here: no aarch64 emulation" >&2
      return 1
    }
    binfmt_mounted=1
  fi
  if [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then
    cat /usr/lib/binfmt.d/qemu-aarch64.conf >/proc/sys/fs/binfmt_misc/register || {
      echo "qemu-aarch64 cannot be registered with binfmt_misc here: no aarch64 emulation" >&2
      return 1
    }
    binfmt_registered=1
  fi
  grep -qx enabled /proc/sys/fs/binfmt_misc/qemu-aarch64
}

native_aarch64() {
  # The emulator runs each test with the root's loader and C library.
  cat >"$LIN_KIT/toolchain-aarch64-native.cmake" <<EOF
include("$LIN_KIT/toolchain-aarch64.cmake")
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64-static -L "$arm64")
EOF
  local PATH=$LIN_KIT/tools-venv/bin:$PATH  # ninja
  cmake -S tests/native -B build/native-aarch64 -G Ninja --toolchain "$LIN_KIT/toolchain-aarch64-native.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS=-Werror >/dev/null &&
    cmake --build build/native-aarch64 -j2 &&
    ctest --test-dir build/native-aarch64 --output-on-failure
}

aarch64_stage() {
  local whl t paths=()
  whl=$(wheel 39 aarch64) || return 1
  timed "qemu-aarch64 through binfmt_misc" emulation || return 1
  [ -z "$binfmt_registered$binfmt_mounted" ] || echo "qemu-aarch64 registered for this run, unregistered at exit"
  timed "bullseye arm64 root (unpacked, not configured)" chroot_make "$arm64" bullseye "$packages" arm64 || return 1
  chroot_say "bullseye arm64: $(chroot_run "$arm64" python3 -c 'import platform, sys; print(sys.version.split()[0], platform.machine())'); install $(basename "$whl")"
  timed "bullseye arm64 install" install_in_root "$arm64" "$whl" || return 1
  chroot_say "bullseye arm64: ${arm64_tests[*]}"
  for t in "${arm64_tests[@]}"; do paths+=("python/$t"); done
  timed "bullseye arm64 tests" run_tests "$arm64" emulated "${paths[@]}" || status=1
  chroot_unmount "$arm64"
  chroot_say "ring native tests for aarch64, under qemu-aarch64"
  timed "ring native tests, aarch64" native_aarch64 || status=1
}

if [ -n "${VESTREL_WHEELS_BUILT:-}" ] ||
   timed "wheels and sdist" env LINUX_ARCHES="${arches[*]}" VESTREL_PIP_ARGS="-C cmake.define.VESTREL_WERROR=ON" bash tools/linux_wheels.sh; then
  for arch in "${arches[@]}"; do
    "${arch}_stage" || status=1
  done
else
  status=1
fi

chroot_say "wheels stage: $((SECONDS - stage_start)) s, status $status"
printf '  %s\n' "${timings[@]}"
exit $status
