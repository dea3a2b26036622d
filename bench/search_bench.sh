#!/usr/bin/env bash
# Content search side by side: `rg -F`, `git grep -F` and plaxond's search
# on a generated tree of 100,000 files (a hit in every 1000th), interleaved;
# medians of the time to the first result and to the last.
#   PLAXON_BENCH_ROUNDS (default 7), PLAXON_BENCH_FILES (default 100000)
set -euo pipefail
build=${BUILD_DIR:-build}
bench="$build/bench/files_bench"
if [[ ! -x "$bench" ]]; then
  echo "search_bench: $bench is missing; build it first"
  exit 0
fi
if ! command -v rg >/dev/null; then
  echo "search_bench: rg is missing (scripts/install-deps --bench installs ripgrep)"
  exit 0
fi
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
"$bench" --files "${PLAXON_BENCH_FILES:-100000}" --search "${PLAXON_BENCH_ROUNDS:-7}"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
