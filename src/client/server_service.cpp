// `server service install|uninstall|status`: the daemon as a systemd user
// unit, with lingering so it outlives the login session. The unit's name,
// place and environment lines are shared with the client's start path
// (lifecycle/systemd).
#include <unistd.h>

#include <fmt/core.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "client/server_verbs.hpp"
#include "client/text.hpp"
#include "lifecycle/locate.hpp"
#include "lifecycle/systemd.hpp"
#include "paths/fsutil.hpp"
#include "paths/paths.hpp"
#include "proc/run_capture.hpp"

namespace plaxon::client {
namespace asio = boost::asio;
namespace {

using lifecycle::SystemctlRun;

std::string err_text(std::string_view err) { return std::string(trim_ascii(utf8::lossy(err))); }

// A value from systemctl() means only that the command ran; its exit status may still be non-zero.
// Callers for which that is a failure pass the run through here, where stderr becomes the message.
Status check_command(const SystemctlRun& run, std::string_view what) {
  if (run.status == 0) return {};
  return fail("{} failed: {}", what, err_text(run.err));
}

// `--user` addresses the calling user's own service manager, not the system one. It goes in front
// of the verb, hence the list taken by value.
Result<SystemctlRun> systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "--user");
  return lifecycle::run_systemctl(args);
}

// A non-zero exit is an answer here, not an error: it covers a stopped, failed or unknown unit
// alike. The error case is left for systemctl not being run at all.
Result<bool> systemctl_is_active(const std::string& unit) {
  PLAXON_TRY_ASSIGN(const auto run, systemctl({"is-active", "--quiet", unit}));
  return run.status == 0;
}

Result<proc::Captured> run_loginctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"loginctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = proc::run_capture(argv, paths::Environment::current());
  if (!run) return fail(std::move(run.error()).context("running loginctl — is this user session managed by systemd?"));
  return run;
}

// A run without a status counts as failed, as does any code other than 0.
bool succeeded(const proc::Captured& run) { return run.status && run.status->code == 0; }

// Finds the first `name=value` line and returns its trimmed value. The "=" in the prefix keeps a
// name from matching a longer one that starts the same. In "LoadState=loaded\nMainPID=42\n" the
// first line ends at 16, the search resumes at 17, and MainPID gives "42". A missing property and
// an empty value both give "".
std::string show_property(std::string_view text, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find('\n', start), text.size());
    const auto line = text.substr(start, end - start);
    if (line.starts_with(prefix)) return std::string(trim_ascii(line.substr(prefix.size())));
    start = end + 1;
  }
  return "";
}

// Tests only that a connection is accepted; no hello is exchanged. Whether the daemon is
// supervised is settled by the caller, which asks systemd about the unit.
asio::awaitable<bool> unsupervised_daemon_answers(const std::filesystem::path& socket) {
  auto stream = co_await connect_socket(socket);
  co_return stream.has_value();
}

