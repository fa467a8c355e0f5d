"""Builds extension modules the way a producer author's build would: with the
interpreter's own compiler settings (sysconfig), against the installed
vestrel's headers (vestrel.get_include()) and, for Cython sources, its .pxd
files (found on sys.path, as Cython finds any installed package's)."""

import os
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig

import pytest

import vestrel

TIMEOUT = 300


def compiler():
    """The interpreter's C compiler as a command list; skips without one."""
    cc = shlex.split(sysconfig.get_config_var("CC") or "cc")
    if not cc or not shutil.which(cc[0]):
        pytest.skip("no C compiler")
    return cc


def cythonize(pyx, out_dir, include_dirs=()):
    """pyx -> C, with the installed vestrel's .pxd files (`include_dirs`
    searched first); the C file's path."""
    pytest.importorskip("Cython")
    c_file = os.path.join(out_dir, os.path.splitext(os.path.basename(pyx))[0] + ".c")
    # The package's own folder is on Cython's include path: the folder that
    # holds `vestrel/` (site-packages for an installed build).
    package_root = os.path.dirname(os.path.dirname(vestrel.__file__))
    includes = [f"-I{folder}" for folder in (*include_dirs, package_root)]
    run([sys.executable, "-m", "cython", "-3", *includes, "-o", c_file, pyx])
    return c_file


# The last described entry of each table: the entries after it were added
# later, and a module built against declarations without them has subclass
# tables that end there.
LAST_DESCRIBED = {"AsyncDispatcher": "_try_pop_var", "SyncDispatcher": "close",
                  "ThreadedDispatcher": "close", "SPSCQueue": "stop"}
DECLARATIONS = ["spsc_queue/spsc_queue.pxd", "utils/corvane/corvane.pxd"]


def described_only(text):
    """A .pxd text with every table entry after the described ones cut out;
    (the text, the classes it cut)."""
    kept, cut, cls, cutting = [], set(), None, False
    for line in text.splitlines(keepends=True):
        if line[:1] not in ("", " ", "\t", "\n"):
            m = re.match(r"cdef class (\w+)", line)
            cls, cutting = (m and m.group(1)), False
        elif cutting:
            continue
        kept.append(line)
        last = LAST_DESCRIBED.get(cls)
        if last and re.match(rf"\s+cp?def .*\b{last}\(self\b", line):
            cutting = True
            cut.add(cls)
    return "".join(kept), cut


def described_declarations(out_dir):
    """The installed vestrel's .pxd files of the ring and the dispatchers with
    only their described entries, as a `vestrel/` tree under `out_dir` to put
    on Cython's include path ahead of the installed package; `out_dir`."""
    package = os.path.dirname(vestrel.__file__)
    cut = set()
    for rel in DECLARATIONS:
        with open(os.path.join(package, rel), encoding="utf-8") as f:
            text, classes = described_only(f.read())
        cut |= classes
        target = os.path.join(out_dir, "vestrel", rel)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "w", encoding="utf-8") as f:
            f.write(text)
        # Every folder down to it is a package for Cython.
        folder = os.path.dirname(target)
        while folder != out_dir:
            open(os.path.join(folder, "__init__.pxd"), "a").close()
            folder = os.path.dirname(folder)
    assert cut == set(LAST_DESCRIBED), cut
    return out_dir


def build_extension(name, sources, out_dir, extra_cflags=()):
    """Compiles and links `sources` into the extension module `name` in
    `out_dir`; the module file's path."""
    cc = compiler()
    cflags = shlex.split(sysconfig.get_config_var("CFLAGS") or "")
    ccshared = shlex.split(sysconfig.get_config_var("CCSHARED") or "")
    ldshared = shlex.split(sysconfig.get_config_var("LDSHARED") or " ".join(cc + ["-shared"]))
    includes = ["-I", sysconfig.get_paths()["include"], "-I", vestrel.get_include()]
    objects = []
    for src in sources:
        obj = os.path.join(out_dir, os.path.basename(src) + ".o")
        run([*cc, *cflags, *ccshared, *includes, *extra_cflags, "-c", src, "-o", obj])
        objects.append(obj)
    target = os.path.join(out_dir, name + sysconfig.get_config_var("EXT_SUFFIX"))
    run([*ldshared, *objects, "-o", target, "-pthread"])
    return target


def run(cmd):
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=TIMEOUT)
    assert done.returncode == 0, f"{shlex.join(cmd)}\n{done.stdout}{done.stderr}"
