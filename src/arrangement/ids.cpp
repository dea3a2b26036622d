/*
 * Draws random numbers from the kernel, formats them as view ids and checks them against a view.
 * `new_view_id` ties the steps together, drawing again until `view_has_id` finds no match. No
 * state is kept between calls, so an id is unique only against what the view holds at that moment:
 * a caller making several before inserting them must compare them with each other.
 */
#include "arrangement/ids.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>

#include <fmt/core.h>

#include "arrangement/tree.hpp"

namespace plaxon::arrangement {

std::uint64_t random_48() {
  // The kernel's generator: no generator state kept in the daemon.
  std::array<unsigned char, 6> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    // The call may deliver fewer bytes than asked or be interrupted by a signal; both go round
    // again, and any other error leaves the loop for the clock below.
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0)
      got += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EINTR)
      break;
  }
  std::uint64_t n = 0;
  for (unsigned char b : bytes) n = (n << 8) | b;
  if (got < bytes.size()) {  // no kernel generator: the clock, mixed
    n ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    n = (n ^ (n >> 30)) * 0xbf58476d1ce4e5b9ULL;
    n = (n ^ (n >> 27)) * 0x94d049bb133111ebULL;
    n ^= n >> 31;
  }
  return n;
}

std::string format_view_id(std::string_view kind, std::uint64_t number) {
  // The mask keeps the number at 12 digits whatever its upper bits hold: kind `pane` and 255 give
  // `pane:0000000000ff`.
  return fmt::format("{}:{:012x}", kind, number & 0xffffffffffffULL);
}

bool view_has_id(const protocol::View& view, std::string_view id) {
  bool found = false;
  for (const auto& project : view.projects)
    if (project.id == id) return true;
  for_each_group(view, [&](const protocol::Group& group) {
    // A return here leaves just this one callback, so `found` carries the result across the
    // remaining groups.
    if (found || group.id == id) {
      found = true;
      return;
    }
    for_each_node(group.root, [&](const protocol::LayoutNode& node) {
      if (const auto* pane = std::get_if<protocol::Pane>(&node)) {
        if (pane->id == id) found = true;
      } else if (const auto& split = std::get<protocol::Split>(node); split.id && *split.id == id) {
        found = true;
      }
    });
  });
  return found;
}

std::string new_view_id(const protocol::View& view, std::string_view kind) {
  for (;;) {
    std::string id = format_view_id(kind, random_48());
    if (!view_has_id(view, id)) return id;
  }
}

}  // namespace plaxon::arrangement
