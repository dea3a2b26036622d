/*
 * Watches the pairing token's directory with inotify and advances the gate when the token's value
 * has changed. Events only prompt a new read; the comparison with the last known value decides.
 * The reading task and stop_watch share the descriptor on one strand, and closing it there ends
 * the pending read and with it the task.
 */
#include "remote_relay/token_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/core.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/task_end.hpp"
#include "paths/paths.hpp"
#include "remote/pair_token.hpp"

namespace plaxon::remote_relay {

namespace asio = boost::asio;

class TokenWatch {
 public:
  TokenWatch(const asio::any_io_executor& executor, int fd) : descriptor(executor, fd) {}
  asio::posix::stream_descriptor descriptor;
};

namespace {

// Covers writing in place, replacement by rename, removal, and attribute changes such as a chmod
// that makes the file readable.
constexpr std::uint32_t kEvents =
    IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;

std::optional<std::string> current_token() {
  auto token = remote::read_pair_token();
  // Failure to read is a value of its own: deleting the token counts as a change, while two failed
  // reads in a row compare equal.
  if (!token) return std::nullopt;
  return *token;
}

// True when one event of the batch names `name`.
bool names_file(const char* data, std::size_t size, const std::string& name) {
  std::size_t offset = 0;
  // Records vary in length: a 16-byte header, then event.len bytes of name. With a len of 16 the
  // next record starts 32 bytes on.
  while (offset + sizeof(inotify_event) <= size) {
    inotify_event event;
    std::memcpy(&event, data + offset, sizeof event);
    const char* event_name = data + offset + sizeof(inotify_event);
    // event.len includes the zero padding, so strnlen finds the name's real end; events on the
    // directory itself carry no name.
    if (event.len > 0 && std::string_view(event_name, ::strnlen(event_name, event.len)) == name) return true;
    offset += sizeof(inotify_event) + event.len;
  }
  return false;
}

asio::awaitable<void> watch_task(std::shared_ptr<TokenWatch> watch, std::shared_ptr<ConnectionGate> gate,
                                 std::string name) {
  // Read after the inotify watch was added, so a later change leaves an event waiting for the
  // loop.
  auto current = current_token();
  alignas(inotify_event) std::array<char, 16384> buffer;
  for (;;) {
    auto [ec, n] =
        co_await watch->descriptor.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec || gate->closed()) co_return;
    if (!names_file(buffer.data(), n, name)) continue;
    auto now = current_token();
    // One save can raise several events, and a rewrite may store the same token; relays are closed
    // only when the value differs.
    if (now == current) continue;
    current = std::move(now);
    gate->advance();
  }
}

}  // namespace

std::shared_ptr<TokenWatch> watch_file_changes(const asio::any_io_executor& executor,
                                               std::shared_ptr<ConnectionGate> gate, const remote::LogSink& log) {
  // Logs the reason and returns null, so the listener still runs, without closing relays on
  // rotation.
  auto failed = [&](const std::string& why) {
    if (log) log(fmt::format("plaxond: wss: not watching pair.token for rotation: {}", why));
    return std::shared_ptr<TokenWatch>();
  };
  auto path = paths::pair_token_path();
  if (!path) return failed(path.error().to_string());
  // A watch on the file itself would follow its inode and miss a new file renamed into place, so
  // the directory is watched.
  const auto dir = path->parent_path();
  const auto name = path->filename().string();
  if (dir.empty()) return failed("the pairing token has no parent directory");
  if (name.empty()) return failed("the pairing token has no file name");
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return failed(fmt::format("creating the pair.token watcher: {}", std::strerror(errno)));
  if (::inotify_add_watch(fd, dir.c_str(), kEvents) < 0) {
    const int err = errno;
    ::close(fd);
    return failed(fmt::format("watching {}: {}", dir.string(), std::strerror(err)));
  }
  // A strand of its own: stop_watch's close never runs beside a read that
  // resumes on another of the context's threads.
  auto watch = std::make_shared<TokenWatch>(asio::make_strand(executor), fd);
  asio::co_spawn(watch->descriptor.get_executor(), watch_task(watch, std::move(gate), name),
                 async::LogShortage{"the pairing token watch"});
  return watch;
}

void stop_watch(const std::shared_ptr<TokenWatch>& watch) {
  if (!watch) return;
  // The capture keeps the watch alive until the close has run on its strand.
  asio::post(watch->descriptor.get_executor(), [watch] {
    boost::system::error_code ec;
    watch->descriptor.close(ec);
  });
}

}  // namespace plaxon::remote_relay
