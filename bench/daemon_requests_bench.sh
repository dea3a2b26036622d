#!/usr/bin/env bash
# plaxond under eight concurrent 16 MiB requests of odd shapes (peak memory,
# the longest wait of a ninth client), beside two idle clients that each
# announce a 16 MiB request (the wait of a third client's 1 MiB requests) and
# 10,000 connections ending at once (time to close them, memory after).
set -euo pipefail
build=${BUILD_DIR:-build}
driver="$build/bench/daemon/daemon_requests_driver"
daemon="$build/bin/plaxond"
if [[ ! -x "$driver" || ! -x "$daemon" ]]; then
  echo "daemon_requests_bench: $driver or $daemon is missing; build them first"
  exit 0
fi
"$driver" "$daemon" "$@"
