#include "arrangement/ids.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <random>

#include <fmt/core.h>

#include "arrangement/tree.hpp"

namespace plaxon::arrangement {

std::uint64_t random_48() {
  std::array<unsigned char, 6> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // OpenSSL's generator failing is exceptional; the OS source stands in.
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  std::uint64_t n = 0;
  for (unsigned char b : bytes) n = (n << 8) | b;
  return n;
}

std::string format_view_id(std::string_view kind, std::uint64_t number) {
  return fmt::format("{}:{:012x}", kind, number & 0xffffffffffffULL);
}

bool view_has_id(const protocol::View& view, std::string_view id) {
  bool found = false;
  for (const auto& project : view.projects)
    if (project.id == id) return true;
  for_each_group(view, [&](const protocol::Group& group) {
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
