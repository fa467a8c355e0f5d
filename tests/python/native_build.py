"""Builds extension modules the way a producer author's build would: with the
interpreter's own compiler settings (sysconfig), against the installed
vestrel's headers (vestrel.get_include()) and, for Cython sources, its .pxd
files (found on sys.path, as Cython finds any installed package's)."""

import os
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


def cythonize(pyx, out_dir):
    """pyx -> C, with the installed vestrel's .pxd files; the C file's path."""
    pytest.importorskip("Cython")
    c_file = os.path.join(out_dir, os.path.splitext(os.path.basename(pyx))[0] + ".c")
    # The package's own folder is on Cython's include path: the folder that
    # holds `vestrel/` (site-packages for an installed build).
    package_root = os.path.dirname(os.path.dirname(vestrel.__file__))
    run([sys.executable, "-m", "cython", "-3", "-I", package_root, "-o", c_file, pyx])
    return c_file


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
