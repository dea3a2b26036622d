/*
 * Holds the process-wide choice of platform rules in one atomic, with the Linux rules in force
 * until set_flavour() is called.
 */
#include "platform/flavour.hpp"

#include <atomic>

namespace plaxon::platform {
namespace {
std::atomic<Flavour> current{Flavour::linux_rules};
}

Flavour flavour() { return current.load(std::memory_order_relaxed); }
void set_flavour(Flavour flavour) { current.store(flavour, std::memory_order_relaxed); }

}  // namespace plaxon::platform
