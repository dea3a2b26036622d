// The platform's base of the state directory: XDG_STATE_HOME or
// ~/.local/state on Linux; ~/Library/Application Support on macOS, where
// XDG_STATE_HOME is not consulted.
#include "paths/state_base.hpp"

#include "platform/flavour.hpp"

namespace plaxon::paths {

fs::path state_base(const Environment& env, const std::string& home) {
  if (platform::macos()) return fs::path(home) / "Library" / "Application Support";
  if (auto xdg = env.get_nonempty("XDG_STATE_HOME")) return fs::path(*xdg);
  return fs::path(home) / ".local" / "state";
}

fs::path log_base(const Environment& env, const std::string& home) {
  if (platform::macos()) return fs::path(home) / "Library" / "Logs";
  return state_base(env, home);
}

}  // namespace plaxon::paths
