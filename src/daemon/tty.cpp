#include "daemon/tty.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/doorbell.hpp"
#include "base/terminal_keys.hpp"
#include "daemon/typed_input.hpp"

namespace plaxon::daemon {

namespace asio = boost::asio;

struct TtyLink::Impl {
  explicit Impl(const asio::any_io_executor& executor)
      : executor(executor), settled(executor), reading_stopped(executor) {}
  asio::any_io_executor executor;
  async::Doorbell settled;
  /// read_keys() runs; rung when it returns.
  std::atomic<bool> reading{false};
  async::Doorbell reading_stopped;
  // Writes come from the writer task and from a session's thread (the
  // express), never at once; the lock keeps the screen tracker whole.
  std::mutex mutex;
  std::optional<asio::posix::stream_descriptor> out;  ///< written; waited on for room
  std::optional<asio::posix::stream_descriptor> in;   ///< a duplicate, read for keys
  AltScreenTracker screen;
  DetachScanner keys;
  std::chrono::steady_clock::time_point keys_read{};
  bool detach_alone = false;
  bool client_reads = false;
};

namespace {
// How long the keyboard stays quiet before a paste is taken to be over.
constexpr std::chrono::milliseconds kTypedAheadQuiet{100};

// The key readings under way, for the handoff to stop.
struct KeyReading {
  const TtyLink* link;
  std::weak_ptr<TtyLink> owner;
  std::string session;
};
std::mutex readings_mutex;
std::vector<KeyReading> readings;

asio::awaitable<void> stop_then_wait(std::shared_ptr<TtyLink> link) {
  link->stop_reading();
  co_await link->reading_stopped();
}
}  // namespace

TtyLink::TtyLink(const asio::any_io_executor& executor) : impl_(std::make_unique<Impl>(executor)) {}

TtyLink::~TtyLink() = default;

const asio::any_io_executor& TtyLink::executor() const { return impl_->executor; }

void TtyLink::expect() { state_.store(State::waiting, std::memory_order_release); }

Status TtyLink::open(proc::UniqueFd fd) {
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISCHR(st.st_mode) || !::isatty(fd.get()))
    return fail("the descriptor that came with the tty request is not a terminal");
  // The daemon's own controlling terminal (started from that shell, in the
  // background): reading it would stop the whole daemon.
  if (::tcgetsid(fd.get()) == ::getsid(0)) return fail("the terminal is the daemon's own controlling terminal");
  proc::UniqueFd reading(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!reading) return fail("cannot duplicate the terminal: {}", std::strerror(errno));
  // The client opened a description of its own: its non-blocking mode
  // reaches nobody else.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  {
    std::lock_guard lock(impl_->mutex);
    impl_->out.emplace(impl_->executor, fd.release());
    impl_->in.emplace(impl_->executor, reading.release());
  }
  state_.store(State::open, std::memory_order_release);
  impl_->settled.ring();
  return {};
}

void TtyLink::give_up() {
  if (state() != State::waiting) return;
  state_.store(State::unused, std::memory_order_release);
  impl_->settled.ring();
}

asio::awaitable<void> TtyLink::settled() {
  while (state() == State::waiting) co_await impl_->settled.wait();
}

