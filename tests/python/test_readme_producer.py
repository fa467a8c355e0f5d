"""The README's producer example is the one the package ships, and it builds
with the README's command and runs as the README says."""

import os
import re
import shutil
import subprocess
import sys

import pytest

import vestrel
from conftest import HERE

README = os.path.join(HERE, "..", "..", "README.md")

pytestmark = [
    pytest.mark.skipif(sys.platform == "win32", reason="the example uses pthreads"),
    pytest.mark.skipif(not os.path.exists(README), reason="run from a source tree"),
]


def block(lang, containing):
    """The README's one ```lang block that contains `containing`."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    found = [b for b in re.findall(rf"^```{lang}\n(.*?)^```$", text, re.S | re.M)
             if containing in b]
    assert len(found) == 1, f"{len(found)} ```{lang} blocks hold {containing!r}"
    return found[0]


def test_readme_example_is_the_shipped_file():
    with open(vestrel.get_example(), encoding="utf-8") as f:
        assert block("c", "/* producer_example.c") == f.read()


def test_readme_example_builds_and_runs(tmp_path):
    cc = shutil.which("cc")
    if not cc:
        pytest.skip("no C compiler")
    shutil.copy(vestrel.get_example(), tmp_path)
    # The command names `python3`: this interpreter, the one vestrel is in.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    shim = bin_dir / "python3"
    shim.write_text(f'#!/bin/sh\nexec "{sys.executable}" "$@"\n')
    shim.chmod(0o755)
    env = dict(os.environ, PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    built = subprocess.run(["bash", "-ec", block("sh", "producer_example.c -o")], cwd=tmp_path,
                           env=env, capture_output=True, text=True, timeout=300)
    assert built.returncode == 0, built.stderr

    program = block("python", "import producer_example")
    expected = [line.split("  # ", 1)[1] for line in program.splitlines()
                if line.startswith("print(")]
    ran = subprocess.run([sys.executable, "-X", "dev", "-W", "error", "-c", program],
                         cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.splitlines() == expected


def test_build_helpers():
    done = subprocess.run([sys.executable, "-m", "vestrel", "--includes", "--extension-suffix",
                           "--example"], capture_output=True, text=True, timeout=60)
    includes, suffix, example = done.stdout.splitlines()
    assert f"-I{vestrel.get_include()}" in includes.split()
    assert suffix.endswith((".so", ".pyd")) and example == vestrel.get_example()
    assert subprocess.run([sys.executable, "-m", "vestrel"], capture_output=True,
                          timeout=60).returncode == 2
