#!/usr/bin/env bash
# Keys typed into `plaxon tab attach` through 20 handoffs while 10 sessions
# flood output, the client attaching again by itself each time: bytes lost
# (the goal is 0) and whether they arrived in order, beside the time from
# each handoff request until the client is attached again. Run for both
# ways the keys go: read by the daemon from the handed terminal, and read
# by the client.
# Then handoffs with 0, 1 and 10 protocol-level observers that ignore the
# handoff notice: the handoff time (the goal: within 0.1 s of none) and the
# lines they miss at about 1,500 lines/s (the goal is 0). With BASELINE set
# to another build directory, its plaxond runs the same beside this one.
set -euo pipefail
build=${BUILD_DIR:-build}
driver="$build/bench/daemon/daemon_handoff_driver"
observers="$build/bench/daemon/daemon_handoff_observers_driver"
daemon="$build/bin/plaxond"
client="$build/bin/plaxon"
if [[ ! -x "$driver" || ! -x "$observers" || ! -x "$daemon" || ! -x "$client" ]]; then
  echo "daemon_handoff_bench: $driver, $observers, $daemon or $client is missing; build them first"
  exit 0
fi
status=0
for road in daemon client; do
  "$driver" "$(realpath "$daemon")" "$(realpath "$client")" "$road" || status=1
done
echo "this build ($daemon):"
"$observers" "$(realpath "$daemon")" || status=1
if [[ -n "${BASELINE:-}" && -x "$BASELINE/bin/plaxond" ]]; then
  echo "baseline ($BASELINE/bin/plaxond):"
  "$observers" "$(realpath "$BASELINE/bin/plaxond")" || status=1
fi
exit $status