long TtyLink::write_now(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->out) return -1;
  for (;;) {
    const ssize_t n = ::write(impl_->out->native_handle(), bytes.data(), bytes.size());
    if (n >= 0) {
      impl_->screen.scan({reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(n)});
      return n;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

void TtyLink::track(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->screen.scan({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

TitlePushes TtyLink::titles() {
  std::lock_guard lock(impl_->mutex);
  return impl_->screen.titles();
}

std::string TtyLink::leave_sequence() {
  std::lock_guard lock(impl_->mutex);
  std::string leave(leave_alt_screen(impl_->screen.mode()));
  if (impl_->screen.origin()) leave += kLeaveOriginMode;
  leave += undo_title_pushes(impl_->screen.titles());
  return leave;
}

asio::awaitable<bool> TtyLink::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const long n = write_now(bytes);
    if (n < 0) co_return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    if (bytes.empty()) break;
    // Only the writer task waits here; the descriptor is closed on its
    // executor, between its waits.
    if (!impl_->out) co_return false;
    auto [ec] =
        co_await impl_->out->async_wait(asio::posix::descriptor_base::wait_write, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
  }
  co_return true;
}

asio::awaitable<void> TtyLink::close(bool restore) {
  if (state() == State::closed) co_return;
  const State was = state_.exchange(State::closed, std::memory_order_acq_rel);
  impl_->settled.ring();
  if (was != State::open) co_return;
  stop_reading();
  if (restore) {
    const std::string leave = leave_sequence();
    // Best effort: a terminal that takes nothing in a second is left as it is.
    for (int tries = 0; !leave.empty() && tries < 100; ++tries) {
      const long n = write_now(std::span(reinterpret_cast<const std::uint8_t*>(leave.data()), leave.size()));
      if (n != 0) break;
      asio::steady_timer pause(impl_->executor, std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  std::lock_guard lock(impl_->mutex);
  impl_->out.reset();
}

void TtyLink::drop() {
  const State was = state_.exchange(State::closed, std::memory_order_acq_rel);
  impl_->settled.ring();
  if (was != State::open) return;
  stop_reading();
  std::lock_guard lock(impl_->mutex);
  boost::system::error_code ignored;
  if (impl_->out) impl_->out->cancel(ignored);
  impl_->out.reset();
}

asio::awaitable<TtyLink::KeysEnd> TtyLink::read_keys(std::shared_ptr<TypedInput> input, bool client_can_read) {
  {
    std::lock_guard lock(readings_mutex);
    // Carried away already: the keys wait in the terminal for the new image.
    if (input->carried_away()) co_return KeysEnd::stopped;
    readings.push_back({this, weak_from_this(), input->session_id()});
  }
  impl_->reading = true;
  struct Stopped {
    const TtyLink* link;
    Impl* impl;
    ~Stopped() {
      {
        std::lock_guard lock(readings_mutex);
        std::erase_if(readings, [this](const KeyReading& r) { return r.link == link; });
      }
      impl->reading = false;
      impl->reading_stopped.ring();
    }
  } stopped{this, impl_.get()};
  std::array<char, 8192> buffer;
  for (;;) {
    // Past the hold, a little more is read (so the detach key is still
    // seen behind a short paste), then none until there is room, or the
    // client reads on.
    if (client_can_read && input->held_back(kHeldKeys)) {
      impl_->client_reads = true;
      stop_reading();  // nothing more is read from it here
      co_return KeysEnd::client_reads;
    }
    co_await input->room_to_read(kHeldKeys, [this] { return !impl_->in; });
    if (!impl_->in) co_return KeysEnd::stopped;
    // A read tried at once, and waited for only when nothing is there.
    auto [ec, n] = co_await impl_->in->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) co_return impl_->in ? KeysEnd::input_ended : KeysEnd::stopped;
    const auto now = std::chrono::steady_clock::now();
    const bool after_quiet = now - std::exchange(impl_->keys_read, now) >= kTypedAheadQuiet;
    std::string_view bytes(buffer.data(), n);
    const auto at = impl_->keys.scan(bytes);
    if (at) bytes = bytes.substr(0, *at);
    input->pass({bytes.begin(), bytes.end()}, true);
    if (at) {
      // Typed, not pasted: alone in its read, after a quiet keyboard, and
      // nothing waits behind it.
      int queued = 0;
      impl_->detach_alone =
          after_quiet && n == 1 && ::ioctl(impl_->in->native_handle(), FIONREAD, &queued) == 0 && queued == 0;
      co_return KeysEnd::detach;
    }
  }
}

void TtyLink::stop_reading() {
  if (!impl_->in) return;
  boost::system::error_code ignored;
  impl_->in->cancel(ignored);
  impl_->in.reset();
}

asio::awaitable<void> TtyLink::reading_stopped() {
  while (impl_->reading) co_await impl_->reading_stopped.wait();
}

asio::awaitable<void> stop_key_readings(std::vector<std::string> ids) {
  std::vector<std::shared_ptr<TtyLink>> links;
  {
    std::lock_guard lock(readings_mutex);
    for (const auto& r : readings)
      if (std::find(ids.begin(), ids.end(), r.session) != ids.end())
        if (auto link = r.owner.lock()) links.push_back(std::move(link));
  }
  // On each terminal's own executor, where its reader runs.
  for (auto& link : links) co_await asio::co_spawn(link->executor(), stop_then_wait(link), asio::use_awaitable);
}

bool TtyLink::in_paste() const { return impl_->keys.in_paste(); }

bool TtyLink::detach_alone() const { return impl_->detach_alone; }

bool TtyLink::client_reads_keys() const { return impl_->client_reads; }

}  // namespace plaxon::daemon
