#!/usr/bin/env bash
# The WebSocket relay beside the Unix socket: output throughput and
# keystroke round trips, in one daemon run.
set -euo pipefail
build=${BUILD_DIR:-build}
driver="$build/bench/wss/wss_driver"
daemon="$build/bin/plaxond"
if [[ ! -x "$driver" || ! -x "$daemon" ]]; then
  echo "wss_bench: $driver or $daemon is missing; build them first"
  exit 0
fi
"$driver" "$daemon"
# Keystrokes from a Python websockets client, beside ssh -tt to a loopback
# sshd (Debian's python3 carries the websockets package).
python=/usr/bin/python3
[[ -x "$python" ]] || python=python3
"$python" "$(dirname "$0")/wss_keys.py" "$daemon" --rounds "${PLAXON_BENCH_ROUNDS:-5}"
