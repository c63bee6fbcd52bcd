"""pytest run by hand finds the built package: without PYTHONPATH the one in python/ (after
`make build`), with PYTHONPATH set the one that it names (the ASan run's own build)."""
import os
import pathlib
import subprocess
import sys

REPO = pathlib.Path(__file__).parents[2]
PROBE = "tests/python/test_messages_robotregs.py"  # imports the compiled package


def runPytest(env, *args):
    return subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *args, PROBE],
                          cwd=REPO, env=env, capture_output=True, text=True, timeout=120)


def test_without_pythonpath_the_built_package_is_found():
    result = runPytest({k: v for k, v in os.environ.items() if k != "PYTHONPATH"})
    assert result.returncode == 0, result.stdout + result.stderr


def test_a_pythonpath_that_is_set_is_kept_first(tmp_path):
    (tmp_path / "TavikClient").mkdir()
    (tmp_path / "TavikClient" / "__init__.py").write_text('raise ImportError("the package PYTHONPATH names")\n')
    result = runPytest({**os.environ, "PYTHONPATH": str(tmp_path)}, "--collect-only")
    assert result.returncode != 0 and "the package PYTHONPATH names" in result.stdout
