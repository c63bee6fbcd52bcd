"""pytest plugin (``-p support_path``): makes the test-only stand-ins in tests/support importable.

They are appended, never prepended, to ``sys.path``: an installed package of the same name
comes first and wins, so a machine with the real packages runs the suite against those.
"""
import os
import sys

SUPPORT_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support")

if SUPPORT_DIR not in sys.path:
    sys.path.append(SUPPORT_DIR)
