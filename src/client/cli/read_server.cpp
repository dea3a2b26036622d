// Reading `server` into its `ServerCommand`, with the sub-verbs of
// `tailscale` and `service`.
#include "client/cli/read_records.hpp"
#include "client/cli/reader.hpp"

namespace plaxon::client::read {
namespace {

// `m` is the `tailscale` level: its `subcommand` word picks the record, while the fields come from
// the level below, which the reader is built on.
Read<ServerTailscale> tailscale(const Matches& m) {
  auto sub = subcommand_of(m);
  if (!sub) return std::unexpected(sub.error());
  Reader r(**sub);
  const std::string& w = m.subcommand;
  TailscaleCommand c;
  if (w == "on")
    c = TailscaleOn{r.text("hostname"), r.path("auth_key_file"), r.flag("no_wait")};
  else if (w == "off")
    c = TailscaleOff{};
  else if (w == "logout")
    c = TailscaleLogout{};
  else if (w == "status")
    c = TailscaleStatus{r.flag("json")};
  else
    return std::unexpected(unrecognized(w));
  // One check serves all branches, since a failed read still lets its record be built.
  if (r.failure()) return std::unexpected(*r.failure());
  return ServerTailscale{std::move(c)};
}

// None of the three records has fields, so only the word matters and no reader is needed.
Read<ServerService> service(const Matches& m) {
  auto sub = subcommand_of(m);
  if (!sub) return std::unexpected(sub.error());
  const std::string& w = m.subcommand;
  if (w == "install") return ServerService{ServiceInstall{}};
  if (w == "uninstall") return ServerService{ServiceUninstall{}};
  if (w == "status") return ServerService{ServiceStatus{}};
  return std::unexpected(unrecognized(w));
}

}  // namespace

Read<ServerArgs> server(const Matches& m) {
  Reader top(m);
  ServerArgs out;
  // The host belongs to `server` itself, not to a sub-verb, so it is read from the outer matches
  // and kept in `out` whichever command follows.
  out.host = top.text("host");
  if (top.failure()) return std::unexpected(*top.failure());
  auto sub = subcommand_of(m);
  if (!sub) return std::unexpected(sub.error());
  const Matches& s = **sub;
  const std::string& w = m.subcommand;
  // Takes any sub-reader's result, passing on its error or storing its value as the command. `out`
  // is captured by reference, so returning it needs an explicit move, and the lambda is good for
  // one successful call.
  auto set = [&](auto result) -> Read<ServerArgs> {
    if (!result) return std::unexpected(result.error());
    out.command = std::move(*result);
    return std::move(out);
  };
  // These four have readers of their own that do their own failure checks, so they return before
  // the shared reader below is created.
  if (w == "tailscale") return set(tailscale(s));
  if (w == "service") return set(service(s));
  if (w == "create") return set(create_args(s));
  if (w == "attach") return set(attach_args(s));

  Reader r(s);
  ServerCommand c;
  // Each branch reads only the ids of its own sub-verb. Wrapping a read in `required` makes
  // absence a failure, as for `lines` in `logs`; `since` in `watch` is read without it and may
  // stay empty. Flags fill fields by position, so in `deploy` their order must follow the
  // record's.
  if (w == "status")
    c = ServerStatus{r.flag("json")};
  else if (w == "logs")
    c = ServerLogs{r.flag("path"), r.flag("follow"), r.required(r.unsigned64("lines"), "lines")};
  else if (w == "stop")
    c = ServerStop{r.flag("force"), r.flag("json")};
  else if (w == "deploy")
    c = ServerDeploy{r.flag("force"), r.flag("stage_only"), r.flag("handoff_only"),
                     r.flag("json"),  r.path("bin"),        r.text("target")};
  else if (w == "handoff")
    c = ServerHandoff{r.path("binary"), r.flag("json")};
  else if (w == "list")
    c = ServerList{r.flag("json")};
  else if (w == "kill")
    c = ServerKill{r.required(r.text("target"), "target"), r.flag("json")};
  else if (w == "send")
    c = ServerSend{r.required(r.text("target"), "target"), r.list("text"), r.flag("no_enter"), r.flag("json")};
  else if (w == "watch")
    c = ServerWatch{r.required(r.text("root"), "root"), r.unsigned64("since")};
  else
    return std::unexpected(unrecognized(w));
  // Must come before the command is stored, so that a record with a failed field never gets out.
  if (r.failure()) return std::unexpected(*r.failure());
  out.command = std::move(c);
  return out;
}

}  // namespace plaxon::client::read
