// The programs' OSC 7501 status reports of one session, merged per program
// id and aggregated into the one value the session's status follows (the
// most urgent state wins). Kept by the terminal-model thread; the aggregate
// goes to on_program_status (sources.hpp) when it changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace plaxon::session::status {

/// Report states: idle 0, working 1, done 2, blocked 3, error 4, clear 5.
inline constexpr std::uint8_t kProgramClear = 5;
/// Most program ids kept; a new id beyond it evicts the oldest insertion.
inline constexpr std::size_t kMaxPrograms = 256;

/// One collected report; a prompt start carries no id.
struct ProgramReport {
  std::optional<std::string> id;
  std::uint8_t state = 0;
};

class ProgramStatusMap {
 public:
  /// Applies one report: a prompt start drops every entry but done and error
  /// ones; clear with an empty id drops all, clear with id X drops X and the
  /// ids beginning "X/"; any other state inserts or renews X.
  void merge(const ProgramReport& report);

  /// The state of lowest rank (blocked, error, working, done, idle); 255
  /// for an empty map.
  std::uint8_t aggregate() const;

  /// The aggregate when it differs from the one last taken (255 at first).
  std::optional<std::uint8_t> take_change();

  std::size_t size() const { return entries_.size(); }
  bool contains(const std::string& id) const { return entries_.contains(id); }

 private:
  struct Entry {
    std::uint8_t state = 0;
    std::uint64_t inserted = 0;
  };
  void evict_oldest();

  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t next_insertion_ = 0;
  std::uint8_t last_status_ = 255;
};

}  // namespace plaxon::session::status
