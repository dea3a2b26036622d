// The macOS base of the state directory: XDG_STATE_HOME is not consulted
// (the Linux one is state_base_linux.cpp).
#include "paths/state_base.hpp"

namespace plaxon::paths {

fs::path state_base(const Environment&, const std::string& home) {
  return fs::path(home) / "Library" / "Application Support";
}

}  // namespace plaxon::paths
