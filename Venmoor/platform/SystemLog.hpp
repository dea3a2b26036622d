// The guest's system log: one message per line on standard error and,
// when the process has a home (the device's data directory), appended to
// Library/Logs/<program>.log there. Safe to call from any thread.
#pragma once

#include <string>

namespace VenmoorPlatform {

void systemLog(const std::string& message);

}  // namespace VenmoorPlatform
