/*
 * Keeps the client's bytes in order across two routes, under one mutex: written_ against read_
 * shows whether socket bytes are outstanding, and kept_ from head_ on holds what follows them. The
 * relay calls put, then wrote for socket writes; the reader asks next, then calls read_socket or
 * take. Callbacks run after the lock is released, so they may call back in.
 */
#include "remote_relay/direct_input.hpp"

#include <algorithm>
#include <cstring>

namespace plaxon::remote_relay {

namespace {

// A buffer emptied with more than this much room gives it back.
constexpr std::size_t kKeepCapacity = 1024 * 1024;

}  // namespace

DirectInput::Put DirectInput::put(std::span<const std::uint8_t> bytes) {
  {
    std::lock_guard lock(mutex_);
    if (gone_) return Put::gone;
    if (bytes.empty()) return Put::kept;
    // Even after attach, a put during an unfinished socket write goes to the socket, or kept bytes
    // could overtake the unwritten part.
    if (!attached_ || writing_) {
      writing_ = true;
      return Put::to_socket;
    }
    kept_.insert(kept_.end(), bytes.begin(), bytes.end());
  }
  wake_();
  return Put::kept;
}

void DirectInput::wrote(std::size_t n, bool last) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    written_ += n;
    if (last) writing_ = false;
    wake = attached_;
  }
  if (wake) wake_();
}

bool DirectInput::full() {
  std::lock_guard lock(mutex_);
  return kept_.size() - head_ >= kRoom;
}

void DirectInput::when_room(std::function<void()> room) {
  std::lock_guard lock(mutex_);
  room_ = std::move(room);
}

void DirectInput::finish() {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    wake = attached_;
  }
  if (wake) wake_();
}

void DirectInput::attach(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
  attached_ = true;
}

void DirectInput::detach() {
  std::function<void()> room;
  {
    std::lock_guard lock(mutex_);
    gone_ = true;
    attached_ = false;  // no more wakes
    std::vector<std::uint8_t>().swap(kept_);
    head_ = 0;
    // Calling room frees a relay waiting for space; its next put then returns gone.
    room = room_;
  }
  if (room) room();
}

DirectInput::Next DirectInput::next() {
  std::lock_guard lock(mutex_);
  if (gone_) return Next::end;
  if (read_ < written_) return Next::socket;
  if (head_ < kept_.size()) return Next::kept;
  if (writing_) return Next::wait;  // woken by wrote()
  return finished_ ? Next::end : Next::wait;
}

void DirectInput::read_socket(std::size_t n) {
  std::lock_guard lock(mutex_);
  read_ += n;
}

std::size_t DirectInput::take(std::span<std::uint8_t> into) {
  bool room = false;
  std::size_t n;
  {
    std::lock_guard lock(mutex_);
    const std::size_t before = kept_.size() - head_;
    n = std::min(into.size(), before);
    std::memcpy(into.data(), kept_.data() + head_, n);
    head_ += n;
    if (head_ == kept_.size()) {
      head_ = 0;
      if (kept_.capacity() > kKeepCapacity)
        std::vector<std::uint8_t>().swap(kept_);
      else
        kept_.clear();
    } else if (head_ >= kRoom && head_ * 2 >= kept_.size()) {
      // Compacts once at least half is taken, so the bytes moved never outnumber those dropped.
      kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    // True only on crossing the limit: 300 KiB less 64 KiB leaves 236 KiB, below 256.
    room = before >= kRoom && before - n < kRoom && room_;
  }
  if (room) room_();
  return n;
}

}  // namespace plaxon::remote_relay
