/*
 * Finds the systemd user unit that belongs to the current channel and tells whether it runs the
 * daemon this client would reach. Unit name and user config directory combine into a path. The
 * supervision check reads the file there, looks for the socket line that the quoting functions
 * would produce, and only then asks systemctl. No state is kept between calls.
 */
#include "client/systemd.hpp"

#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "client/capture.hpp"
#include "paths/paths.hpp"

namespace plaxon::client {

std::optional<std::string> systemd_unit_suffix(const paths::Environment& env) {
  const auto suffix = paths::channel_suffix(env);
  if (suffix.empty()) return std::nullopt;
  return suffix.substr(1);
}

std::string systemd_unit_name(const paths::Environment& env) {
  // A channel suffix "-beta" arrives here as "beta" and gives "plaxond-beta.service".
  if (auto suffix = systemd_unit_suffix(env)) return fmt::format("plaxond-{}.service", *suffix);
  return "plaxond.service";
}

Result<std::filesystem::path> systemd_user_dir(const paths::Environment& env) {
  std::filesystem::path base;
  if (auto xdg = env.get_nonempty("XDG_CONFIG_HOME")) base = *xdg;
  else if (auto home = env.get("HOME")) base = std::filesystem::path(*home) / ".config";
  else return fail("HOME is not set, so the user's service directory can't be found");
  return base / "systemd" / "user";
}

Result<std::filesystem::path> systemd_unit_path(const paths::Environment& env) {
  PLAXON_TRY_ASSIGN(auto dir, systemd_user_dir(env));
  return dir / systemd_unit_name(env);
}

std::string systemd_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '$': out += "$$"; break;
      // systemd expands % specifiers in unit values, so a literal percent sign has to be doubled:
      // "50%" becomes "50%%".
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

std::string systemd_environment_line(std::string_view name, std::string_view value) {
  return "Environment=" + systemd_quote(fmt::format("{}={}", name, value));
}

Result<SystemctlRun> run_systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = capture_command(argv);
  if (!run) return fail(std::move(run.error()).context("running systemctl — is this user session managed by systemd?"));
  // A run without an exit status is stored as -1, which can't pass the test for 0 in
  // systemctl_succeeds.
  SystemctlRun out{run->status ? run->status->as_int() : -1, std::move(run->out), std::move(run->err)};
  return out;
}

bool systemctl_succeeds(std::string_view verb, std::string_view unit) {
  auto run = run_systemctl({"--user", "--quiet", std::string(verb), std::string(unit)});
  return run && run->status == 0;
}

bool systemd_supervises_daemon(const paths::Environment& env) {
  auto path = systemd_unit_path(env);
  if (!path) return false;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return false;
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return false;
  const std::string unit = buffer.str();
  // Compares the whole quoted assignment, so the unit must have been written with the same
  // quoting. The closing quote matters: a unit for /tmp/ab doesn't match an override of /tmp/a.
  if (auto sock = env.get("PLAXOND_SOCK")) {
    if (unit.find(systemd_environment_line("PLAXOND_SOCK", *sock)) == std::string::npos) return false;
  } else if (unit.find("PLAXOND_SOCK=") != std::string::npos) {
    // This process has no override but the unit sets one, so the two mean different sockets.
    return false;
  }
  const auto name = systemd_unit_name(env);
  // Either answer is enough; is-active is asked only when is-enabled fails.
  return systemctl_succeeds("is-enabled", name) || systemctl_succeeds("is-active", name);
}

}  // namespace plaxon::client
