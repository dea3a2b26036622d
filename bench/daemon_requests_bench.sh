#!/usr/bin/env bash
# plaxond under eight concurrent 16 MiB requests of odd shapes (peak memory,
# the longest wait of a ninth client), beside two idle clients that each
# announce a 16 MiB request (the wait of a third client's 1 MiB requests),
# an honest client on a slow link beside stalled or full-speed senders (over
# the socket and the relay), and 10,000 connections ending at once (time to
# close them, memory after). With BASELINE set to another build directory,
# its plaxond runs the same beside this one. An argument (large, gate,
# input, connections) runs that part alone.
set -euo pipefail
build=${BUILD_DIR:-build}
driver="$build/bench/daemon/daemon_requests_driver"
daemon="$build/bin/plaxond"
if [[ ! -x "$driver" || ! -x "$daemon" ]]; then
  echo "daemon_requests_bench: $driver or $daemon is missing; build them first"
  exit 0
fi
status=0
echo "this build ($daemon):"
"$driver" "$(realpath "$daemon")" "$@" || status=1
if [[ -n "${BASELINE:-}" && -x "$BASELINE/bin/plaxond" ]]; then
  echo "baseline ($BASELINE/bin/plaxond):"
  "$driver" "$(realpath "$BASELINE/bin/plaxond")" "$@" || status=1
fi
exit $status
