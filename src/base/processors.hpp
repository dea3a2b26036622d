// How many processors this process may run on: the CPUs of its affinity
// mask, fewer when the cgroup's CPU quota ("cpu.max") allows less. Every
// pool of threads is sized from it.
#pragma once

#include <optional>
#include <string_view>

namespace plaxon {

/// At least 1.
unsigned processors();

/// The quota of a cgroup v2 "cpu.max" text ("QUOTA PERIOD" or "max PERIOD")
/// as whole processors, rounded up; none when unlimited or unreadable.
std::optional<unsigned> cpu_max_processors(std::string_view text);

}  // namespace plaxon
