// Fuzzy file matching: a typo-free Smith-Waterman scorer (every query
// character must occur in order) with the ranking weights of quick-open,
// and match_files, which ranks the files of a FileIndex: a file whose own
// name matches beats one matched through its directories; among equal
// keys shorter, then byte-wise smaller paths come first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/file_index.hpp"

namespace plaxon::files {

/// The score of `candidate` for `query` (higher is better), or none when
/// some query character does not occur in order (ASCII case ignored).
std::optional<std::uint16_t> fuzzy_score(std::string_view query, std::string_view candidate);

struct MatchResult {
  std::vector<std::string> paths;
  float coverage = 0;
};

MatchResult match_files(std::string_view query, std::uint64_t limit, FileIndex& index);

}  // namespace plaxon::files
