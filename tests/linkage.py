#!/usr/bin/env python3
"""The host tool loads the C library at run time and nothing else: start-up
cost is its performance."""

import subprocess
import sys

dynamic = subprocess.run(["readelf", "-d", sys.argv[1]], capture_output=True, text=True,
                         check=True).stdout
needed = [line.split("[", 1)[1].rstrip("]") for line in dynamic.splitlines() if "(NEEDED)" in line]
print("NEEDED:", needed)
sys.exit(0 if needed == ["libc.so.6"] else 1)
