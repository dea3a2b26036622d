#!/usr/bin/env bash
# plaxond beside the bare pty, tmux, GNU screen and dtach, when those peers
# and the shared bench tools are present (`scripts/install-deps --bench`
# installs the peers). Builds the tools into the build directory. Arguments
# go on to side_by_side.py (--only LINES, --base OTHER_BUILD, --load,
# --load-here); PLAXON_BENCH_ONLY=LINES does the same, and PLAXON_BENCH_LOAD=1
# runs the lines with a CPU hog on every core (stress-ng, bounded in time),
# PLAXON_BENCH_LOAD=here with the hogs in the bench's own session.
set -euo pipefail
build=${BUILD_DIR:-build}
here=$(cd "$(dirname "$0")" && pwd)
# shared/ lies beside the checkout (or beside the folder of worktrees)
tools_src=${PLAXON_BENCH_TOOLS:-}
for d in "$here/../../shared/bench-tools" "$here/../../../shared/bench-tools"; do
  [[ -z "$tools_src" && -f "$d/ptyrun.c" ]] && tools_src=$d
done
for peer in tmux screen dtach python3 cc; do
  if ! command -v "$peer" >/dev/null; then
    echo "side_by_side: $peer is not installed (scripts/install-deps --bench); skipped"
    exit 0
  fi
done
if [[ ! -f "${tools_src:-/nonexistent}/ptyrun.c" ]]; then
  echo "side_by_side: no bench tools at $tools_src (set PLAXON_BENCH_TOOLS); skipped"
  exit 0
fi
if [[ ! -x "$build/bin/plaxond" || ! -x "$build/bench/vt/vt_feed" ]]; then
  echo "side_by_side: $build/bin/plaxond or $build/bench/vt/vt_feed is missing; build them first"
  exit 0
fi
tools="$build/bench-tools"
mkdir -p "$tools"
for t in ptyrun lat reattach; do
  [[ "$tools/$t" -nt "$tools_src/$t.c" ]] || cc -O2 -o "$tools/$t" "$tools_src/$t.c" -lutil
done
case "${PLAXON_BENCH_LOAD:-}" in
  "") load=() ;;
  here) load=(--load-here) ;;
  *) load=(--load) ;;
esac
exec python3 "$here/side_by_side.py" --build "$build" --tools "$tools" --gen "$tools_src/gen_data.py" \
  --rounds "${PLAXON_BENCH_ROUNDS:-3}" --only "${PLAXON_BENCH_ONLY:-}" \
  "${load[@]}" "$@"
