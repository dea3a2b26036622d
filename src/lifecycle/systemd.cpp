/*
 * Names the daemon's systemd user unit, quotes text for it, and decides whether that unit
 * supervises the daemon this environment means. systemd_supervises_daemon first reads the unit
 * file and compares its socket setting, and only then asks systemctl. The environment is passed
 * through each step, so unit name, directory and socket belong to the same channel and user.
 */
#include "lifecycle/systemd.hpp"

#include <fmt/core.h>

#include "base/read_file.hpp"
#include "paths/paths.hpp"
#include "proc/run_capture.hpp"

namespace plaxon::lifecycle {

std::string systemd_unit_name(const paths::Environment& env) {
  const auto suffix = paths::channel_suffix(env);
  if (suffix.empty()) return fmt::format("{}.service", "plaxond");
  // Drops the separator and puts its own back: "-beta" gives "plaxond-beta.service".
  return fmt::format("{}-{}.service", "plaxond", suffix.substr(1));
}

Result<std::filesystem::path> systemd_unit_dir(const paths::Environment& env) {
  std::filesystem::path base;
  if (auto xdg = env.get_nonempty("XDG_CONFIG_HOME"))
    base = *xdg;
  else if (auto home = env.get("HOME"))
    base = std::filesystem::path(*home) / ".config";
  else
    return fail("HOME is not set, so the user's service directory can't be found");
  return base / "systemd" / "user";
}

Result<std::filesystem::path> systemd_unit_path(const paths::Environment& env) {
  PLAXON_TRY_ASSIGN(auto dir, systemd_unit_dir(env));
  return dir / systemd_unit_name(env);
}

// Backslash, quote and newline are escaped for the surrounding double quotes. "%" is doubled
// because a single one starts a specifier in unit files: 50% becomes "50%%".
std::string systemd_quote(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    switch (c) {
      case '\n':
        quoted += "\\n";
        break;
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '$':
        quoted += "$$";
        break;
      case '%':
        quoted += "%%";
        break;
      default:
        quoted += c;
    }
  }
  return quoted + '"';
}

std::string systemd_environment_line(std::string_view name, std::string_view value) {
  // The quotes enclose name and value together, so a value with spaces stays one assignment:
  // Environment="A=b c".
  return fmt::format("Environment={}", systemd_quote(fmt::format("{}={}", name, value)));
}

// Fails only when systemctl couldn't be run. A non-zero exit is a successful result, so callers
// must look at `status`; -1 stands for a run without an exit status.
Result<SystemctlRun> run_systemctl(const std::vector<std::string>& args, const paths::Environment& env) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = proc::run_capture(argv, env);
  if (!run) return fail(std::move(run.error()).context("running systemctl — is this user session managed by systemd?"));
  return SystemctlRun{run->status ? run->status->as_int() : -1, std::move(run->out), std::move(run->err)};
}

bool systemctl_succeeds(std::string_view verb, std::string_view unit, const paths::Environment& env) {
  auto run = run_systemctl({"--user", std::string(verb), "--quiet", std::string(unit)}, env);
  return run && run->status == 0;
}

bool systemd_supervises_daemon(const paths::Environment& env) {
  auto path = systemd_unit_path(env);
  if (!path) return false;
  const auto read = read_file(*path);
  // No unit file in the user's directory means not supervised, and systemctl isn't started at all.
  if (!read || !*read) return false;
  const std::string& unit = **read;
  if (auto sock = env.get("PLAXOND_SOCK")) {
    // The line searched for includes the closing quote, so a unit set to "/run/a.sock2" doesn't
    // match "/run/a.sock".
    if (unit.find(systemd_environment_line("PLAXOND_SOCK", *sock)) == std::string::npos) return false;
  } else if (unit.find("PLAXOND_SOCK=") != std::string::npos) {
    // The unit sets a socket but this environment doesn't, so the unit's daemon is not the one
    // being asked about.
    return false;
  }
  const auto name = systemd_unit_name(env);
  // Either answer is enough: a unit may be enabled but stopped, or started by hand without being
  // enabled. The second systemctl runs only when the first says no.
  return systemctl_succeeds("is-enabled", name, env) || systemctl_succeeds("is-active", name, env);
}

}  // namespace plaxon::lifecycle
