// Tombstone log and its files (see tombstone_log.hpp).
#include "tombstone/tombstone_log.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "json/codec.hpp"
#include "log/log.hpp"
#include "paths/fsutil.hpp"

namespace plaxon::tombstone {

namespace fs = std::filesystem;
using protocol::EndReason;
using protocol::RosterEntry;
using protocol::Tombstone;

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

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

namespace {

template <class T>
std::vector<T> read_list(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  auto list = json::from_text<std::vector<T>>(text.str());
  if (!list) return {};
  return std::move(*list);
}

}  // namespace

TombstoneLog::TombstoneLog(const fs::path& state_dir)
    : tombstones_path_(state_dir / "tombstones.json"),
      roster_path_(state_dir / "roster.json"),
      writes_(std::make_unique<async::GroupCommit>([this] { write_round(); })) {}

bool TombstoneLog::add_roster_entry(const RosterEntry& entry) {
  std::lock_guard lock(mutex_);
  if (buried_.count({entry.id, entry.created_unix})) return false;
  roster_[entry.id] = entry;
  return true;
}

bool TombstoneLog::bury(const Tombstone& tombstone) {
  std::lock_guard lock(mutex_);
  if (!buried_.insert({tombstone.id, tombstone.created_unix}).second) return false;
  roster_.erase(tombstone.id);
  tombstones_.insert(tombstones_.begin(), tombstone);
  prune_locked();
  return true;
}

void TombstoneLog::prune_locked() {
  while (tombstones_.size() > kMaxTombstones) {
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
    std::stable_sort(entries.begin(), entries.end(),
                     [](const RosterEntry& a, const RosterEntry& b) { return a.created_unix < b.created_unix; });
    for (const auto& entry : entries) {
      if (!buried_.insert({entry.id, entry.created_unix}).second) continue;
      tombstones_.insert(tombstones_.begin(), make_tombstone(entry, reason));
    }
    prune_locked();
  }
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

bool TombstoneLog::is_buried(const std::string& id, std::uint64_t created_unix) const {
  std::lock_guard lock(mutex_);
  return buried_.count({id, created_unix}) != 0;
}

Status TombstoneLog::write_roster() const {
  if (tombstones_path_.empty()) return {};
  std::lock_guard writing(write_mutex_);
  const std::string bytes = encode_roster(roster_entries());
  return paths::write_file_atomic(roster_path_, bytes);
}

Status TombstoneLog::write_tombstones() const {
  if (tombstones_path_.empty()) return {};
  std::lock_guard writing(write_mutex_);
  const std::string bytes = encode_tombstones(list_tombstones());
  return paths::write_file_atomic(tombstones_path_, bytes);
}

TombstoneLog::~TombstoneLog() { flush_writes(); }

void TombstoneLog::write_soon(std::string_view what) {
  if (!writes_) return;
  {
    std::lock_guard lock(mutex_);
    pending_what_ = what;
  }
  writes_->request();
}

// One round of the writer thread: both files as they are now.
void TombstoneLog::write_round() {
  std::string what;
  {
    std::lock_guard lock(mutex_);
    what = pending_what_;
  }
  Status written = write_roster();
  if (written) written = write_tombstones();
  if (!written) log::print("plaxond: {}: {}\n", what, written.error().to_string());
}

boost::asio::awaitable<void> TombstoneLog::saved() {
  if (!writes_) co_return;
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
  prune_locked();
  roster_.clear();
  for (auto& entry : roster) roster_[entry.id] = std::move(entry);
}

Result<std::shared_ptr<TombstoneLog>> load_tombstone_log(const fs::path& state_dir,
                                                         const std::vector<std::string>& live_ids) {
  auto log = std::make_shared<TombstoneLog>(state_dir);
  std::vector<Tombstone> tombstones = read_list<Tombstone>(log->tombstones_path());
  std::vector<RosterEntry> live;
  std::vector<Tombstone> lost;
  for (auto& entry : read_list<RosterEntry>(log->roster_path())) {
    if (std::find(live_ids.begin(), live_ids.end(), entry.id) != live_ids.end()) {
      live.push_back(std::move(entry));
    } else {
      lost.push_back(make_tombstone(entry, EndReason::daemon_lost));
    }
  }
  tombstones.insert(tombstones.begin(), lost.begin(), lost.end());
  log->reset(std::move(tombstones), std::move(live));
  PLAXON_TRY(log->write_roster());
  PLAXON_TRY(log->write_tombstones());
  return log;
}

}  // namespace plaxon::tombstone
