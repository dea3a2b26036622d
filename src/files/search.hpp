// Content search: every line under a workspace root that contains a literal
// query, walked depth first in name order with git's ignore rules, binary
// files (a zero byte in the first 8000) skipped, up to 2 lines of context
// around each hit, and hits handed over in batches of 50 while the walk
// runs. The request side (admission, cancel, replies) is search_request.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/workspace_records.hpp"

namespace plaxon::files {

inline constexpr std::size_t kSearchBatch = 50;
inline constexpr std::size_t kMaxMatchText = 512;
/// A batch smaller than kSearchBatch goes out, between two files, once its
/// first match has waited this long.
inline constexpr std::chrono::milliseconds kSearchBatchWait{10};

struct SearchSummary {
  std::uint64_t total = 0;
  bool limit_hit = false;
  bool canceled = false;
  bool operator==(const SearchSummary&) const = default;
};

using OnBatch = std::function<void(std::vector<protocol::SearchMatch>)>;

/// Searches `root` (canonical) for `query`; never fails. A few threads
/// walk and read the files; matches, batches and their order are those of
/// a walk on one thread, and `on_batch` runs on the calling thread.
SearchSummary search_workspace(const std::filesystem::path& root, const std::string& query, std::uint64_t limit,
                               const std::atomic<bool>& cancel, const OnBatch& on_batch,
                               std::chrono::milliseconds batch_wait = kSearchBatchWait);

/// A line's bytes without one trailing "\n" or "\r\n", as lossy UTF-8.
std::string line_text(std::string_view bytes);

/// Whether lower-casing `query` (full Unicode mapping) leaves it unchanged.
bool query_is_lower(std::string_view query);

}  // namespace plaxon::files
