// Which platform's rules the daemon follows: the Linux ones, or the macOS
// ones (launchd supervision, process-information calls, keep-awake lease,
// Application Support paths). Chosen once by the program at start; every
// platform facility asks here.
#pragma once

namespace plaxon::platform {

enum class Flavour { linux_rules, macos_rules };

Flavour flavour();
void set_flavour(Flavour flavour);

inline bool macos() { return flavour() == Flavour::macos_rules; }

}  // namespace plaxon::platform
