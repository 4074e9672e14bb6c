# Puts the freshly built extension modules on sys.path.
import os
import sys

_BUILD = os.environ.get("VESK_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
for sub in ("python", "python-test"):
    path = os.path.abspath(os.path.join(_BUILD, sub))
    if path not in sys.path:
        sys.path.insert(0, path)
