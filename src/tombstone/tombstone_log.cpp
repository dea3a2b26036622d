// Tombstone log and its files (see tombstone_log.hpp).
#include "tombstone/tombstone_log.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <utility>

#include <fmt/core.h>

#include "base/read_file.hpp"
#include "json/codec.hpp"
#include "log/log.hpp"
#include "paths/fsutil.hpp"
#include "tombstone/salvage.hpp"

namespace plaxon::tombstone {

namespace fs = std::filesystem;
using protocol::EndReason;
using protocol::RosterEntry;
using protocol::Tombstone;

// Keeps the daemon's session records in memory and mirrors them to disk. Sessions enter through
// add_roster_entry() and leave through bury() or bury_roster(); each change raises a count for the
// list it touches. The single-entry calls write nothing themselves, so write_soon() must follow:
// it starts a round in which write_round() replaces the files whose written count lags and
// settle_round() syncs them. At start-up load_tombstone_log() rebuilds the lists from both files,
// falling back on array_elements() for damaged text.
std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// The end time is the moment of this call, so a session found lost at start-up gets the load time.
// The id and created_unix must be copied unchanged, since that pair is the key in buried_.
Tombstone make_tombstone(const RosterEntry& entry, EndReason reason) {
  Tombstone t;
  t.id = entry.id;
  t.name = entry.name;
  t.cwd = entry.cwd;
  t.command = entry.command;
  t.reason = reason;
  t.created_unix = entry.created_unix;
  t.ended_unix = unix_now();
  t.agent_id = entry.agent_id;
  t.title = entry.title;
  t.status = entry.status;
  return t;
}

std::string encode_roster(const std::vector<RosterEntry>& entries) { return json::to_text(entries, true); }
std::string encode_tombstones(const std::vector<Tombstone>& tombstones) { return json::to_text(tombstones, true); }

// Finds element bounds by counting brackets and leaves validation to the parser. For
// [{"a":1},{"b": it returns just {"a":1}. The views point into `text`, which must outlive them.
std::vector<std::string_view> array_elements(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = text.find('[');
  if (i == std::string_view::npos) return out;
  ++i;
  while (i < text.size()) {
    while (i < text.size() && (std::isspace(static_cast<unsigned char>(text[i])) || text[i] == ',')) ++i;
    // The array's own closing bracket ends the scan here too, as does a bare number or string:
    // [1,{}] yields nothing.
    if (i >= text.size() || (text[i] != '{' && text[i] != '[')) return out;
    const std::size_t start = i;
    // Both bracket kinds share one counter: {"a":[1]} runs 1, 2, 1, 0. Brackets inside strings are
    // not counted.
    int depth = 0;
    bool in_string = false;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (in_string) {
        // Skips the escaped character, so \" does not end the string. This can push i past the
        // end, which is why the check after the loop uses >=.
        if (c == '\\')
          ++i;
        else if (c == '"')
          in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        break;
      }
    }
    if (i >= text.size()) return out;
    // The break left i on the closing bracket. In [{"a":1}] start is 1 and i is 7, so the
    // increment gives 8 and a length of 7, with i ready for the next element.
    out.push_back(text.substr(start, ++i - start));
  }
  return out;
}

namespace {

// A state file that could not be read whole: set aside beside itself
// (NAME.unreadable-MILLIS), with what it still held kept.
template <class T>
std::vector<T> read_list(const fs::path& path, std::string_view what) {
  const auto read = read_file(path);
  if (!read) {
    log::print("plaxond: the {} at {} could not be read ({}); starting without it\n", what, path.string(),
               read.error().to_string());
    return {};
  }
  // A read that succeeds without a value is no error: the list starts empty and nothing is logged.
  if (!*read) return {};
  auto [kept, whole, error] = salvage_list<T>(**read);
  if (whole) return std::move(kept);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Appending with += extends the file name itself; the / operator would make a path below it.
  fs::path aside = path;
  aside += fmt::format(".unreadable-{}", millis);
  std::error_code ec;
  // Must happen before the loader rewrites this path, or the damaged original would be replaced. A
  // failed rename changes just the message; the salvaged entries are still used.
  fs::rename(path, aside, ec);
  log::print("plaxond: the {} at {} did not parse ({}); {}, keeping the {} entries that could be read\n", what,
             path.string(), error,
             ec ? fmt::format("it could not be moved aside ({})", ec.message()) : "moved to " + aside.string(),
             kept.size());
  return kept;
}

}  // namespace

