// The view store: the daemon's one current View behind a mutex, with the
// frozen flag of an outgoing handoff, the optional path of "view.json" and
// the resource registry its changes are published to.
//
// Every change is a Transaction: lock, work on a copy, commit (revision + 1,
// install, ask for "view.json" to be written) or drop the copy. A change that
// cannot fail halfway works on the current view in place instead, so it costs
// no copy of the whole view. The file is written by a writer thread off the
// request path, one write per round however many commits came in between
// (group commit): a committed view is published on "view:host" only once a
// write that includes it has finished, and whoever answers for a change waits
// for saved() first, so nothing is acknowledged that a crash could lose.
// Without a save path commits publish at once. The view mutex is taken
// before any resource lock, never after.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/group_commit.hpp"
#include "base/error.hpp"
#include "protocol/control_words.hpp"
#include "protocol/view_records.hpp"
#include "subscriptions/registry.hpp"

namespace plaxon::arrangement {

using subscriptions::LogSink;

/// A refused view operation: the error reply's code, text and retry flag.
struct Failure {
  protocol::ErrorCode code = protocol::ErrorCode::internal;
  std::string message;
  bool retryable = false;
  bool operator==(const Failure&) const = default;
};
template <class T>
using Outcome = std::expected<T, Failure>;

/// The retryable busy failure of a frozen view.
Failure busy_view();
/// An error value as a failure with `code` (the text with its causes).
Failure failure(protocol::ErrorCode code, const Error& error);

/// Replaces `path` with the view's file form (paths::write_file_atomic).
/// Error: "writing {}" (the file) with the system's cause.
Status write_view(const std::filesystem::path& path, const protocol::View& view);

class ViewStore {
 public:
  ViewStore(protocol::View view, std::optional<std::filesystem::path> save_path,
            std::shared_ptr<subscriptions::ResourceRegistry> resources, LogSink log = subscriptions::log_to_stderr);
  /// Waits for the pending write of "view.json".
  ~ViewStore();
  ViewStore(const ViewStore&) = delete;
  ViewStore& operator=(const ViewStore&) = delete;

  /// A copy of the current view.
  protocol::View current() const;
  /// `read(view, frozen)` under the view mutex, without a copy.
  template <class F>
  decltype(auto) inspect(F&& read) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(read)(static_cast<const protocol::View&>(view_), frozen_);
  }
  bool frozen() const;
  /// Set by the outgoing handoff when it packs the blob; cleared again when
  /// the handoff fails and everything is put back.
  void set_frozen(bool frozen);
  /// Freezes the view and returns it, in one step, for the handoff blob.
  protocol::View freeze();
  const std::optional<std::filesystem::path>& save_path() const { return save_path_; }
  const LogSink& log() const { return log_; }
  /// Waits until "view.json" holds the latest committed view and it is
  /// published. Never called while a Transaction of this store is open.
  void flush_writes();
  /// Returns once every commit made so far is saved (or its write failed
  /// and was logged) and published; at once without a save path.
  boost::asio::awaitable<void> saved();

  /// Holds the view mutex from begin() until it is destroyed.
  class Transaction {
   public:
    /// The working copy; changes are dropped unless committed. In place, the
    /// current view itself: whatever is changed must be committed.
    protocol::View& view() { return *work_; }
    const protocol::View& current() const { return store_->view_; }
    bool frozen() const { return store_->frozen_; }
    /// Revision of the current view.
    std::uint64_t revision() const { return store_->view_.revision; }
    /// Commits the working copy; returns its revision. It is published once
    /// written (see saved()).
    std::uint64_t commit();

   private:
    friend class ViewStore;
    Transaction(ViewStore& store, bool in_place);
    std::unique_lock<std::mutex> lock_;
    ViewStore* store_;
    protocol::View copy_;
    protocol::View* work_;
  };
  Transaction begin();
  /// A transaction on the current view itself, for changes that are always
  /// committed once begun.
  Transaction begin_in_place();

 private:
  void write_round();
  void settle_round();

  bool unsynced_ = false;  // the writer thread's own
  mutable std::mutex mutex_;
  protocol::View view_;
  bool frozen_ = false;
  std::optional<std::filesystem::path> save_path_;
  std::shared_ptr<subscriptions::ResourceRegistry> resources_;
  LogSink log_;
  // Committed views waiting for the write that includes them, in order.
  std::vector<protocol::View> unpublished_;
  // Last: its writer thread is stopped before the rest goes.
  std::unique_ptr<async::GroupCommit> writes_;
};

}  // namespace plaxon::arrangement
