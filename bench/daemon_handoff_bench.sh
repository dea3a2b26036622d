#!/usr/bin/env bash
# Keys typed on an attachment through 20 handoffs while 10 sessions flood
# output: bytes lost (the goal is 0) beside the time from each handoff
# request until the typist is attached again.
set -euo pipefail
build=${BUILD_DIR:-build}
driver="$build/bench/daemon/daemon_handoff_driver"
daemon="$build/bin/plaxond"
if [[ ! -x "$driver" || ! -x "$daemon" ]]; then
  echo "daemon_handoff_bench: $driver or $daemon is missing; build them first"
  exit 0
fi
"$driver" "$(realpath "$daemon")"
