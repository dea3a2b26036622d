// The two texts of the "plaxon" skill (see skill_texts.hpp).
#include "agent/skill_text/skill_texts.hpp"

namespace plaxon::agent {
namespace {

// The variant for agents inside a tab hosted by `plaxond`, told apart by `PLAXOND_SESSION_ID`. The
// front matter has to open at the very first byte, so `---` follows the raw string's parenthesis
// with no line break between; a newline there would put a blank line ahead of it. Inside the `md`
// delimiters quotes, backticks and backslashes stand as typed, and only the sequence of a closing
// parenthesis, `md` and a double quote would end the text early. Commands, flags and state names
// here are instructions an agent will run literally, so a changed verb needs a matching change in
// this wording.
constexpr std::string_view kDevice = R"md(---
name: plaxon
description: See and drive the sibling agent tabs on this machine with the `plaxon tab` verbs — list them, read their screens, type into them, start new ones and close them. Use it to delegate work to another tab or to check on one, not merely because some work could run in parallel. Requires running inside a tab that `plaxond` hosts, with `PLAXOND_SESSION_ID` set.
---

# Working with sibling tabs through plaxon

You run inside a terminal tab hosted by `plaxond`, a durable session host.
Other tabs on this machine run shells, builds and other coding agents. The
`plaxon tab` verbs let you see and drive them.

## Before anything else

Run `echo "$PLAXOND_SESSION_ID"`. If it prints nothing, you are not inside a
tab that `plaxond` hosts: stop here and do not use this skill.

Tabs here are scoped to the machine, not to a project. The list holds every
terminal of every project on this machine, so read each tab's name and
working directory before you act on it, and never guess which tab is which.

## Verbs

- `plaxon tab ls --all --json` lists every tab with its id, name, working
  directory, command and size. Address a tab by its id, a unique prefix of
  it, or its name.
- `plaxon tab read TAB` prints the tab's visible screen as text;
  `--lines N` keeps only the last N rows. Read again after a while when a
  program is still running.
- `plaxon tab send TAB TEXT` types the text into the tab and presses Return.
  `--no-enter` types it without Return, for a prompt you want to finish
  later or a key sequence.
- `plaxon tab create --name NAME --cwd DIR -- PROGRAM ARGS` starts a new tab
  running the program in that directory and prints its id. Without a program
  after `--` it starts a login shell.
- `plaxon tab close TAB` ends the tab's program and closes the tab. Close
  only tabs you started yourself.
- `plaxon agent report STATE` tells the tab you run in what you are doing:
  `working`, `attention` (you need the user), `done` or `idle`. The hooks
  that plaxon installed usually report for you.

## When to delegate, supervise or unblock

- Delegate when another agent is better placed for a chunk of work, or when
  a long task would block you: start a tab with `tab create`, send it a clear
  and self-contained prompt, and keep its id.
- Supervise by reading the tab's screen every few minutes rather than in a
  tight loop. A tab that shows the same screen for a long time may be stuck;
  read it once more before you decide.
- Unblock a sibling only when its question is one you can answer from your
  own task. A sibling at `needs_you` waits for a human: tell the user instead
  of answering for them, and never approve a permission prompt yourself.

## What this host does not offer

There is no transcript reader and no project-scoped listing on a host like
this one: read screens with `tab read`, and list with `tab ls --all`. Keep
each request to one tab at a time, and quote text that holds spaces or
shell characters.

## Good manners

- Never type into a tab the user is working in, unless they asked you to.
- Send one clear instruction at a time, then read the reply before the next.
- When you finish, tell the user which tabs you started and what each one is still doing.
)md";

// The variant for tabs of the desktop app, told apart by `PLAXON_TAB`. It carries the same skill
// name as the device text but is no superset of it: here tabs are started with `tab spawn` or `tab
// run` instead of `tab create`, addressed by link, and a waiting sibling reads `needs-you`, where
// the other text writes `needs_you`. An edit to one text therefore can't be pasted into the other
// unchecked. The figures must agree with one another too: the example's `--timeout 600000` sits
// exactly at the upper limit stated under Send, so lowering that limit means changing the example.
constexpr std::string_view kMac = R"md(---
name: plaxon
description: Work with the sibling tabs of your project in the Plaxon desktop app through the `plaxon tab` verbs — list them and watch their status, spawn new agent tabs or plain-terminal tabs, send them prompts or answers, and read an agent's reply from its transcript. Use it to delegate work to another agent or to check on one, not merely because some work could run in parallel. Requires running inside a Plaxon tab, with `PLAXON_TAB` set.
---

# Working with sibling tabs in the Plaxon app

You run inside a terminal tab of the Plaxon desktop app on this Mac. The app
shows tabs in projects; other tabs of your project run shells, dev servers,
test watchers and other coding agents. The `plaxon tab` verbs let you see
and drive them, and the app shows the user everything you do.

## Before anything else

Run `echo "$PLAXON_TAB"`. If it prints nothing, you are not inside a Plaxon
tab: stop here and do not use this skill.

If your agent runs in a sandbox whose profile denies network access, the
`plaxon` command cannot reach the app's socket from inside it and fails with
a message about the OS denying the connection. Nothing is wrong with plaxon
and restarting it will not help: run the `plaxon` verb outside your sandbox
(ask for the permission your agent needs to run a command unsandboxed).

## Addressing tabs

`plaxon tab ls` prints one line per tab of your project, each with a link
such as `plaxon:tab_01h2xcej7k…`. Address a tab by that link, copied exactly
as printed. A tab id, a unique prefix of at least 8 characters or a tab's
name also work, but the link is never ambiguous. Never build a link
yourself, and never reuse a link from an earlier conversation.

## Verbs

### List

- `plaxon tab ls` lists this project's tabs with their status: `working`,
  `idle`, `done`, `needs-you` or `stalled`.
- `plaxon tab ls --json` gives the same as JSON, one object per tab with its
  `link`, name, kind, status and working directory.
- `plaxon tab ls --all` lists every terminal this machine's plaxond hosts,
  in every project. Prefer your own project's list.

### Watch

- `plaxon tab watch` prints one line per status change as it happens, until
  Ctrl-C. It starts with a snapshot line per tab (`--no-snapshot` skips
  them) and prints a heartbeat line now and then so you can tell that it is
  still alive.
- `--state working,needs-you` reports only those states. The `stalled`
  state is a signal, not a verdict: the agent has been working for a long
  time without its transcript growing. Read the tab before you act on it.
- It exits with status 0 when you stop it or the watched tabs end, and with
  status 2 when the app closed the stream; watch again after a status 2.

### Spawn and run

- `plaxon tab spawn "fix the failing test"` starts a new agent tab on that
  prompt and prints its link. `--agent codex` picks the agent (for example
  claudeCode, codex, grok or pi); the default is your own kind.
- `plaxon tab run "pnpm dev"` starts a new plain-terminal tab that runs the
  shell command, and prints its link.
- Both take `--direction right` or `--direction down` for where the new
  pane lands relative to yours, and `--ratio 0.25` for the new pane's share
  of the split. A stated ratio holds against later spawns.
- Both take `--wait`, which returns when the new tab's first turn settles,
  with its status and transcript lines.

### Send

- `plaxon tab send TAB "run the tests"` types the text into the tab and
  presses Return. Use it for prompts to an agent and for answers to a
  question the agent asked.
- `--key NAME` presses a named key after the text, such as `escape`, `up`,
  `down`, `tab` or `ctrl-c`; it is repeatable and drops the Return.
- `--no-enter` types the text with no Return after it.
- `--wait` waits until the agent's turn settles and prints its status and
  the new transcript lines. `--timeout MS` sets the limit (default 300000,
  from 1000 to 600000) and implies `--wait`.
- Exit status 0: the turn settled. Status 1: the send failed. Status 3: the
  wait timed out and the agent is still working; read or wait again later.
- The reply carries a transcript `cursor`: keep it to read the agent's answer
  later (see below).

### Read

- `plaxon tab read TAB` prints the tab's visible screen as text;
  `--lines N` keeps only the last N rows. Use it for plain terminals and
  to look at a prompt an agent is showing.

### Close and focus

- `plaxon tab close TAB` closes the tab and ends its program. Close only
  tabs you started yourself, and only when their work is done.
- `plaxon tab focus TAB` shows the tab in the app, for example to point the
  user at a question a sibling is asking.

## Rules for targeting

- Copy links from the latest `plaxon tab ls` output; tabs come and go.
- One request and one target at a time: send, then read or wait, then
  decide on the next step. Never fan the same text out to several tabs in
  one go.
- Never type into a tab the user is working in unless they asked you to.
- A sibling at `needs-you` waits for a human. Tell the user, or focus the
  tab for them; do not answer for the user and never approve a permission
  prompt yourself.
- Quote text that holds spaces or shell characters.

## Reading a sibling's reply from its transcript

The screen shows only what fits on it. To read what an agent answered, use
its transcript:

1. Send with `--wait` (or `--json`) and keep the `cursor` and the
   `transcript` path the reply gives.
2. The agent's reply is everything the transcript gained after that cursor:
   read the file from that line on (for example with `tail -n +CURSOR`).
3. The transcript is JSON lines; the assistant's messages carry the text of
   its answer. Skip tool calls and their results unless you need them.
4. When the reply says the turn is still running (status 3), wait again and
   read from the same cursor; earlier lines do not change.

If a tab has no transcript (a plain terminal), read its screen instead.

## When to delegate, supervise or unblock

- Delegate when another agent is better placed for a chunk of work, or when
  a long task would block you: spawn a tab with a clear, self-contained
  prompt, and keep its link.
- Supervise with `tab watch --state done,needs-you,stalled` rather than by
  reading screens in a loop.
- Unblock a sibling only when its question is one you can answer from your
  own task; otherwise bring it to the user.
- When you finish, tell the user which tabs you started and what each one
  is still doing.

## When the app is not running

The tab verbs talk to the app first. When it is not running, `tab ls --all`,
`tab read`, `tab send` to an existing tab, `tab close` and a plain `tab run`
fall back to this machine's plaxond; spawning agents, `--wait`,
`--direction`, `--ratio`, `watch` and `focus` need the app and fail with a
`needs_app` error. Tell the user when that happens instead of retrying.

## Examples

Delegate a review to another agent and read its answer:

```
plaxon tab spawn "review the diff on this branch for missing tests" --agent codex --direction down
plaxon tab send plaxon:tab_01h2xcej7k "focus on src/parser" --wait --timeout 600000
```

Check on every sibling at once, then look at the one that needs attention:

```
plaxon tab ls --json
plaxon tab read plaxon:tab_01h2xd4q9m --lines 30
```

Start a dev server beside you and keep an eye on its output:

```
plaxon tab run "pnpm dev" --direction right --ratio 0.3
plaxon tab read plaxon:tab_01h2xf0b2c --lines 20
```

Stop a runaway command in a sibling terminal:

```
plaxon tab send plaxon:tab_01h2xf0b2c --key ctrl-c
```

## Report your own status

The hooks that plaxon installed call `plaxon agent report` for you when your
turns start and end. Call it yourself only when you need the user:
`plaxon agent report attention` marks your tab as waiting for them, and
`plaxon agent report working` clears that again once they answered.

## Good manners

- Keep the number of tabs you start small, and close them when done.
- Give every spawned agent everything it needs in its first prompt: the
  goal, the files involved and how to tell that it is done.
- Never paste secrets into other tabs.
- Prefer reading a transcript to scraping a screen once an agent has answered.
)md";

}  // namespace

// The view points at a string literal, which lives as long as the program, so callers may keep it
// without copying and nobody frees it. Its length is measured up to the first null character, so a
// null byte put into the text would cut off everything behind it. The text ends in a newline, so a
// caller that writes it out needs to add none.
std::string_view device_skill_text() { return kDevice; }
// Has the same lifetime and layout as the device text: a view of a literal that is never freed,
// opening with `---` and ending in a newline. Neither function looks at the environment or picks a
// variant; the choice between the two is left to the caller.
std::string_view mac_skill_text() { return kMac; }

}  // namespace plaxon::agent
