#!/usr/bin/env bash
# Keys typed into `plaxon tab attach` through 20 handoffs while 10 sessions
# flood output, the client attaching again by itself each time: bytes lost
# (the goal is 0) and whether they arrived in order, beside the time from
# each handoff request until the client is attached again. Run for both
# ways the keys go: read by the daemon from the handed terminal, and read
# by the client.
set -euo pipefail
build=${BUILD_DIR:-build}
driver="$build/bench/daemon/daemon_handoff_driver"
daemon="$build/bin/plaxond"
client="$build/bin/plaxon"
if [[ ! -x "$driver" || ! -x "$daemon" || ! -x "$client" ]]; then
  echo "daemon_handoff_bench: $driver, $daemon or $client is missing; build them first"
  exit 0
fi
status=0
for road in daemon client; do
  "$driver" "$(realpath "$daemon")" "$(realpath "$client")" "$road" || status=1
done
exit $status
