/*
 * Keeps the latest report per program id and reduces them to one state by urgency. merge changes
 * the entries, aggregate scans them, and take_change compares the result with the one it last
 * handed out, so several merges between two calls give at most one change. An insertion counter
 * orders the entries for eviction.
 */
#include "session/status/program_status.hpp"

#include <algorithm>
#include <array>
#include <iterator>

namespace plaxon::session::status {
namespace {

constexpr std::uint8_t kDone = 2;
constexpr std::uint8_t kError = 4;

// Rank by state (idle, working, done, blocked, error); lower is more urgent.
int rank(std::uint8_t state) {
  // Blocked (3) has rank 0 and working (1) rank 2, so the two together aggregate to 3.
  static constexpr std::array<int, 5> ranks = {4, 2, 3, 0, 1};
  return state < ranks.size() ? ranks[state] : 5;
}

}  // namespace

void ProgramStatusMap::merge(const ProgramReport& report) {
  if (!report.id) {
    std::erase_if(entries_, [](const auto& e) { return e.second.state != kDone && e.second.state != kError; });
    return;
  }
  const std::string& id = *report.id;
  if (report.state == kProgramClear) {
    if (id.empty()) {
      entries_.clear();
      return;
    }
    std::erase_if(entries_, [&](const auto& e) {
      const std::string& key = e.first;
      // The slash test keeps similar names apart: clearing "a" drops "a" and "a/b" but not "ab".
      return key == id || (key.size() > id.size() && key.starts_with(id) && key[id.size()] == '/');
    });
    return;
  }
  if (!entries_.contains(id) && entries_.size() >= kMaxPrograms) evict_oldest();
  // A renewed id gets a fresh number too, so eviction hits the id that has gone longest without a
  // report.
  entries_[id] = Entry{report.state, next_insertion_++};
}

void ProgramStatusMap::evict_oldest() {
  const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
    return a.second.inserted < b.second.inserted;
  });
  if (oldest != entries_.end()) entries_.erase(oldest);
}

std::uint8_t ProgramStatusMap::aggregate() const {
  std::uint8_t best = 255;
  for (const auto& [id, entry] : entries_)
    if (best == 255 || rank(entry.state) < rank(best)) best = entry.state;
  return best;
}

std::optional<std::uint8_t> ProgramStatusMap::take_change() {
  const std::uint8_t now = aggregate();
  if (now == last_status_) return std::nullopt;
  last_status_ = now;
  return now;
}

}  // namespace plaxon::session::status
