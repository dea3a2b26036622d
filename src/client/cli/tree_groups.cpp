// The option groups that several verbs share, and the argument records of
// creating and attaching to a terminal (`tab create`/`server create`,
// `tab attach`/`server attach`).
#include "client/cli/tree_parts.hpp"

namespace plaxon::client::tree {

// Reader::output() looks up the id "json", so a command whose record has an Output needs this
// call; without it the read ends in a failure for "json".
void add_output(CommandDef& c) { c.arg(flag("json", "json", kJsonHelp)); }

// Declares the ids that Reader::wait() reads. The limits and the default of 300000 ms appear here
// only as help text; the value's check comes from ValueKind::Millis.
void add_wait(CommandDef& c) {
  c.arg(flag("wait", "wait", "Return when the turn settles, with its status and transcript lines"));
  c.arg(option("timeout", "timeout", "MS", ValueKind::Millis,
               "Stop waiting after MS milliseconds (default 300000, 1000–600000). Implies --wait")
            .allow_hyphen_value());
}

// Counterpart of Reader::placement(). Neither option has a default, so one left out stays empty in
// the record.
void add_placement(CommandDef& c) {
  c.arg(option("direction", "direction", "DIRECTION", ValueKind::Words, "Where the new pane lands relative to yours")
            .with_words({"right", "down"}));
  c.arg(option("ratio", "ratio", "0..1", ValueKind::Ratio,
               "The new pane's share of the split (e.g. 0.25); a stated ratio holds against later spawns"));
}

// Adds --json as well, because Reader::sim_device() reads both; a caller needs no add_output() of
// its own.
void add_sim_device(CommandDef& c) {
  c.arg(option("device", "device", "DEVICE", ValueKind::Text,
               "The simulator to act on, by UDID or name (default: a booted one, see `plaxon sim --help`)")
            .make_global());
  add_output(c);
}

// Declares the fields of CreateArgs. That record has a plain `json` bool instead of an Output, so
// the flag is added directly.
void add_create_args(CommandDef& c) {
  c.arg(option("name", "name", "NAME", ValueKind::Text, "A name to address the terminal by (default: its id)"));
  c.arg(option("cwd", "cwd", "DIR", ValueKind::Text, "The working directory (default: the daemon's home directory)"));
  c.arg(flag("json", "json", kJsonHelp));
  c.arg(positional("argv", "PROGRAM", ValueKind::Text,
                   "The program and its arguments, after `--` (default: your login shell)")
            .make_last());
}

// Declares the fields of AttachArgs, which has no `json`. `target` takes the first plain word,
// while the program's words come after `--`, so options meant for the program are not read as
// options of attach.
void add_attach_args(CommandDef& c) {
  c.arg(positional("target", "TAB", ValueKind::Text,
                   "The tab or terminal: a tab link, a tab id or prefix, a plaxond id or a name. A name "
                   "that matches nothing creates a terminal with that name")
            .make_required());
  c.arg(option("cwd", "cwd", "DIR", ValueKind::Text, "The working directory, if the terminal is created"));
  // The first argument is the id a Reader looks up, the second the word typed after `--`; they
  // differ here in the underscore and the hyphen.
  c.arg(flag("no_create", "no-create", "Fail instead of creating a terminal that does not exist"));
  c.arg(flag("observe", "observe", "Watch the output with no keyboard, no resize and no write access"));
  c.arg(flag("grid_diff", "grid-diff",
             "Receive changed grid rows instead of the program's bytes. Opt-in: it costs 8.6× more bytes "
             "on scrolling output, and pays off only for catch-up and sparse full-screen redraws")
            .hide_from_short_help());
  c.arg(positional("argv", "PROGRAM", ValueKind::Text,
                   "The program and its arguments, if the terminal is created, after `--`")
            .make_last());
}

}  // namespace plaxon::client::tree
