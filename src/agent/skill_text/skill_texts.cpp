#include "agent/skill_text/skill_texts.hpp"

namespace plaxon::agent {
namespace {

constexpr std::string_view kBox = R"md(---
name: plaxon
description: Work with sibling terminal tabs through the plaxon command line: list, watch, start, drive and read them.
---

# Working with plaxon tabs

You are running inside a terminal tab hosted by `plaxond`, a durable
terminal-session host. Other tabs on this machine run shells, builds, test
watchers and other agents. The `plaxon tab` commands let you see and drive
them without disturbing the user.

## Find tabs

- `plaxon tab ls` lists the tabs with their ids, names, sizes and commands.
- `plaxon tab ls --json` gives the same list as JSON; each tab named by a
  UUID also has a `link` such as `plaxon:tab_01h…`.

A TAB argument may be a tab link, a tab id (`tab_` and 26 characters) or a
prefix of one of at least 8 characters, a daemon session id or a prefix of
at least 8 hexadecimal digits, or a tab's name.

## Start work

- `plaxon tab run "make test"` opens a new terminal, waits for its prompt and
  types the command. It prints the new tab's id; keep it for follow-ups.
- `plaxon tab create --name build -- make watch` creates a terminal running
  a program and prints its id.

## Drive a tab

- `plaxon tab send TAB make` types `make` and Return into the tab.
- `plaxon tab send --no-enter TAB text` types without pressing Return.

## Read a tab

- `plaxon tab read TAB` prints the tab's visible screen as text.
- `plaxon tab read --lines 20 TAB` prints only the last 20 rows.
- `--json` gives `{"ok":true,"screen":…,"target":…,"title":…}`.

Read a tab again after a short while when a command is still running; the
screen shows what the program has drawn so far.

## Close a tab

- `plaxon tab close TAB` ends the tab's program and closes it. Only close
  tabs you started yourself.

## Report your status

The hooks that plaxon installed call `plaxon agent report` for you; you do
not need to call it yourself.

## Good manners

- Never type into a tab the user is working in unless asked to.
- Prefer `tab run` for long commands, then `tab read` to check on them.
- Quote commands that contain spaces or shell characters.
)md";

constexpr std::string_view kMac = R"md(---
name: plaxon
description: Work with sibling tabs, the Plaxon app and the iOS Simulator through the plaxon command line.
---

# Working with plaxon on this Mac

You are running inside a terminal tab of the Plaxon app. The app shows tabs
in projects; `plaxon tab` commands act on the tabs of your project while the
app runs, and on this machine's daemon when it does not.

## Find and watch tabs

- `plaxon tab ls` lists the tabs of your project; `--all` lists every
  terminal of the daemon.
- `plaxon tab watch` streams status changes of the project's tabs, one line
  each; `--state done` waits for tabs that finished.

## Start work

- `plaxon tab spawn --agent NAME "prompt"` starts another coding agent with a
  prompt in a new tab beside yours (`--direction right|down`, `--ratio`).
- `plaxon tab run "make test"` opens a plain terminal and runs a command.
- Add `--wait` (and `--timeout MS`) to wait until the new tab is done.

## Drive and read tabs

- `plaxon tab send TAB text` types text and Return; `--no-enter` leaves out
  Return; `--key NAME` presses a key such as `enter`, `escape` or `ctrl-c`.
- `plaxon tab answer TAB text` answers a question the tab asked.
- `plaxon tab read TAB` prints the tab's screen; `--lines N` the last rows.
- `plaxon tab focus TAB` brings the tab to the front.
- `plaxon tab close TAB` closes a tab you started.

## Notifications

- `plaxon notify --title "Build" "tests passed"` posts a notification.

## The iOS Simulator

The app shows a simulator in its Simulator pane. `plaxon sim` drives it:

- `plaxon sim list`, `plaxon sim attach`, `plaxon sim detach`.
- `plaxon sim launch APP` installs and launches an app bundle.
- `plaxon sim open-url URL` opens a link in the simulator.
- `plaxon sim screenshot --out shot.png` saves the screen.
- `plaxon sim inspect` prints the accessibility tree; `--match TEXT` filters.
- `plaxon sim tap X Y` or `plaxon sim tap --label OK` taps.
- `plaxon sim swipe X Y X2 Y2` swipes; `--duration` in seconds.
- `plaxon sim text words…` types text; `plaxon sim key NAME` presses a key.
- `plaxon sim button home` presses a hardware button.
- `plaxon sim rotate left|right` or `--orientation portrait` rotates.
- `plaxon sim logs --bundle-id ID --tail 100` prints app logs.
- `plaxon sim crash-report --bundle-id ID` prints the latest crash report.
- `plaxon sim keyboard show|hide` shows or hides the software keyboard.

## Status

The hooks installed by plaxon report your status with `plaxon agent report`;
you do not need to call it yourself.

## Good manners

- Never type into a tab the user is working in unless asked to.
- Close only the tabs you started.
- Prefer `--json` when you parse the output.
)md";

}  // namespace

std::string_view device_skill_text() { return kBox; }
std::string_view mac_skill_text() { return kMac; }

}  // namespace plaxon::agent