// Both callbacks capture `this`, so the rounds depend on this object staying where it is. A
// default-constructed log has no writes_ and empty paths, which the methods test to stay inert.
TombstoneLog::TombstoneLog(const fs::path& state_dir)
    : tombstones_path_(state_dir / "tombstones.json"),
      roster_path_(state_dir / "roster.json"),
      writes_(std::make_unique<async::GroupCommit>([this] { write_round(); }, [this] { settle_round(); })) {}

bool TombstoneLog::add_roster_entry(const RosterEntry& entry) {
  std::lock_guard lock(mutex_);
  // Stops a late add from reviving an ended session. After burying ("a", 100), adding ("a", 100)
  // fails, while ("a", 200) counts as a new session.
  if (buried_.count({entry.id, entry.created_unix})) return false;
  roster_[entry.id] = entry;
  ++roster_changes_;
  return true;
}

bool TombstoneLog::bury(const Tombstone& tombstone) {
  std::lock_guard lock(mutex_);
  // The insert tests and marks in one step, so two threads reporting the same end produce one
  // tombstone.
  if (!buried_.insert({tombstone.id, tombstone.created_unix}).second) return false;
  roster_.erase(tombstone.id);
  tombstones_.insert(tombstones_.begin(), tombstone);
  prune_locked();
  ++roster_changes_;
  ++tombstones_changes_;
  return true;
}

// Call with mutex_ held. The newest tombstone is in front, so the back is the oldest.
void TombstoneLog::prune_locked() {
  while (tombstones_.size() > kMaxTombstones) {
    // The key is read from back() and so must go before the pop. Forgetting it keeps buried_ in
    // step with the list and bounded by it.
    buried_.erase({tombstones_.back().id, tombstones_.back().created_unix});
    tombstones_.pop_back();
  }
}

Status TombstoneLog::bury_roster(EndReason reason) {
  {
    std::lock_guard lock(mutex_);
    std::vector<RosterEntry> entries;
    for (auto& [id, entry] : roster_) entries.push_back(std::move(entry));
    roster_.clear();
    // Each entry is then inserted at the front, so creation times 10, 20, 30 end up as 30, 20, 10.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const RosterEntry& a, const RosterEntry& b) { return a.created_unix < b.created_unix; });
    for (const auto& entry : entries) {
      if (!buried_.insert({entry.id, entry.created_unix}).second) continue;
      tombstones_.insert(tombstones_.begin(), make_tombstone(entry, reason));
    }
    prune_locked();
    ++roster_changes_;
    ++tombstones_changes_;
  }
  // The lock is released by now because the writers take mutex_ themselves. Tombstones go first:
  // if that write fails, the roster file is not emptied and the sessions remain on disk for the
  // next load.
  PLAXON_TRY(write_tombstones());
  return write_roster();
}

std::vector<Tombstone> TombstoneLog::list_tombstones() const {
  std::lock_guard lock(mutex_);
  return tombstones_;
}

std::vector<RosterEntry> TombstoneLog::roster_entries() const {
  std::vector<RosterEntry> entries;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : roster_) entries.push_back(entry);
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const RosterEntry& a, const RosterEntry& b) { return a.created_unix < b.created_unix; });
  return entries;
}

// Each writer notes the change count its copy holds at least, once the file
// is replaced: a round skips a file that holds every change already.
Status TombstoneLog::write_roster() const { return write_roster(true); }

Status TombstoneLog::write_tombstones() const { return write_tombstones(true); }

namespace {
// Without `sync` the caller owes a later paths::sync_file(), which settle_round() does.
Status replace(const fs::path& path, std::string_view bytes, bool sync) {
  return sync ? paths::write_file_atomic(path, bytes) : paths::replace_file(path, bytes);
}
}  // namespace

Status TombstoneLog::write_roster(bool sync) const {
  if (tombstones_path_.empty()) return {};
  std::lock_guard writing(write_mutex_);
  // The count is read before the copy. If it is 5 and a change slips in, the file holds 6 but is
  // noted as 5, costing one extra write. The reverse order could mark a change as written that the
  // file lacks.
  const std::uint64_t changes = changes_now(roster_changes_);
  const std::string bytes = encode_roster(roster_entries());
  // A failure returns before the written count rises, so the next round tries this file again.
  PLAXON_TRY(replace(roster_path_, bytes, sync));
  std::lock_guard lock(mutex_);
  roster_written_ = std::max(roster_written_, changes);
  return {};
}

