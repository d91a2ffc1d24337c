#!/usr/bin/env bash
# One whole capture on this machine: the page starts a capture on a simulated Windows
# machine whose microphone and softphone speak, the host streams both channels to the
# stand-in API server, and the demo prints what the server received (tools/demo_capture.py).
set -euo pipefail
cd "$(dirname "$0")/.."
echo "\$ zarn-tavrel-cli --version"
build/linux/zarn-tavrel-cli --version
echo
/usr/bin/python3 tools/demo_capture.py "$@"
