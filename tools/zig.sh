# The cross compiler of the wheels: clang with libc++ and the C runtimes of
# many targets (glibc of any version from 2.17, MinGW-w64), from PyPI's
# ziglang wheel, in a venv of its own under build/. Sourced by
# tools/windows/kit.sh and tools/linux/kit.sh.
#
#   zig_path                      the zig binary (installs it first if needed)
#   zig_wrappers DIR TARGET TOOL...  DIR/zig-TOOL for each TOOL (cc, c++, ar,
#                                 ranlib, dlltool, rc), cc and c++ fixed on TARGET

ZIG_REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ZIG_PACKAGE=ziglang==0.17.1
ZIG_VENV=${ZIG_VENV:-$ZIG_REPO/build/zig-venv}

zig_path() {
  local venv=$ZIG_VENV name=${ZIG_PACKAGE%%==*} want=${ZIG_PACKAGE##*==}
  if [ "$("$venv/bin/python" -m pip show "$name" 2>/dev/null | sed -n 's/^Version: //p')" != "$want" ]; then
    "$(command -v python3 || command -v python)" -m venv "$venv" >&2
    "$venv/bin/python" -m pip install -q "$ZIG_PACKAGE" >&2
  fi
  "$venv/bin/python" -c 'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))'
}

zig_wrappers() {
  local dir=$1 target=$2 zig tool
  shift 2
  zig=$(zig_path) || return 1
  mkdir -p "$dir"
  for tool in "$@"; do
    case $tool in
      # Zig builds its C and C++ runtimes once per target and optimisation
      # level, minutes each. -O2 comes first, so what sets no level of its
      # own (CMake's compiler identification) shares the level of the real
      # builds (-O2, -O3: one level for Zig); a later -O wins.
      cc | c++) printf '#!/bin/sh\nexec "%s" %s -target %s -O2 "$@"\n' "$zig" "$tool" "$target" ;;
      *) printf '#!/bin/sh\nexec "%s" %s "$@"\n' "$zig" "$tool" ;;
    esac >"$dir/zig-$tool"
    chmod +x "$dir/zig-$tool"
  done
}