Status TombstoneLog::write_tombstones(bool sync) const {
  if (tombstones_path_.empty()) return {};
  std::lock_guard writing(write_mutex_);
  // Read before the copy for the same reason as in write_roster().
  const std::uint64_t changes = changes_now(tombstones_changes_);
  const std::string bytes = encode_tombstones(list_tombstones());
  PLAXON_TRY(replace(tombstones_path_, bytes, sync));
  std::lock_guard lock(mutex_);
  tombstones_written_ = std::max(tombstones_written_, changes);
  return {};
}

// The counter comes by reference so that it is read under the lock; passed by value it would be
// read before.
std::uint64_t TombstoneLog::changes_now(const std::uint64_t& counter) const {
  std::lock_guard lock(mutex_);
  return counter;
}

TombstoneLog::~TombstoneLog() { flush_writes(); }

void TombstoneLog::write_soon(std::string_view what) {
  if (!writes_) return;
  {
    std::lock_guard lock(mutex_);
    // Set before the request so the round it starts sees it. Coalesced requests share the latest
    // text.
    pending_what_ = what;
  }
  writes_->request();
}

// One round of the writer thread: each file whose changes are not all on
// disk yet, as it is now (a new session changes the roster alone).
void TombstoneLog::write_round() {
  std::string what;
  bool roster = false, tombstones = false;
  {
    // Takes a snapshot and lets go of mutex_, since the writers lock write_mutex_ first and then
    // mutex_ again.
    std::lock_guard lock(mutex_);
    what = pending_what_;
    roster = roster_written_ != roster_changes_;
    tombstones = tombstones_written_ != tombstones_changes_;
  }
  // Whoever waits for the round needs the files replaced, which a daemon
  // that dies keeps; the disk is waited for after they are told.
  Status written;
  if (roster) written = write_roster(false);
  unsynced_roster_ = roster && written;
  // Skipped when the roster write failed; the tombstone counts still differ, so a later round
  // picks it up.
  if (written && tombstones) written = write_tombstones(false);
  unsynced_tombstones_ = tombstones && written;
  if (!written) log::print("plaxond: {}: {}\n", what, written.error().to_string());
}

void TombstoneLog::settle_round() {
  for (auto [unsynced, path] :
       {std::pair{&unsynced_roster_, &roster_path_}, {&unsynced_tombstones_, &tombstones_path_}})
    if (std::exchange(*unsynced, false))
      if (Status synced = paths::sync_file(*path); !synced) log::print("plaxond: {}\n", synced.error().to_string());
}

boost::asio::awaitable<void> TombstoneLog::saved() {
  if (!writes_) co_return;
  // Waits for the last ticket issued when this runs, so call write_soon() first; later requests
  // are not waited for.
  co_await writes_->done(writes_->last_ticket());
}

void TombstoneLog::flush_writes() {
  if (writes_) writes_->flush();
}

void TombstoneLog::reset(std::vector<Tombstone> tombstones, std::vector<RosterEntry> roster) {
  std::lock_guard lock(mutex_);
  tombstones_ = std::move(tombstones);
  buried_.clear();
  for (const auto& t : tombstones_) buried_.insert({t.id, t.created_unix});
  // Runs after buried_ is filled, so the keys of dropped tombstones go with them. The given list
  // must be newest first.
  prune_locked();
  roster_.clear();
  for (auto& entry : roster) roster_[entry.id] = std::move(entry);
  ++roster_changes_;
  ++tombstones_changes_;
}

Result<std::shared_ptr<TombstoneLog>> load_tombstone_log(const fs::path& state_dir,
                                                         const std::vector<std::string>& live_ids) {
  auto log = std::make_shared<TombstoneLog>(state_dir);
  paths::remove_stale_temporaries(state_dir, {"roster.json", "tombstones.json", "view.json"});
  std::vector<Tombstone> tombstones = read_list<Tombstone>(log->tombstones_path(), "tombstone log");
  std::vector<RosterEntry> live;
  std::vector<Tombstone> lost;
  for (auto& entry : read_list<RosterEntry>(log->roster_path(), "roster")) {
    if (std::find(live_ids.begin(), live_ids.end(), entry.id) != live_ids.end()) {
      live.push_back(std::move(entry));
    } else {
      lost.push_back(make_tombstone(entry, EndReason::daemon_lost));
    }
  }
  // Lost sessions go in front, so pruning hits older tombstones: 3 lost and 99 loaded make 102,
  // and the last two are dropped.
  tombstones.insert(tombstones.begin(), lost.begin(), lost.end());
  log->reset(std::move(tombstones), std::move(live));
  PLAXON_TRY(log->write_roster());
  PLAXON_TRY(log->write_tombstones());
  return log;
}

}  // namespace plaxon::tombstone
