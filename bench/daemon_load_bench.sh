#!/usr/bin/env bash
# plaxond under load: create latency as sessions accumulate, memory per idle
# session, and peak memory under a client that pipelines and never reads.
set -euo pipefail
build=${BUILD_DIR:-build}
driver="$build/bench/daemon/daemon_load_driver"
daemon="$build/bin/plaxond"
if [[ ! -x "$driver" || ! -x "$daemon" ]]; then
  echo "daemon_load_bench: $driver or $daemon is missing; build them first"
  exit 0
fi
"$driver" "$daemon"
