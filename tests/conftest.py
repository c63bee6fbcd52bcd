import os
import sys

# Makes tests/wire.py, the shared hand-built frames, importable from every test directory.
sys.path.insert(0, os.path.dirname(__file__))
