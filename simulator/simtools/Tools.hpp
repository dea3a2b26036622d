// The stand-in tools of a simulated runtime. Each runs inside a device: its
// HOME is the device's data path.
#pragma once

#include <string>
#include <vector>

namespace simtools {

int launchctl(const std::string& dataPath, const std::vector<std::string>& arguments);
int defaults(const std::string& dataPath, const std::vector<std::string>& arguments);
int log(const std::string& dataPath, const std::vector<std::string>& arguments);

}  // namespace simtools
