#!/usr/bin/env bash
# plaxond: output throughput, keystroke round trips and resident memory,
# each beside a bare pseudo-terminal where that applies.
set -euo pipefail
build=${BUILD_DIR:-build}
driver="$build/bench/daemon/daemon_driver"
daemon="$build/bin/plaxond"
if [[ ! -x "$driver" || ! -x "$daemon" ]]; then
  echo "daemon_bench: $driver or $daemon is missing; build them first"
  exit 0
fi
"$driver" "$daemon"
