/*
 * Builds the compile-time codec table for requests and decides which sessions a prefix-filtered
 * listing keeps; the two share no state.
 */
#include "protocol/control_codec.hpp"

namespace plaxon::protocol::control_codec {

const Table& request_entries() {
  // Built from the op indices 0 to kControlOps - 1; static, so the returned reference stays valid.
  static constexpr Table table = make_table<true>(std::make_index_sequence<kControlOps>{});
  return table;
}

}  // namespace plaxon::protocol::control_codec

namespace plaxon::protocol::control {
namespace {

bool begins_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (prefix.size() > text.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // An empty prefix never enters the loop, so it matches every text.
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(text[i]) != lower(prefix[i])) return false;
  return true;
}

}  // namespace

bool listed_by_prefixes(std::string_view id, std::string_view name,
                        const std::optional<std::vector<std::string>>& prefixes) {
  if (!prefixes) return true;
  for (const auto& prefix : *prefixes)
    if (begins_with_ignoring_case(id, prefix) || begins_with_ignoring_case(name, prefix)) return true;
  return false;
}

}  // namespace plaxon::protocol::control
