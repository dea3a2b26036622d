#!/usr/bin/env bash
# The "git:" resource on a repository of 100,000 files: one-file change to
# event, beside `git status` alone in the same repository.
set -euo pipefail
build=${BUILD_DIR:-build}
driver="$build/bench/daemon/git_status_driver"
daemon="$build/bin/plaxond"
if [[ ! -x "$driver" || ! -x "$daemon" ]]; then
  echo "git_status_bench: $driver or $daemon is missing; build them first"
  exit 0
fi
"$driver" "$daemon" "${GIT_BENCH_FILES:-100000}"
