#!/usr/bin/env bash
# Runs the command line on this machine against the simulated Windows machine and
# shows what it prints and logs.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/linux/zarn-tavrel-cli
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export LOCALAPPDATA="$home"
export ZARN_TAVREL_SIM_MACHINE="$PWD/tools/sim-machines/example.json"

run() {
  echo "\$ zarn-tavrel-cli $*"
  set +e
  "$bin" "$@"
  echo "(exit code $?)"
  set -e
  echo
}

run --help
run --version
run --launch-daemon-in-sessions --dry-run
run --launch-daemon-in-sessions
run --no-such-flag

echo "\$ the page talks to zarn-tavrel-cli --legacy-native (native-messaging frames)"
/usr/bin/python3 tools/page/driver.py --binary "$bin" --machine "$ZARN_TAVREL_SIM_MACHINE" \
  --localappdata "$home" tools/page/scripts/demo.txt
echo

echo "--- log file: $home/Zarn Tavrel/logs/zarn-tavrel.log"
cat "$home/Zarn Tavrel/logs/zarn-tavrel.log" 2>/dev/null || echo "(no log)"
