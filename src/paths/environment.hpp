// Environment: an ordered snapshot of environment variables. Path rules and
// the session environment read it instead of getenv, so tests inject their
// own and every call sees one consistent view.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plaxon::paths {

class Environment {
 public:
  using Entry = std::pair<std::string, std::string>;

  Environment() = default;
  Environment(std::initializer_list<Entry> entries) : entries_(entries) {}
  explicit Environment(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  /// A snapshot of the process environment, in its order.
  static Environment current();

  /// The value of the first entry named `name`; none when absent.
  std::optional<std::string> get(std::string_view name) const;
  /// The value when present and not empty.
  std::optional<std::string> get_nonempty(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

}  // namespace plaxon::paths
