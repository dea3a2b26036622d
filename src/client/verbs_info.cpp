// whoami and version: where this shell runs, and which versions matter.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "base/read_file.hpp"
#include "client/app_socket.hpp"
#include "client/hello.hpp"
#include "client/render.hpp"
#include "client/self_path.hpp"
#include "client/text.hpp"
#include "client/verbs.hpp"
#include "client/version_table.hpp"
#include "client/version_text.hpp"
#include "client/within.hpp"
#include "json/writer.hpp"
#include "paths/paths.hpp"
#include "protocol/frame_io.hpp"

namespace plaxon::client {
namespace asio = boost::asio;
namespace ctl = protocol::control;
namespace {

// The setting that placed the socket: PLAXOND_SOCK, else the variable that
// chose the runtime directory, with the channel when it is not the default.
std::string socket_source(const Context& context) {
  const auto env = paths::Environment::current();
  // An explicit socket path makes the runtime directory and the channel irrelevant, so it is
  // reported alone. Otherwise the result reads like "TMPDIR, X channel", with the variable that
  // chose the channel added when it came from the session.
  if (paths::socket_path_override(env)) return "PLAXOND_SOCK";
  std::string from = env.contains("XDG_RUNTIME_DIR") ? "XDG_RUNTIME_DIR" : env.contains("TMPDIR") ? "TMPDIR" : "/tmp";
  const auto& channel = context.channel;
  if (channel.channel.name != "release")
    from += fmt::format(", {} channel{}", channel.channel.name,
                        channel.source == ChannelSource::session_channel ? " of PLAXON_SESSION_CHANNEL" : "");
  return from;
}

std::string host_name() {
  char buf[257] = {};
  // gethostname need not terminate a name it cuts off. The buffer is zeroed and one byte longer
  // than the size passed, so the string ends in any case.
  if (gethostname(buf, 256) != 0) return "";
  std::string name(buf);
  // A name that is not valid UTF-8 would be altered by the conversion; it is reported as empty
  // rather than in a changed form.
  return utf8::lossy(name) == name ? name : "";
}

struct ShellPlace {
  std::optional<std::string> project, group, pane;
};

// The project, group and pane that show `session`.
ShellPlace find_session(const protocol::View& view, const std::string& session) {
  // Searches the groups in order and gives the first pane whose session matches, together with its
  // group and the project passed in. No match gives nullopt, so the caller can go on to the next
  // project.
  auto search = [&](const std::vector<protocol::Group>& groups,
                    std::optional<std::string> project) -> std::optional<ShellPlace> {
    for (const auto& group : groups) {
      std::vector<const protocol::Pane*> panes;
      // Walks the layout tree with a stack of its own instead of recursion. A node is either a
      // pane, which is compared, or a split, whose two halves are pushed.
      std::vector<const protocol::LayoutNode*> stack{&group.root};
      while (!stack.empty()) {
        const auto* node = stack.back();
        stack.pop_back();
        if (const auto* pane = std::get_if<protocol::Pane>(node)) {
          if (pane->session == session) return ShellPlace{project, group.id, pane->id};
        } else {
          const auto& split = std::get<protocol::Split>(*node);
          // `after` is pushed first so that `before` is popped first, which visits the panes in
          // layout order.
          stack.push_back(&*split.after);
          stack.push_back(&*split.before);
        }
      }
    }
    return std::nullopt;
  };
  for (const auto& project : view.projects)
    if (auto found = search(project.groups, project.label.empty() ? project.id : project.label)) return *found;
  // Loose groups belong to no project, so a hit here leaves `project` empty. If this fails too,
  // all three fields stay empty.
  if (auto found = search(view.loose, std::nullopt)) return *found;
  return {};
}

// The view of a running daemon; none when no daemon listens. Never starts one.
asio::awaitable<Result<std::optional<protocol::View>>> view_without_start() {
  using R = Result<std::optional<protocol::View>>;
  auto checked = daemon_socket_path();
  if (!checked) co_return R(std::unexpected(std::move(checked.error())));
  const auto socket = *checked;
  auto stream = co_await connect_socket(socket);
  if (!stream) {
    // No socket file, or a file that nobody listens on any more, both mean that no daemon runs: an
    // empty result, not an error. Other failures, such as missing permission, are passed on.
    const auto code = stream.error().code();
    if (code == std::errc::no_such_file_or_directory || code == std::errc::connection_refused)
      co_return R(std::nullopt);
    co_return R(fail("connecting to plaxond at {} failed: {}{}", socket.string(), stream.error().message(),
                     sandbox_suffix(code.value())));
  }
  // The connection opens with the hello, which names the "view" capability; the view request
  // follows only once that has succeeded.
  std::vector<std::string> caps{"view"};
  auto hello = co_await hello_exchange(*stream, std::move(caps));
  if (!hello) co_return R(std::unexpected(std::move(hello.error())));
  const protocol::Control request = ctl::View{1};
  if (auto st = co_await protocol::write_control_frame(*stream, request); !st)
    co_return R(std::unexpected(std::move(st.error())));
  // Frames that carry no control message are skipped. The first control message decides: a view is
  // the result, and anything else becomes an error.
  for (;;) {
    auto frame = co_await protocol::read_frame(*stream);
    if (!frame) co_return R(std::unexpected(std::move(frame.error())));
    if (!*frame) co_return R(fail("daemon closed the connection"));
    const auto* control = (*frame)->get<protocol::Control>();
    if (!control) continue;
    if (const auto* state = control->get_if<ctl::ViewState>()) co_return R(state->view);
    if (const auto* error = control->get_if<ctl::Error>()) co_return R(fail(error->message));
    co_return R(fail("unexpected reply: {}", render_control(*control)));
  }
}

// Writes the key even without a value, as null, so readers of the JSON find the same set of keys
// each time.
void member(json::Writer& w, std::string_view key, const std::optional<std::string>& value) {
  w.key(key);
  if (value)
    w.string(*value);
  else
    w.null();
}

std::optional<std::string> opt_nonempty(const paths::Environment& env, std::string_view name) {
  return env.get_nonempty(name);
}

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, and a plain char may be negative, so
  // each one goes through unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Collects what the environment tells, asks a running daemon where the session is shown, and
// prints both. A daemon that is missing, slow or failing costs only the project, group and pane;
// the command still succeeds.
asio::awaitable<Status> run_whoami(const Context& context, const WhoamiArgs& args) {
  const auto env = paths::Environment::current();
  const auto& channel = context.channel.channel;
  std::optional<std::string> tab;
  if (auto id = opt_nonempty(env, "PLAXON_TAB")) tab = fmt::format("{}:{}", channel.client_name, lower(*id));
  const auto host_session = opt_nonempty(env, "PLAXOND_SESSION_ID");
  const auto socket = paths::socket_path(env);
  ShellPlace placement;
  // Only a shell inside a plaxond session has a place to look up, so elsewhere the daemon is not
  // contacted.
  if (host_session) {
    auto view = co_await within(std::chrono::seconds(2), view_without_start());
    // The result is nested three deep and peeled off in order: empty outside means the two seconds
    // ran out, then comes an error from the daemon, then an empty view because none is listening.
    // The last case prints no warning.
    if (!view)
      fmt::print(stderr, "plaxon: the host did not answer with its view within 2s\n");
    else if (!*view)
      fmt::print(stderr, "plaxon: the host did not answer with its view: {}\n", view->error().to_string());
    else if (**view)
      placement = find_session(***view, *host_session);
  }
  const std::string host = host_name();
  const bool app = app_is_running(channel.app_bundle_id);
  if (args.json) {
    // The keys are written in alphabetical order by hand; a new one belongs in its place in that
    // order.
    json::Writer w;
    w.begin_object();
    w.key("app_running");
    w.boolean(app);
    w.key("channel");
    w.string(channel.name);
    member(w, "group", placement.group);
    w.key("host");
    w.string(host);
    member(w, "host_session", host_session);
    member(w, "pane", placement.pane);
    member(w, "project", placement.project);
    w.key("schema_version");
    w.integer(1);
    w.key("socket");
    w.string(socket.string());
    w.key("socket_from");
    w.string(socket_source(context));
    member(w, "tab", tab);
    w.end_object();
    fmt::print(stdout, "{}\n", w.text());
  } else {
    // Absent values print as "none". The others come from the environment or from the daemon's
    // view, so control characters in them are escaped before they reach the terminal.
    auto or_none = [](const std::optional<std::string>& v) { return shown_text(v.value_or("none")); };
    fmt::print(stdout,
               "tab:          {}\nhost session: {}\nproject:      {}\ngroup:        {}\npane:         {}\n"
               "host:         {}\nchannel:      {}\napp:          {}\nsocket:       {}\n",
               or_none(tab), or_none(host_session), or_none(placement.project), or_none(placement.group),
               or_none(placement.pane), host, channel.name, app ? "running" : "not running", socket.string());
  }
  std::fflush(stdout);
  co_return Status();
}

namespace {

// What probe_local found, in three states: `running` set after a successful hello; `answered`
// false when something accepted the connection but the hello failed; the defaults when no
// connection could be made.
struct LocalDaemon {
  bool running = false;
  std::optional<std::string> version;
  std::optional<std::uint32_t> proto;
  bool answered = true;
};

asio::awaitable<LocalDaemon> probe_local() {
  LocalDaemon out;
  auto socket = daemon_socket_path();
  if (!socket) co_return out;
  auto stream = co_await connect_socket(*socket);
  // A failed connection keeps `answered` true, so run_version reports the daemon as not running
  // rather than as not answering.
  if (!stream) co_return out;
  // The limit keeps `version` from hanging on a daemon that accepts connections but does not
  // reply.
  auto hello = co_await hello_with_timeout(*stream, std::chrono::seconds(5));
  if (!hello) {
    out.answered = false;
    co_return out;
  }
  out.running = true;
  out.version = hello->version;
  out.proto = hello->proto;
  co_return out;
}

// The variable to put before a suggested command so that, pasted into another shell, it reaches
// the same daemon. The socket override is tested before the channel, as in socket_source; the
// default setup needs no prefix.
std::string handoff_prefix(const Context& context, const std::filesystem::path& socket) {
  if (paths::socket_path_override()) return "PLAXOND_SOCK=" + shell_quote(socket.string());
  if (context.channel.channel.name != "release")
    return "PLAXON_SESSION_CHANNEL=" + shell_quote(context.channel.channel.name);
  return "";
}

std::vector<VersionRow> remote_rows(const ReleaseChannel& channel) {
  const auto home = paths::Environment::current().get("HOME");
  // Remote versions are an extra: without HOME, without the file or with JSON that does not parse,
  // the table simply has no such rows and no error is shown.
  if (!home) return {};
  const auto text = read_file(std::filesystem::path(*home) / "Library" / "Application Support" / channel.app_bundle_id /
                              "devices.json");
  if (!text || !*text) return {};
  auto devices = json::parse(**text);
  if (!devices) return {};
  // The current time in whole seconds since the epoch, the form load_remote_versions is given.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return load_remote_versions(*devices, now.count());
}

}  // namespace

// Builds one table from this client, the app, the local daemon and the known remote devices, then
// prints it as JSON or text. What cannot be found out becomes a "-" or a note in its row, so one
// silent part does not hide the rest.
asio::awaitable<Status> run_version(const Context& context, const VersionArgs& args) {
  const auto& channel = context.channel.channel;
  const auto socket = paths::socket_path();
  std::vector<VersionRow> rows;
  push_version_row(rows, "plaxon", std::string(kProductVersion), "", fmt::format("(client, {} channel)", channel.name));
  push_version_row(rows, "plaxon.app", "-", "", app_is_running(channel.app_bundle_id) ? "(running)" : "(not running)");

  // Without an installed binary the socket is not probed at all; the row just says so.
  if (auto binary = locate_daemon_binary(); !binary) {
    push_version_row(rows, "plaxond local", "-", "", "(not installed)");
  } else {
    const auto installed = binary_version(*binary);
    const auto daemon = co_await probe_local();
    const auto no_answer = fmt::format("(no answer from {})", binary->string());
    if (daemon.running) {
      std::string note;
      const auto running = daemon.version ? parse_version(*daemon.version) : std::nullopt;
      // The hint needs both versions to parse and the running one to be strictly older: 0.74.0
      // running with 0.75.0 installed gets it, equal versions do not.
      if (running && installed.version && *running < *installed.version) {
        const auto prefix = handoff_prefix(context, socket);
        const auto self = executable_path();
        // With a socket override the hint reads like `PLAXOND_SOCK=/tmp/p.sock /opt/plaxon server
        // handoff`. Both parts are shell-quoted so that it can be pasted as it stands; the bare
        // name stands in when this program's own path is unknown.
        note = fmt::format("← behind; run `{}{}{} server handoff`", prefix, prefix.empty() ? "" : " ",
                           self ? shell_quote(self->string()) : std::string("plaxon"));
      }
      // The daemon's own version comes first, then that of the installed binary, then "-".
      push_version_row(rows, "plaxond local", daemon.version.value_or(installed.text.value_or("-")),
                       daemon.proto ? fmt::format("proto {}", *daemon.proto) : "", note);
    } else if (!daemon.answered || !installed.text) {
      // Covers a daemon that accepted the connection but failed the hello, and a binary that gave
      // no version. It is tested before the last case, so a stuck daemon is not shown as merely
      // stopped.
      push_version_row(rows, "plaxond local", "-", "", no_answer);
    } else {
      push_version_row(rows, "plaxond local", *installed.text, "", "(binary; daemon not running)");
    }
  }
  for (auto& row : remote_rows(channel)) rows.push_back(std::move(row));

  const std::string from = socket_source(context);
  if (args.json) {
    json::Writer w(true);
    w.begin_object();
    w.key("rows");
    w.begin_array();
    for (const auto& row : rows) {
      w.begin_object();
      w.key("name");
      w.string(row.name);
      // Empty notes and protocols are left out rather than written as empty strings; `name` and
      // `version` are present in each row.
      if (!row.note.empty()) {
        w.key("note");
        w.string(row.note);
      }
      if (!row.proto.empty()) {
        w.key("proto");
        w.string(row.proto);
      }
      w.key("version");
      w.string(row.version);
      w.end_object();
    }
    w.end_array();
    w.key("schema_version");
    w.integer(1);
    w.key("socket");
    w.string(socket.string());
    w.key("socket_from");
    w.string(from);
    w.end_object();
    fmt::print(stdout, "{}\n", w.text());
  } else {
    fmt::print(stdout, "{}\nsocket {} (via {})\n", version_rows_text(rows), socket.string(), from);
  }
  // Pushes the buffered text out before the coroutine ends, whichever format was chosen.
  std::fflush(stdout);
  co_return Status();
}

}  // namespace plaxon::client
