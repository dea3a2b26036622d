// The daemon exchange of the status report runs on a non-blocking socket
// with poll() against one deadline, so a daemon that accepts and never
// answers costs at most the limit.
#include "lifecycle/status_report.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "base/fd_io.hpp"
#include "lifecycle/daemon_start.hpp"
#include "lifecycle/launchd.hpp"
#include "lifecycle/systemd.hpp"
#include "paths/host_id.hpp"
#include "paths/paths.hpp"
#include "proc/fd.hpp"
#include "proc/run_capture.hpp"
#include "protocol/control.hpp"
#include "protocol/frame.hpp"
#include "protocol/frame_codec.hpp"

namespace plaxon::lifecycle {
namespace {

using Clock = std::chrono::steady_clock;
namespace control = protocol::control;

// Never negative, because poll() takes a negative timeout as "wait forever". Fractions are cut
// off: with 0.6 ms left it gives 0, and poll() checks once without waiting.
int ms_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` on `fd` until the deadline; false when it passed.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd pfd{fd, events, 0};
    // The time left is worked out again on each turn, so signals that interrupt poll() can't
    // stretch the deadline. Errors and hang-ups also make n positive; the caller's next call on
    // the socket reports them.
    const int n = ::poll(&pfd, 1, ms_left(deadline));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

bool is_number(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_version(std::string_view word) {
  if (const auto plus = word.find('+'); plus != std::string_view::npos) {
    if (!is_number(word.substr(plus + 1))) return false;
    word = word.substr(0, plus);
  }
  const auto dot1 = word.find('.');
  if (dot1 == std::string_view::npos) return false;
  const auto dot2 = word.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return false;
  return is_number(word.substr(0, dot1)) && is_number(word.substr(dot1 + 1, dot2 - dot1 - 1)) &&
         is_number(word.substr(dot2 + 1));
}

// The descriptor is owned from the moment it is created, so each early return closes it. The
// socket stays non-blocking, which send_control and read_control rely on to keep to their
// deadline.
std::optional<proc::UniqueFd> connect_within(const std::filesystem::path& path, Clock::time_point deadline) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The >= leaves room for the ending NUL that the copy below includes: with Linux's 108-byte
  // sun_path the longest path is 107 characters.
  if (text.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  proc::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::nullopt;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) return std::nullopt;
  if (!wait_for(fd.get(), POLLOUT, deadline)) return std::nullopt;
  int err = 0;
  socklen_t len = sizeof err;
  // Becoming writable only means that the attempt is over; SO_ERROR tells whether it succeeded.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return std::nullopt;
  return fd;
}

// Sends header and JSON as one buffer, with `done` marking where to go on after a partial send.
// After a false return half a frame may be on the stream, so nothing more can be sent on this
// socket.
bool send_control(int fd, const protocol::Control& message, Clock::time_point deadline) {
  const std::string json = protocol::control_to_json(message);
  auto header = protocol::encode_frame_header(protocol::FrameKind::Control, json.size());
  if (!header) return false;
  std::string bytes(reinterpret_cast<const char*>(header->data()), header->size());
  bytes += json;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; otherwise SIGPIPE could end the
    // process before the report is printed.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && wait_for(fd, POLLOUT, deadline)) continue;
    return false;
  }
  return true;
}

// The next control message. None with `ended` set at end of stream, on an
// error or past the deadline; none alone for a frame of another kind.
std::optional<protocol::Control> read_control(int fd, Clock::time_point deadline, bool& ended) {
  // The reader lives for one call only, so bytes received past the current frame would be lost to
  // the next call. This relies on buffer() offering no more than the current frame still needs.
  protocol::FrameReader reader;
  while (!reader.complete()) {
    const auto space = reader.buffer();
    if (space.empty()) {
      ended = true;
      return std::nullopt;
    }
    const ssize_t n = ::recv(fd, space.data(), space.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (wait_for(fd, POLLIN, deadline)) continue;
      ended = true;
      return std::nullopt;
    }
    // Zero bytes mean that the daemon closed the connection. Bytes the reader refuses end the
    // exchange as well, since the start of the next frame is then unknown.
    if (n <= 0 || !reader.commit(static_cast<std::size_t>(n))) {
      ended = true;
      return std::nullopt;
    }
  }
  auto frame = protocol::decode_frame(reader.take());
  // A complete frame that can't be decoded is treated like one of another kind: `ended` stays
  // false and the caller may read on.
  if (!frame) return std::nullopt;
  if (auto* message = frame->get<protocol::Control>()) return std::move(*message);
  return std::nullopt;
}

// Hello and list share one deadline. Results go straight into `daemon` and `sessions`, so whatever
// was learned before an early return stays in the report, such as a version with serving still
// false.
void ask_daemon(int fd, DaemonStatus& daemon, std::vector<SessionSummary>& sessions, const StatusContext& ctx) {
  const auto deadline = Clock::now() + ctx.limit;
  control::Hello hello;
  hello.client = fmt::format("plaxond-cli/{}", ctx.product_version);
  bool said_hello = false;
  if (send_control(fd, hello, deadline)) {
    bool ended = false;
    // Only the first frame counts as the answer to hello; if it is anything but HelloOk, the
    // exchange stops below.
    if (auto reply = read_control(fd, deadline, ended)) {
      if (auto* ok = reply->get_if<control::HelloOk>()) {
        daemon.version = ok->version;
        daemon.proto = ok->proto;
        said_hello = true;
        daemon.hello = true;
      }
    }
    if (ended) return;
  }
  // One that does not answer hello is not asked more.
  if (!said_hello) return;
  control::List list;
  list.seq = 1;
  if (!send_control(fd, list, deadline)) return;
  for (;;) {
    bool ended = false;
    auto reply = read_control(fd, deadline, ended);
    if (ended) return;
    // Other frames may arrive before the answer to the list, so they are skipped here and not
    // taken as a failure.
    if (!reply) continue;
    if (auto* listed = reply->get_if<control::Sessions>()) {
      daemon.serving = true;
      for (const auto& info : listed->sessions) sessions.push_back(summarize_session(info));
      return;
    }
    // An error is still an answer to a request, so the daemon counts as serving, with no sessions
    // listed.
    if (reply->is<control::Error>()) {
      daemon.serving = true;
      return;
    }
  }
}

}  // namespace

// The values are matched to SessionSummary's fields by position. `running` (from foreground_job)
// and `alive` are both bool, so swapping them would compile without a complaint.
SessionSummary summarize_session(const protocol::SessionInfo& info) {
  return SessionSummary{
      info.id,   info.name, info.command, info.title, info.status, info.attached_clients, info.foreground_job,
      info.alive};
}

// For "plaxond 1.4.2+17 linux" the first word is rejected and "1.4.2+17" is returned, build number
// included.
std::optional<std::string> version_word(std::string_view output) {
  std::size_t i = 0;
  while (i < output.size()) {
    const auto start = output.find_first_not_of(" \t\r\n\v\f", i);
    if (start == std::string_view::npos) break;
    auto end = output.find_first_of(" \t\r\n\v\f", start);
    if (end == std::string_view::npos) end = output.size();
    const auto word = output.substr(start, end - start);
    if (is_version(word)) return std::string(word);
    i = end;
  }
  return std::nullopt;
}

std::optional<std::string> binary_version(const std::filesystem::path& program, const paths::Environment& env,
                                          std::chrono::milliseconds limit) {
  auto run = proc::run_capture({program.string(), "--version"}, env, limit);
  if (!run || !run->status || run->status->code != 0) return std::nullopt;
  return version_word(run->out);
}

BinaryStatus daemon_binary_status(const StatusContext& ctx) {
  auto binary = locate_daemon_binary(ctx.place, ctx.env);
  if (!binary) return {};
  // A program that was found but gives no version keeps its path with an empty version, so the two
  // cases can be told apart.
  return BinaryStatus{binary_version(*binary, ctx.env, ctx.limit).value_or(""), binary->string()};
}

// Fills the report step by step; after the socket path is known, a step that finds nothing leaves
// its field at the default and the rest goes on.
Result<NodeStatus> check_daemon_hello(const BinaryStatus& binary, const StatusContext& ctx) {
  NodeStatus status;
  status.binary = binary;
  PLAXON_TRY_ASSIGN(const auto socket, daemon_socket_path(ctx.env));

  if (ctx.place.exe && ctx.place.exe->has_parent_path()) {
    const auto client = ctx.place.exe->parent_path() / "plaxon";
    std::error_code ec;
    // The overload with an error code returns false on a missing or unreadable path instead of
    // throwing.
    if (std::filesystem::is_regular_file(client, ec))
      status.client = BinaryStatus{binary_version(client, ctx.env, ctx.limit).value_or(""), client.string()};
  }

  paths::adopt_state_file(paths::kHostIdFile, ctx.env);
  if (auto id = paths::read_host_id(paths::state_dir_location(ctx.env) / paths::kHostIdFile)) status.host_id = *id;

  status.daemon.socket = socket.string();
  // A connection alone sets `running`. Connecting and ask_daemon each start their own limit, so
  // with the default 5 s a silent daemon can take up to 10 s here.
  if (auto fd = connect_within(socket, Clock::now() + ctx.limit)) {
    status.daemon.running = true;
    ucred cred{};
    socklen_t len = sizeof cred;
    // The pid comes from the kernel's record of the peer, not from a message, so it is known even
    // for a daemon that never answers.
    if (::getsockopt(fd->get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 0)
      status.daemon.pid = cred.pid;
    ask_daemon(fd->get(), status.daemon, status.sessions, ctx);
  }

  status.supervisor = probe_supervisor(ctx.env);
  status.os = platform_os_word();
  return status;
}

Status run_status(bool json, const StatusContext& ctx, int out_fd) {
  // Only this step can fail before anything is written. From here on the report is printed first,
  // so a caller that gets a failure for a daemon that isn't serving still has the full text or
  // JSON. A daemon that isn't running at all counts as success.
  PLAXON_TRY_ASSIGN(const auto status, check_daemon_hello(daemon_binary_status(ctx), ctx));
  const auto text = json ? node_status_json(status) : node_status_text(status);
  if (!write_all(out_fd, text)) return fail(Error::errno_error(errno).context("writing the status report"));
  // The exit status says it too.
  if (status.daemon.running && !status.daemon.serving)
    return fail("the daemon on {} is not serving: {}", status.daemon.socket,
                status.daemon.hello ? "it answered hello but no request" : "it answered no hello");
  return {};
}

}  // namespace plaxon::lifecycle
