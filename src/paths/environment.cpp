// The process environment snapshot.
#include "paths/environment.hpp"

#include <cstring>

#include <unistd.h>  // environ

namespace plaxon::paths {

// Copies the process's variables into an owned list in one pass; lookups then scan that list from
// the front, so later changes to the process environment don't show in it.
Environment Environment::current() {
  std::vector<Entry> entries;
  for (char** p = environ; p && *p; ++p) {
    const char* eq = std::strchr(*p, '=');
    // An entry without '=' or with an empty name is skipped; "A=b=c" splits at the first '=' into
    // "A" and "b=c".
    if (!eq || eq == *p) continue;
    entries.emplace_back(std::string(*p, static_cast<std::size_t>(eq - *p)), std::string(eq + 1));
  }
  return Environment(std::move(entries));
}

std::optional<std::string> Environment::get(std::string_view name) const {
  for (const auto& [key, value] : entries_)
    if (key == name) return value;
  return std::nullopt;
}

std::optional<std::string> Environment::get_nonempty(std::string_view name) const {
  auto value = get(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace plaxon::paths
