// The `server` verb: seven visible sub-verbs that manage a machine's plaxond,
// `tailscale` and `service` with sub-verbs of their own, and six hidden ones
// that repeat session verbs of `tab`.
#include "client/cli/tree_parts.hpp"

namespace plaxon::client::tree {
namespace {

std::string paragraphs(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += "\n\n";
    out += p;
  }
  return out;
}

CommandDef with_json(std::string word, std::string about) {
  CommandDef c(std::move(word));
  c.arg(flag("json", "json", kJsonHelp));
  c.set_about(std::move(about));
  return c;
}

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

CommandDef logs_command() {
  CommandDef c("logs");
  c.arg(flag("path", "path", "Print the path and exit, for piping into an editor or a bug report"));
  c.arg(flag("follow", "follow", "Keep printing as the daemon writes, like `tail -f`").with_short('f'));
  c.arg(option("lines", "lines", "LINES", ValueKind::UInt64,
               "How many trailing lines to print (default 200; 0 for the whole file)")
            .with_short('n')
            .with_default("200"));
  c.set_about("Print the daemon's log — what it recorded while nobody was attached");
  return c;
}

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

CommandDef deploy_command() {
  CommandDef c("deploy");
  c.arg(flag("force", "force", "Stop the old daemon even while its sessions have work in progress"));
  c.arg(flag("stage_only", "stage-only", "Put the binary in place and leave the running daemon alone"));
  c.arg(flag("handoff_only", "handoff-only",
             "Upgrade only if the daemon can hand off in place: one that cannot and holds any live session is left "
             "running and reported as staged, never stopped. For automatic callers with no user behind them")
            .conflicts_with("force")
            .conflicts_with("stage_only"));
  c.arg(flag("json", "json", kJsonHelp));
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

CommandDef tailscale_command() {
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

  CommandDef c("tailscale");
  c.sub(std::move(on))
      .sub(CommandDef("off").set_about("Leave the tailnet until `on`. The machine stays signed in"))
      .sub(CommandDef("logout").set_about("Sign the machine out of Tailscale and turn built-in Tailscale off"))
      .sub(with_json("status", "Show whether the machine is on the tailnet, and where clients reach it"));
  c.set_about("Put the machine on your tailnet with Tailscale built in")
      .set_long_about(paragraphs({
          "Put the machine on your tailnet with Tailscale built in.",
          "Paired Macs and iPhones then reach it with no Tailscale install there.",
      }))
      .require_subcommand();
  return c;
}

CommandDef service_command() {
  CommandDef c("service");
  c.sub(CommandDef("install").set_about(
            "Install and start the user service: a launchd agent on macOS, a systemd --user unit on Linux"))
      .sub(CommandDef("uninstall").set_about("Stop and remove the user service"))
      .sub(CommandDef("status").set_about("Report whether the service is installed and running"));
  c.set_about("Keep the daemon running across logins and crashes")
      .set_long_about(paragraphs({
          "Keep the daemon running across logins and crashes.",
          "launchd on macOS, systemd --user on Linux.",
      }))
      .require_subcommand();
  return c;
}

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

void add_hidden_session_commands(CommandDef& server) {
  CommandDef list = with_json("list", "`plaxon tab ls --all`");
  list.alias("ls", false).make_hidden();
  server.sub(std::move(list));

  CommandDef create("create");
  add_create_args(create);
  create.set_about("`plaxon tab create`").make_hidden();
  server.sub(std::move(create));

  CommandDef attach("attach");
  add_attach_args(attach);
  attach.set_about("`plaxon tab attach`").make_hidden();
  server.sub(std::move(attach));

  CommandDef kill("kill");
  kill.arg(positional("target", "TARGET", ValueKind::Text).make_required());
  kill.arg(flag("json", "json", kJsonHelp));
  kill.set_about("`plaxon tab close`").make_hidden();
  server.sub(std::move(kill));

  CommandDef send("send");
  send.arg(positional("target", "TARGET", ValueKind::Text).make_required());
  send.arg(positional("text", "TEXT", ValueKind::Text).make_many());
  send.arg(flag("no_enter", "no-enter", ""));
  send.arg(flag("json", "json", kJsonHelp));
  send.set_about("`plaxon tab send`").make_hidden();
  server.sub(std::move(send));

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
  server.sub(std::move(watch));
}

}  // namespace

CommandDef build_server_command() {
  CommandDef server("server");
  server.arg(option("host", "host", "HOST", ValueKind::Text,
                    "The root's `-H`, also accepted anywhere among `server`'s words, as it was before it moved to "
                    "the root: shipped apps run `plaxon server --host <host> deploy`")
                 .with_short('H')
                 .make_hidden()
                 .make_global());
  server.sub(status_command())
      .sub(logs_command())
      .sub(stop_command())
      .sub(deploy_command())
      .sub(tailscale_command())
      .sub(service_command())
      .sub(handoff_command());
  add_hidden_session_commands(server);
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
