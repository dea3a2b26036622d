#include "arrangement/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include <fmt/core.h>

#include "arrangement/ids.hpp"
#include "paths/fsutil.hpp"

namespace plaxon::arrangement {

namespace fs = std::filesystem;

Failure busy_view() {
  return Failure{protocol::ErrorCode::busy, "the view is being handed to a new daemon; reconnect and ask again", true};
}

Failure failure(protocol::ErrorCode code, const Error& error) { return Failure{code, error.to_string(), false}; }

Status write_view(const fs::path& path, const protocol::View& view) {
  return paths::write_file_atomic(path, protocol::view_file_text(view));
}

ViewStore::ViewStore(protocol::View view, std::optional<fs::path> save_path,
                     std::shared_ptr<subscriptions::ResourceRegistry> resources, LogSink log)
    : view_(std::move(view)),
      save_path_(std::move(save_path)),
      resources_(std::move(resources)),
      log_(std::move(log)) {}

protocol::View ViewStore::current() const {
  std::lock_guard lock(mutex_);
  return view_;
}

bool ViewStore::frozen() const {
  std::lock_guard lock(mutex_);
  return frozen_;
}

void ViewStore::set_frozen(bool frozen) {
  std::lock_guard lock(mutex_);
  frozen_ = frozen;
}

protocol::View ViewStore::freeze() {
  std::lock_guard lock(mutex_);
  frozen_ = true;
  return view_;
}

ViewStore::Transaction ViewStore::begin() { return Transaction(*this, false); }

ViewStore::Transaction ViewStore::begin_in_place() { return Transaction(*this, true); }

ViewStore::~ViewStore() { flush_writes(); }

void ViewStore::write_soon() {
  if (!save_path_) return;
  std::lock_guard lock(pending_mutex_);
  write_pending_ = true;
  if (writer_running_) return;
  writer_running_ = true;
  // The previous writer has already left its loop; joining it is quick.
  if (writer_.joinable()) writer_.join();
  writer_ = std::thread([this] { run_writes(); });
}

// The writer thread: one write of the latest view per round while commits
// keep coming. The store outlives it (its destructor waits for it).
void ViewStore::run_writes() {
  for (;;) {
    {
      std::lock_guard lock(pending_mutex_);
      if (!write_pending_) {
        writer_running_ = false;
        pending_done_.notify_all();
        return;
      }
      write_pending_ = false;
    }
    const protocol::View view = current();
    if (Status written = write_view(*save_path_, view); !written) {
      log_(fmt::format("plaxond: the view was not saved to {}: {}", save_path_->string(), written.error().to_string()));
      // The seed on disk is not the one in memory any more.
      std::lock_guard lock(mutex_);
      if (view_.seeded && view_.seed == view.seed) {
        view_.seed = new_view_id(view_, "seed");
        if (resources_) resources_->publish_view(view_);
      }
    }
  }
}

void ViewStore::flush_writes() {
  std::thread finished;
  {
    std::unique_lock lock(pending_mutex_);
    pending_done_.wait(lock, [&] { return !writer_running_; });
    finished = std::move(writer_);
  }
  if (finished.joinable()) finished.join();
}

ViewStore::Transaction::Transaction(ViewStore& store, bool in_place) : lock_(store.mutex_), store_(&store) {
  if (!in_place) copy_ = store.view_;
  work_ = in_place ? &store.view_ : &copy_;
}

std::uint64_t ViewStore::Transaction::commit() {
  ViewStore& s = *store_;
  if (work_ == &s.view_) {
    ++s.view_.revision;
  } else {
    copy_.revision = s.view_.revision + 1;
    s.view_ = std::move(copy_);
  }
  if (s.resources_) s.resources_->publish_view(s.view_);
  s.write_soon();
  return s.view_.revision;
}

}  // namespace plaxon::arrangement
