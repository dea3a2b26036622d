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
