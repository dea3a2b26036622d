// The `server` verb: seven visible sub-verbs that manage a machine's plaxond,
// `tailscale` and `service` with sub-verbs of their own, and six hidden ones
// that repeat session verbs of `tab`. Each sub-verb is a row: its tree and
// the reader of its record.
#include "client/cli/read_records.hpp"
#include "client/cli/reader.hpp"
#include "client/cli/sub_rows.hpp"
#include "client/cli/tree_parts.hpp"

namespace plaxon::client::tree {
namespace {

// Joins the parts with one blank line between them, so {"a", "b"} gives "a\n\nb" and an empty list
// gives an empty string.
std::string paragraphs(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    // The separator goes in front of a part, and only once there is text, so the result neither
    // starts nor ends with a blank line.
    if (!out.empty()) out += "\n\n";
    out += p;
  }
  return out;
}

// Adds `--json` before the caller can add anything, so it comes first among the arguments.
// Commands that want it after their other flags, such as `stop` and `deploy`, add the flag
// themselves.
CommandDef with_json(std::string word, std::string about) {
  CommandDef c(std::move(word));
  c.arg(flag("json", "json", kJsonHelp));
  c.set_about(std::move(about));
  return c;
}

// The only argument is the `json` flag from with_json, and read_server_status looks it up under
// that id.
CommandDef status_command() {
  CommandDef c = with_json("status", "What this machine has: the daemon binary, the daemon, its sessions");
  c.set_long_about(paragraphs({
      "What this machine has: the daemon binary, the daemon, its sessions.",
      "Read-only, one connection.",
      "The daemon's version comes from the daemon, not from the file on disk: the two differ exactly when an "
      "update is staged and not yet running.",
  }));
  return c;
}

// The three ids are the keys read_server_logs uses. `path` and `follow` are plain switches, while
// `lines` carries a number even when the user does not type it.
CommandDef logs_command() {
  CommandDef c("logs");
  c.arg(flag("path", "path", "Print the path and exit, for piping into an editor or a bug report"));
  c.arg(flag("follow", "follow", "Keep printing as the daemon writes, like `tail -f`").with_short('f'));
  // The default is more than help text: read_server_logs treats `lines` as required, and the
  // default is what supplies it when the option is left out. The 0 that stands for the whole file
  // is passed on as an ordinary number.
  c.arg(option("lines", "lines", "LINES", ValueKind::UInt64,
               "How many trailing lines to print (default 200; 0 for the whole file)")
            .with_short('n')
            .with_default("200"));
  c.set_about("Print the daemon's log — what it recorded while nobody was attached");
  return c;
}

// Only declares the flags. The refusal while work is in progress and the exit code 3 described in
// the help belong to the code that acts on ServerStop.
CommandDef stop_command() {
  CommandDef c("stop");
  c.arg(flag("force", "force", "Stop even while work is in progress. Every session ends"));
  c.arg(flag("json", "json", kJsonHelp));
  c.set_about("Ask the daemon to stop")
      .set_long_about(paragraphs({
          "Ask the daemon to stop.",
          "Declines while a command is running or an agent is mid-task, and names the sessions; `--force` stops "
          "it regardless. A client attached to an idle prompt does not hold it up.",
          "The daemon is found by the credential on its socket, never by its command line, so a second daemon "
          "someone runs by hand on another socket is never the one stopped. Exit 3 means \"in use\", not failure.",
      }));
  return c;
}

// Where an id and its flag differ, the id has an underscore and the flag a hyphen: `stage_only` is
// typed as `--stage-only`. read_server_deploy and conflicts_with both use the id, so renaming one
// means changing those places too.
CommandDef deploy_command() {
  CommandDef c("deploy");
  c.arg(flag("force", "force", "Stop the old daemon even while its sessions have work in progress"));
  c.arg(flag("stage_only", "stage-only", "Put the binary in place and leave the running daemon alone"));
  // Excludes both other modes because their promises contradict it: `--force` permits stopping a
  // busy daemon, which this mode never does, and `--stage-only` leaves the daemon alone, while
  // this mode upgrades it when it can.
  c.arg(flag("handoff_only", "handoff-only",
             "Upgrade only if the daemon can hand off in place: one that cannot and holds any live session is left "
             "running and reported as staged, never stopped. For automatic callers with no user behind them")
            .conflicts_with("force")
            .conflicts_with("stage_only"));
  c.arg(flag("json", "json", kJsonHelp));
  // `--bin` and `--target` are described as going with `--host`, but no such dependency is
  // declared here, so ServerDeploy can carry either one without a host.
  c.arg(option("bin", "bin", "PATH", ValueKind::Path,
               "With `--host`: send this prebuilt daemon (and the `plaxon` beside it) instead of the bundled or "
               "cross-compiled build"));
  c.arg(option("target", "target", "TRIPLE", ValueKind::Text,
               "With `--host`: the target triple of the build to send, instead of asking the machine's `uname`"));
  c.set_about("Install or update the daemon, and check it answers")
      .set_long_about(paragraphs({
          "Install or update the daemon, and check it answers.",
          "One loop serves every state the machine can be in: nothing installed, an older binary, or a newer "
          "binary the daemon has not picked up. It asks the old daemon to hand off, or to stop when it is idle, "
          "checks that the new one answers, and puts the previous binary back if it does not. Running it again "
          "is the recovery from any outcome. With `--host` the loop runs from here and copies this build to that "
          "machine over `ssh`.",
      }));
  return c;
}

using read::Read;

// Turns a finished read into a result. Callers build the whole record in the argument list, so
// every lookup has run by the time the body asks for the failure. Because `r` is taken by
// reference, it shows failures from those lookups whichever argument is evaluated first. On
// failure the half-valid record is dropped and the error is returned in its place.
template <class T>
Read<T> finish_server(const Reader& r, T value) {
  if (r.failure()) return std::unexpected(*r.failure());
  return value;
}

// A record without fields, for a sub-verb without arguments.
template <class T>
Read<T> read_empty(const Matches&) {
  // The matches are not looked at, so this reader cannot fail. A sub-verb that gains an argument
  // needs a reader of its own, or the argument is silently ignored.
  return T{};
}

// All three arguments are optional. read_tailscale_on takes them by the ids `hostname`,
// `auth_key_file` and `no_wait`, and leaves the fallback name mentioned in the help to the code
// that uses the record.
CommandDef tailscale_on() {
  CommandDef on("on");
  on.arg(option("hostname", "hostname", "NAME", ValueKind::Text, "The device name on the tailnet (default: plaxon)"));
  on.arg(option("auth_key_file", "auth-key-file", "FILE", ValueKind::Path,
                "Sign in with a one-time auth key from this file, or `-` for stdin, instead of a browser"));
  on.arg(flag("no_wait", "no-wait", "Return at once instead of waiting for the sign-in"));
  on.set_about("Join the tailnet, printing a sign-in link the first time")
      .set_long_about(paragraphs({
          "Join the tailnet, printing a sign-in link the first time.",
          "Only the Tailscale account that signs in gets in, and each client still needs the pairing token. The "
          "setting survives restarts and reboots.",
      }));
  return on;
}

CommandDef tailscale_off() {
  return CommandDef("off").set_about("Leave the tailnet until `on`. The machine stays signed in");
}

CommandDef tailscale_logout() {
  return CommandDef("logout").set_about("Sign the machine out of Tailscale and turn built-in Tailscale off");
}

CommandDef tailscale_status() {
  return with_json("status", "Show whether the machine is on the tailnet, and where clients reach it");
}

// The record is filled by position, so the lookups must follow the order of TailscaleOn's fields,
// and each string must equal an id declared in tailscale_on.
Read<TailscaleOn> read_tailscale_on(const Matches& m) {
  Reader r(m);
  return finish_server(r, TailscaleOn{r.text("hostname"), r.path("auth_key_file"), r.flag("no_wait")});
}

Read<TailscaleStatus> read_tailscale_status(const Matches& m) {
  Reader r(m);
  return finish_server(r, TailscaleStatus{r.flag("json")});
}

// Each row ties a record type to the function that reads it and the function that builds its
// command. The same table serves tailscale_command, which adds the commands, and
// read_server_tailscale, which picks the reader, so the two cannot list different sub-verbs.
constexpr SubRow<TailscaleCommand> kTailscaleVerbs[] = {
    sub_row<TailscaleCommand, TailscaleOn, &read_tailscale_on>(&tailscale_on),
    sub_row<TailscaleCommand, TailscaleOff, &read_empty<TailscaleOff>>(&tailscale_off),
    sub_row<TailscaleCommand, TailscaleLogout, &read_empty<TailscaleLogout>>(&tailscale_logout),
    sub_row<TailscaleCommand, TailscaleStatus, &read_tailscale_status>(&tailscale_status),
};
// Adding a record to TailscaleCommand without adding a row here stops the build, so the gap cannot
// show up first at run time.
static_assert(sub_rows_cover(kTailscaleVerbs), "every tailscale record needs exactly one row");

// The sub-verb is mandatory because ServerTailscale holds nothing but the chosen sub-verb's
// record, so a bare `tailscale` would have nothing to store.
CommandDef tailscale_command() {
  CommandDef c("tailscale");
  add_sub_rows<TailscaleCommand>(c, kTailscaleVerbs);
  c.set_about("Put the machine on your tailnet with Tailscale built in")
      .set_long_about(paragraphs({
          "Put the machine on your tailnet with Tailscale built in.",
          "Paired Macs and iPhones then reach it with no Tailscale install there.",
      }))
      .require_subcommand();
  return c;
}

CommandDef service_install() {
  return CommandDef("install").set_about(
      "Install and start the user service: a launchd agent on macOS, a systemd --user unit on Linux");
}

CommandDef service_uninstall() { return CommandDef("uninstall").set_about("Stop and remove the user service"); }

// Unlike `tailscale status`, this one declares no `--json`, which is why read_empty is enough for
// its row. Adding a flag here also calls for a field in ServiceStatus and a real reader.
CommandDef service_status() {
  return CommandDef("status").set_about("Report whether the service is installed and running");
}

// All three sub-verbs take no arguments, so they share read_empty, instantiated once for each
// record type.
constexpr SubRow<ServiceCommand> kServiceVerbs[] = {
    sub_row<ServiceCommand, ServiceInstall, &read_empty<ServiceInstall>>(&service_install),
    sub_row<ServiceCommand, ServiceUninstall, &read_empty<ServiceUninstall>>(&service_uninstall),
    sub_row<ServiceCommand, ServiceStatus, &read_empty<ServiceStatus>>(&service_status),
};
static_assert(sub_rows_cover(kServiceVerbs), "every service record needs exactly one row");

// Built like tailscale_command: the rows become sub-verbs, and one of them must be given, since
// ServerService has no other content.
CommandDef service_command() {
  CommandDef c("service");
  add_sub_rows<ServiceCommand>(c, kServiceVerbs);
  c.set_about("Keep the daemon running across logins and crashes")
      .set_long_about(paragraphs({
          "Keep the daemon running across logins and crashes.",
          "launchd on macOS, systemd --user on Linux.",
      }))
      .require_subcommand();
  return c;
}

// `--binary` is optional, and read_server_handoff passes it on without marking it required. The
// fallback to the daemon beside this client is therefore chosen by the code that receives the
// record.
CommandDef handoff_command() {
  CommandDef c("handoff");
  c.arg(option("binary", "binary", "PATH", ValueKind::Path,
               "Hand off to this binary instead of the daemon beside this client"));
  c.arg(flag("json", "json", kJsonHelp));
  c.set_about("Replace the running daemon's binary without stopping it")
      .set_long_about(paragraphs({
          "Replace the running daemon's binary without stopping it.",
          "The host `execve`s the new binary, keeping its pid, its children and every PTY, so nothing running in "
          "a session notices. `deploy` runs it as its first rung; run it by hand after replacing the binary "
          "yourself.",
      }));
  return c;
}

// The hidden sub-verbs that repeat session verbs of `tab`.
CommandDef hidden_list() {
  CommandDef list = with_json("list", "`plaxon tab ls --all`");
  list.alias("ls", false).make_hidden();
  return list;
}

// The arguments come from add_create_args and are read by read::create_args, so this command holds
// no argument list of its own. Its row stores a plain CreateArgs, not a record special to
// `server`.
CommandDef hidden_create() {
  CommandDef create("create");
  add_create_args(create);
  create.set_about("`plaxon tab create`").make_hidden();
  return create;
}

// As with hidden_create, the arguments and their reader are shared: add_attach_args declares them
// and read::attach_args reads them into AttachArgs.
CommandDef hidden_attach() {
  CommandDef attach("attach");
  add_attach_args(attach);
  attach.set_about("`plaxon tab attach`").make_hidden();
  return attach;
}

// `target` is marked required here and again in read_server_kill, so the record is never built
// without one.
CommandDef hidden_kill() {
  CommandDef kill("kill");
  kill.arg(positional("target", "TARGET", ValueKind::Text).make_required());
  kill.arg(flag("json", "json", kJsonHelp));
  kill.set_about("`plaxon tab close`").make_hidden();
  return kill;
}

// `target` must be declared before `text`, because `text` takes any number of words. `server send
// t1 run the tests` gives the target "t1" and the text list "run", "the", "tests". The text is not
// marked required, so the list may be empty.
CommandDef hidden_send() {
  CommandDef send("send");
  send.arg(positional("target", "TARGET", ValueKind::Text).make_required());
  send.arg(positional("text", "TEXT", ValueKind::Text).make_many());
  send.arg(flag("no_enter", "no-enter", ""));
  send.arg(flag("json", "json", kJsonHelp));
  send.set_about("`plaxon tab send`").make_hidden();
  return send;
}

// Unlike the other hidden commands, this one has a full description of its own and does not point
// to a `tab` command. `--since` has no default: leaving it out means a fresh start, which is
// different from resuming at some number.
CommandDef hidden_watch() {
  CommandDef watch("watch");
  watch.arg(
      positional("root", "ROOT", ValueKind::Text, "Absolute workspace root to watch on the host").make_required());
  watch.arg(option("since", "since", "SINCE", ValueKind::UInt64, "Resume from this seq instead of starting fresh"));
  watch.set_about("Stream a workspace's filesystem changes from the host")
      .set_long_about(paragraphs({
          "Stream a workspace's filesystem changes from the host.",
          "The host owns the watch; this is a resumable subscriber. Stop it, change the tree, restart with "
          "`--since <seq>` and the missed batches replay — or the host reports a gap when the cursor has aged out "
          "of its ring.",
      }))
      .make_hidden();
  return watch;
}

// Reads one level further down: the `tailscale` row of the server table leads here, and
// kTailscaleVerbs then selects the reader for the word after it. An error from that inner reader
// is handed up unchanged; otherwise the inner record is wrapped in ServerTailscale.
Read<ServerTailscale> read_server_tailscale(const Matches& m) {
  auto command = read_sub_row<TailscaleCommand>(m, kTailscaleVerbs);
  if (!command) return std::unexpected(std::move(command.error()));
  return ServerTailscale{std::move(*command)};
}

// The counterpart of read_server_tailscale for `service`, with kServiceVerbs as the inner table.
Read<ServerService> read_server_service(const Matches& m) {
  auto command = read_sub_row<ServiceCommand>(m, kServiceVerbs);
  if (!command) return std::unexpected(std::move(command.error()));
  return ServerService{std::move(*command)};
}

Read<ServerStatus> read_server_status(const Matches& m) {
  Reader r(m);
  return finish_server(r, ServerStatus{r.flag("json")});
}

// `lines` goes through required() although the user may omit it, which works because logs_command
// declares a default. Removing that default would turn a plain `server logs` into a failed read.
Read<ServerLogs> read_server_logs(const Matches& m) {
  Reader r(m);
  return finish_server(r, ServerLogs{r.flag("path"), r.flag("follow"), r.required(r.unsigned64("lines"), "lines")});
}

Read<ServerStop> read_server_stop(const Matches& m) {
  Reader r(m);
  return finish_server(r, ServerStop{r.flag("force"), r.flag("json")});
}

// The four flags sit next to each other and are filled by position, so swapping two of them would
// still compile and would, for example, turn `--stage-only` into `--force`. Keep them in the order
// of ServerDeploy's fields.
Read<ServerDeploy> read_server_deploy(const Matches& m) {
  Reader r(m);
  return finish_server(r, ServerDeploy{r.flag("force"), r.flag("stage_only"), r.flag("handoff_only"), r.flag("json"),
                                       r.path("bin"), r.text("target")});
}

Read<ServerHandoff> read_server_handoff(const Matches& m) {
  Reader r(m);
  return finish_server(r, ServerHandoff{r.path("binary"), r.flag("json")});
}

Read<ServerList> read_server_list(const Matches& m) {
  Reader r(m);
  return finish_server(r, ServerList{r.flag("json")});
}

Read<ServerKill> read_server_kill(const Matches& m) {
  Reader r(m);
  return finish_server(r, ServerKill{r.required(r.text("target"), "target"), r.flag("json")});
}

// Only `target` is required. `text` is read as a list with one entry per word and is not joined
// here.
Read<ServerSend> read_server_send(const Matches& m) {
  Reader r(m);
  return finish_server(
      r, ServerSend{r.required(r.text("target"), "target"), r.list("text"), r.flag("no_enter"), r.flag("json")});
}

// `root` must be present, while `since` is passed on as it was read, so the receiver can tell a
// missing cursor from a given one.
Read<ServerWatch> read_server_watch(const Matches& m) {
  Reader r(m);
  return finish_server(r, ServerWatch{r.required(r.text("root"), "root"), r.unsigned64("since")});
}

// The visible sub-verbs, then the hidden ones.
constexpr SubRow<ServerCommand> kServerVerbs[] = {
    sub_row<ServerCommand, ServerStatus, &read_server_status>(&status_command),
    sub_row<ServerCommand, ServerLogs, &read_server_logs>(&logs_command),
    sub_row<ServerCommand, ServerStop, &read_server_stop>(&stop_command),
    sub_row<ServerCommand, ServerDeploy, &read_server_deploy>(&deploy_command),
    sub_row<ServerCommand, ServerTailscale, &read_server_tailscale>(&tailscale_command),
    sub_row<ServerCommand, ServerService, &read_server_service>(&service_command),
    sub_row<ServerCommand, ServerHandoff, &read_server_handoff>(&handoff_command),
    sub_row<ServerCommand, ServerList, &read_server_list>(&hidden_list),
    sub_row<ServerCommand, CreateArgs, &read::create_args>(&hidden_create),
    sub_row<ServerCommand, AttachArgs, &read::attach_args>(&hidden_attach),
    sub_row<ServerCommand, ServerKill, &read_server_kill>(&hidden_kill),
    sub_row<ServerCommand, ServerSend, &read_server_send>(&hidden_send),
    sub_row<ServerCommand, ServerWatch, &read_server_watch>(&hidden_watch),
};
// Covers the shared CreateArgs and AttachArgs records as well, so a hidden command's row cannot be
// dropped while its record remains in ServerCommand.
static_assert(sub_rows_cover(kServerVerbs), "every server record needs exactly one row");

}  // namespace