// Steps after the check for an unsupervised daemon.
Status write_and_enable(const paths::Environment& env, const std::filesystem::path& path, const std::string& unit) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(Error::io(ec).context(fmt::format("creating {}", path.parent_path().string())));
  const auto sock = env.get("PLAXOND_SOCK");
  auto daemon = lifecycle::locate_daemon_binary();
  if (!daemon) return fail(std::move(daemon.error()).context("resolving the daemon's path"));
  // ExecStart gets the absolute path with symlinks resolved. If resolving fails, the path is used
  // as it was located and the install goes on.
  const auto resolved = std::filesystem::canonical(*daemon, ec);
  const std::string daemon_path = ec ? daemon->string() : resolved.string();
  const auto suffix = paths::channel_suffix(env);
  // The suffix's first character is dropped to get the bare channel name. The empty check must
  // come first, because substr(1) on an empty string throws.
  const std::string text = systemd_unit_text(daemon_path, suffix.empty() ? "" : suffix.substr(1), sock);
  if (auto st = paths::write_file_atomic(path, text, 0644); !st)
    return fail(std::move(st.error()).context(fmt::format("writing {}", path.string())));

  // Must be asked before `enable --now`, after which the unit would be active in either case and
  // the note about the next start would lose its meaning.
  PLAXON_TRY_ASSIGN(const bool was_active, systemctl_is_active(unit));
  // systemd has to reread its unit files before the enable, or it could work from an older
  // definition of this unit.
  PLAXON_TRY_ASSIGN(const auto reload, systemctl({"daemon-reload"}));
  PLAXON_TRY(check_command(reload, "systemctl --user daemon-reload"));
  // `--now` also starts the unit. Starting one that is already active does nothing, so a running
  // daemon and its sessions are left alone.
  PLAXON_TRY_ASSIGN(const auto enable, systemctl({"enable", "--now", unit}));
  PLAXON_TRY(check_command(enable, fmt::format("systemctl --user enable --now {}", unit)));
  fmt::print("installed {} → {}\n", unit, path.string());
  if (was_active) fmt::print("the unit was already running; the definition on disk applies at its next start.\n");
  // The unit is already enabled here, so a refusal by loginctl does not fail the install: it is
  // shown with the command to run by hand. Only being unable to run loginctl is returned as an
  // error.
  PLAXON_TRY_ASSIGN(const auto linger, run_loginctl({"enable-linger"}));
  if (succeeded(linger)) {
    fmt::print("plaxond now starts at login, restarts if it crashes, and survives logout.\n");
  } else {
    fmt::print("plaxond now starts at login and restarts if it crashes.\n");
    fmt::print(
        "linger could not be enabled ({}); to keep the daemon alive after logout, run:\n"
        "    loginctl enable-linger $USER\n",
        err_text(linger.err));
  }
  return {};
}

asio::awaitable<Status> install() {
  const auto env = paths::Environment::current();
  auto path = lifecycle::systemd_unit_path(env);
  if (!path) co_return Status(std::unexpected(std::move(path.error())));
  const auto unit = lifecycle::systemd_unit_name(env);
  const auto socket = paths::socket_path(env);
  // Checked before anything is written. An answering daemon is accepted when the unit is active,
  // which allows installing again over an earlier install. Otherwise the unit would start a second
  // daemon for a socket already in use.
  if (co_await unsupervised_daemon_answers(socket)) {
    const auto active = systemctl_is_active(unit);
    if (!active) co_return Status(std::unexpected(active.error()));
    if (!*active)
      co_return Status(
          fail("a daemon is already running unsupervised on {}; run `plaxon server stop` first, then "
               "install again",
               socket.string()));
  }
  co_return write_and_enable(env, *path, unit);
}

Status uninstall() {
  const auto env = paths::Environment::current();
  PLAXON_TRY_ASSIGN(const auto path, lifecycle::systemd_unit_path(env));
  const auto unit = lifecycle::systemd_unit_name(env);
  // Asked before the unit is disabled, and used only to choose the closing message, so an error
  // here counts as not active.
  const auto active = systemctl_is_active(unit);
  const bool was_active = active && *active;
  // Stops the daemon and removes the enablement while the unit file still exists. A non-zero exit,
  // as for a unit that was not installed, does not end the uninstall; the file removal below still
  // runs.
  PLAXON_TRY(systemctl({"disable", "--now", unit}));
  std::error_code ec;
  // remove() returns false both for a missing file and for a failure; `ec` tells the two apart.
  if (std::filesystem::remove(path, ec))
    fmt::print("removed {}\n", path.string());
  else if (!ec)
    fmt::print("{} was not installed\n", unit);
  else
    return fail(Error::io(ec).context(fmt::format("removing {}", path.string())));
  // Comes after the removal so that systemd drops the definition it had loaded.
  PLAXON_TRY(systemctl({"daemon-reload"}));
  if (was_active)
    fmt::print("the daemon and its running sessions were stopped; it will not restart.\n");
  else
    fmt::print("no supervised daemon was running; anything already running is untouched.\n");
  return {};
}

