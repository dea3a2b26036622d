// The Linux base of the state directory (the macOS one is state_base_macos.cpp).
#include "paths/state_base.hpp"

namespace plaxon::paths {

fs::path state_base(const Environment& env, const std::string& home) {
  if (auto xdg = env.get_nonempty("XDG_STATE_HOME")) return fs::path(*xdg);
  return fs::path(home) / ".local" / "state";
}

}  // namespace plaxon::paths