// Assembles the whole `server` tree from kServerVerbs; `tailscale` and `service` bring their own
// sub-verbs with them. read::server below reads the same table, so a new sub-verb needs a record,
// a tree function, a reader and one row, and no change in either of these two functions.
CommandDef build_server_command() {
  CommandDef server("server");
  // Being global, the option is accepted before or after the sub-verb: `server --host mybox
  // deploy` and `server deploy --host mybox` both work. It is hidden so that the help shows only
  // the root's form. Shipped apps depend on it, so it cannot simply be removed.
  server.arg(option("host", "host", "HOST", ValueKind::Text,
                    "The root's `-H`, also accepted anywhere among `server`'s words, as it was before it moved to "
                    "the root: shipped apps run `plaxon server --host <host> deploy`")
                 .with_short('H')
                 .make_hidden()
                 .make_global());
  add_sub_rows<ServerCommand>(server, kServerVerbs);
  server.set_about("A machine's plaxond: status, logs, deploy, service, Tailscale")
      .set_long_about(paragraphs({
          "A machine's plaxond: status, logs, deploy, service, Tailscale.",
          "This machine's by default; `plaxon -H <host> server …` acts on another. Tabs are `plaxon tab`'s.",
      }))
      .set_after_help(examples({"plaxon server status", "plaxon server logs -f", "plaxon server service install",
                                "plaxon -H mybox server deploy", "plaxon -H mybox server tailscale on"}))
      .require_subcommand();
  return server;
}

}  // namespace plaxon::client::tree

namespace plaxon::client::read {

// Reads the `--host` that belongs to `server` itself, then lets the table read the chosen
// sub-verb. It has to live in this source file because kServerVerbs is in an unnamed namespace and
// cannot be reached from another one.
Read<ServerArgs> server(const Matches& m) {
  Reader top(m);
  ServerArgs out;
  out.host = top.text("host");
  // This check is needed before going on: read_sub_row works from the matches and never sees
  // `top`, so a failed host lookup would otherwise be lost.
  if (top.failure()) return std::unexpected(*top.failure());
  auto command = read_sub_row<ServerCommand>(m, tree::kServerVerbs);
  if (!command) return std::unexpected(std::move(command.error()));
  out.command = std::move(*command);
  return out;
}

}  // namespace plaxon::client::read