// The checks go from most to least specific. "active" with MainPID 812 gives "active (pid 812)";
// "inactive" with UnitFileState "enabled" gives "inactive (enabled)". A MainPID of 0 means there
// is no main process, so it is not shown as a pid.
std::string service_text(std::string_view show) {
  if (show_property(show, "LoadState") == "not-found") return "not installed";
  const auto active = show_property(show, "ActiveState");
  const auto pid = show_property(show, "MainPID");
  if (active == "active" && !pid.empty() && pid != "0") return fmt::format("active (pid {})", pid);
  const auto file_state = show_property(show, "UnitFileState");
  return file_state.empty() ? active : fmt::format("{} ({})", active, file_state);
}

Status status() {
  const auto env = paths::Environment::current();
  PLAXON_TRY_ASSIGN(const auto path, lifecycle::systemd_unit_path(env));
  const auto unit = lifecycle::systemd_unit_name(env);
  std::error_code ec;
  fmt::print("unit:    {} ({})\n", path.string(), std::filesystem::exists(path, ec) ? "present" : "absent");
  fmt::print("socket:  {}\n", paths::socket_path(env).string());
  PLAXON_TRY_ASSIGN(const auto show,
                    systemctl({"show", unit, "--property=LoadState,ActiveState,UnitFileState,MainPID"}));
  // `systemctl show` exits with 0 even for an unknown unit and reports it as LoadState=not-found,
  // which service_text handles. A non-zero status is therefore a real failure.
  if (show.status != 0) return fail("systemctl --user show failed: {}", err_text(show.err));
  fmt::print("service: {}\n", service_text(utf8::lossy(show.out)));
  PLAXON_TRY_ASSIGN(const auto linger,
                    run_loginctl({"show-user", std::to_string(::getuid()), "--property=Linger", "--value"}));
  const auto value = std::string(trim_ascii(utf8::lossy(linger.out)));
  // loginctl can refuse for a user it does not currently track, so a failed query is printed as
  // unknown and the status still succeeds.
  if (!succeeded(linger))
    fmt::print("linger:  unknown ({})\n", err_text(linger.err));
  else if (value == "yes")
    fmt::print("linger:  yes\n");
  else
    fmt::print("linger:  {} — the daemon dies at logout; run `loginctl enable-linger $USER`\n", value);
  return {};
}

// One run function per service record: run_server_service visits the
// record, so the compiler asks for one for each.
asio::awaitable<Status> run_service_verb(const ServiceInstall&) { return install(); }
asio::awaitable<Status> run_service_verb(const ServiceUninstall&) { co_return uninstall(); }
asio::awaitable<Status> run_service_verb(const ServiceStatus&) { co_return status(); }

}  // namespace

// The order of the pieces matters: the environment lines belong to [Service] and must come before
// [Install]. With Restart=on-failure, systemd does not restart a daemon ended by SIGTERM, so
// `server stop` is not undone. WantedBy=default.target is what `enable` links to for a start at
// login.
std::string systemd_unit_text(std::string_view daemon_path, std::string_view channel,
                              const std::optional<std::string>& socket) {
  std::string text = "[Unit]\n";
  text += channel.empty() ? "Description=plaxond session host\n"
                          : fmt::format("Description=plaxond session host ({})\n", channel);
  text += "\n[Service]\n";
  text += "ExecStart=" + lifecycle::systemd_quote(daemon_path) + " serve\n";
  text += "Restart=on-failure\n";
  if (!channel.empty()) text += lifecycle::systemd_environment_line("PLAXON_CHANNEL", channel) + "\n";
  if (socket) text += lifecycle::systemd_environment_line("PLAXOND_SOCK", *socket) + "\n";
  text += "\n[Install]\nWantedBy=default.target\n";
  return text;
}

asio::awaitable<Status> run_server_service(const ServerService& args) {
  // The visit only picks the coroutine. Asio awaitables start when awaited, so no service command
  // runs before the next line.
  auto running = std::visit([](const auto& v) { return run_service_verb(v); }, args.command);
  co_return co_await std::move(running);
}

}  // namespace plaxon::client
