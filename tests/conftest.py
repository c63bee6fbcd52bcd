import os
import sys

# Makes tests/wire.py, the shared hand-built frames, importable from every test directory.
sys.path.insert(0, os.path.dirname(__file__))

# The built package (`make build` puts the compiled modules into python/), for pytest run by
# hand and for the child processes of the tests. A PYTHONPATH that is set is kept as it is:
# the ASan run points it at its own build.
if not os.environ.get("PYTHONPATH"):
    PACKAGE_ROOT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python")
    os.environ["PYTHONPATH"] = PACKAGE_ROOT
    sys.path.insert(0, PACKAGE_ROOT)
