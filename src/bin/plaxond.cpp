// The plaxond program. PLAXON_MACOS_RULES builds it with the macOS platform
// rules (launchd, process-information calls, keep-awake, Library paths).
#include "daemon/main.hpp"
#include "platform/flavour.hpp"

int main(int argc, char** argv) {
#if defined(PLAXON_MACOS_RULES)
  plaxon::platform::set_flavour(plaxon::platform::Flavour::macos_rules);
#endif
  return plaxon::daemon::daemon_main(argc, argv);
}
