// The tombstone log: the recently ended sessions ("tombstones.json", newest
// first, at most 100) and the live ones ("roster.json"), kept in memory
// behind one mutex and rewritten as whole files.
//
// Data changes happen under the data lock; file writes happen outside it,
// one writer at a time (a second mutex), each from a fresh copy of the data,
// so the last rename always holds the newest state. Each file is written to a
// temporary sibling ".roster.json.tmp.PID.N" / ".tombstones.json.tmp.PID.N"
// (0600, created exclusively, never through a symbolic link) and renamed
// over the target (paths/fsutil.hpp). Changes are written by a writer thread,
// coalesced (group commit): a round renames unsynced, tells whoever waits in
// saved() (a daemon that dies still leaves the new file), then fsyncs the
// file and its directory. The direct writes (start-up, bury_roster) fsync
// the temporary before the rename and the directory after it. Leftover
// temporaries of a write cut short are removed at start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/group_commit.hpp"
#include "base/error.hpp"
#include "protocol/session_records.hpp"

namespace plaxon::tombstone {

/// At most this many tombstones are kept.
inline constexpr std::size_t kMaxTombstones = 100;

/// Whole seconds since the Unix epoch (0 before it).
std::uint64_t unix_now();

/// A tombstone for a roster entry: no exit status, ended now, executable not
/// replaced.
protocol::Tombstone make_tombstone(const protocol::RosterEntry& entry, protocol::EndReason reason);

/// The pretty file forms (two-space indentation, no final line feed; "[]"
/// when empty). The roster is written as given (callers sort it).
std::string encode_roster(const std::vector<protocol::RosterEntry>& entries);
std::string encode_tombstones(const std::vector<protocol::Tombstone>& tombstones);

class TombstoneLog {
 public:
  /// An inert log (no files): writers succeed without writing.
  TombstoneLog() = default;
  /// A log writing "tombstones.json" and "roster.json" in `state_dir`.
  explicit TombstoneLog(const std::filesystem::path& state_dir);
  /// Waits for the writes requested with write_soon().
  ~TombstoneLog();

  const std::filesystem::path& tombstones_path() const { return tombstones_path_; }
  const std::filesystem::path& roster_path() const { return roster_path_; }

  /// Puts a live session on the roster (replacing an entry of its id);
  /// false, changing nothing, when (id, created_unix) is already buried.
  bool add_roster_entry(const protocol::RosterEntry& entry);

  /// Buries one ended session: false, changing nothing, when (id,
  /// created_unix) is already buried; else removes its roster entry, puts the
  /// tombstone first and prunes to kMaxTombstones.
  bool bury(const protocol::Tombstone& tombstone);

  /// Buries every roster entry with `reason` (oldest created first, so the
  /// newest ends up first), then writes the tombstones and the empty roster.
  Status bury_roster(protocol::EndReason reason);

  /// Copies, under the lock.
  std::vector<protocol::Tombstone> list_tombstones() const;
  /// Roster entries sorted by created_unix (stable over id order).
  std::vector<protocol::RosterEntry> roster_entries() const;

  Status write_roster() const;
  Status write_tombstones() const;

  /// Writes the files soon (each one that does not hold every change yet),
  /// on a writer thread of the log's own, so the caller never blocks on the
  /// disk. Requests made while a write runs are
  /// coalesced into one more write of the state as it then is. Failures are
  /// logged with `what` ("could not record live session", …).
  void write_soon(std::string_view what);
  /// Returns once every write requested so far has been done (or has failed
  /// and was logged); at once for an inert log.
  boost::asio::awaitable<void> saved();
  /// Blocks until every requested write has been done.
  void flush_writes();

  /// Used by the loader: replaces the whole content.
  void reset(std::vector<protocol::Tombstone> tombstones, std::vector<protocol::RosterEntry> roster);

 private:
  void prune_locked();

  std::filesystem::path tombstones_path_;
  std::filesystem::path roster_path_;
  mutable std::mutex mutex_;
  mutable std::mutex write_mutex_;  // one file writer at a time; taken before mutex_
  std::vector<protocol::Tombstone> tombstones_;
  std::map<std::string, protocol::RosterEntry> roster_;
  std::set<std::pair<std::string, std::uint64_t>> buried_;

  Status write_roster(bool sync) const;
  Status write_tombstones(bool sync) const;
  void write_round();
  void settle_round();
  bool unsynced_roster_ = false, unsynced_tombstones_ = false;  // the writer thread's own
  std::uint64_t changes_now(const std::uint64_t& counter) const;
  std::string pending_what_;  // under mutex_
  // Changes made to each list, and how many of them its file holds (under
  // mutex_; the written counts are raised only by the file writers).
  std::uint64_t roster_changes_ = 0, tombstones_changes_ = 0;
  mutable std::uint64_t roster_written_ = 0, tombstones_written_ = 0;
  // Last: its writer thread is stopped before the rest goes.
  std::unique_ptr<async::GroupCommit> writes_;
};

/// Opens the log at start-up: reads both files (unreadable or malformed
/// files count as empty), buries every roster entry whose id is not in
/// `live_ids` as "daemon_lost" (first, in roster order), keeps the newest
/// 100, and rewrites both files. Fails when a write fails.
Result<std::shared_ptr<TombstoneLog>> load_tombstone_log(const std::filesystem::path& state_dir,
                                                         const std::vector<std::string>& live_ids);

}  // namespace plaxon::tombstone
