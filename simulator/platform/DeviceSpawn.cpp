/*
 * Starts processes inside a booted device by asking its runtime over a Unix socket. The request
 * travels as a length-prefixed JSON body with the stdio descriptors attached to the prefix; the
 * runtime answers with one line holding a pid or an error, and later with a second line holding
 * the exit status. spawnInDevice waits for the first line, then hands the same socket to a
 * SpawnedProcess, which awaits the second on the reactor. A RequesterLimit on the calling thread
 * supplies a deadline and a cancellation without passing them through each call.
 */
#include "platform/DeviceSpawn.hpp"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "QZControlCore/runtime/Reactor.hpp"
#include "platform/FdPassing.hpp"

namespace simplat {

namespace {

// Bounds the buffer that receive allocates from a length it has only just read.
constexpr std::uint32_t maximumRequest = 16 * 1024 * 1024;

// A stream may deliver fewer bytes than asked for, hence the loop. A close by the peer before the
// count is reached is a failure.
bool readExactly(int fd, char* data, std::size_t count) {
  while (count > 0) {
    ssize_t got = ::recv(fd, data, count, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

bool writeAll(int fd, const char* data, std::size_t count) {
  while (count > 0) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that could end
    // the process.
    ssize_t sent = ::send(fd, data, count, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    count -= static_cast<std::size_t>(sent);
  }
  return true;
}

}  // namespace

namespace DeviceSpawnWire {

void send(int socket, const SpawnRequest& request) {
  nlohmann::json stdio = nlohmann::json::array();
  std::vector<int> fds;
  for (const auto& fd : request.stdio) {
    // One flag per slot tells the receiver which of them has a descriptor, since only those
    // present are sent.
    stdio.push_back(fd.has_value());
    if (fd) fds.push_back(*fd);
  }
  nlohmann::json json{{"path", request.path},
                      {"arguments", request.arguments},
                      {"environment", request.environment},
                      {"stdio", stdio},
                      {"wait_for_debugger", request.waitForDebugger}};
  if (request.label) json["label"] = *request.label;
  // The deadline is sent as a steady clock reading, which on Linux both processes share while they
  // run on the same system.
  if (request.startBy)
    json["start_by_ns"] =
        std::chrono::duration_cast<std::chrono::nanoseconds>(request.startBy->time_since_epoch()).count();
  std::string body = json.dump();
  std::uint32_t n = static_cast<std::uint32_t>(body.size());
  // The length goes most significant byte first: 300 becomes 0, 0, 1, 44.
  char head[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  // The descriptors accompany the four header bytes, so receive must collect them in the same read
  // as the header.
  if (FdPassing::send(socket, head, sizeof head, fds, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof head) ||
      !writeAll(socket, body.data(), body.size()))
    throw SpawnFailure(std::string("could not send the spawn request: ") + std::strerror(errno), errno);
}

// On success the received descriptors belong to the caller through request.stdio; on each failure
// path they are closed here and nothing is returned.
std::optional<SpawnRequest> receive(int socket) {
  char head[4];
  std::vector<int> fds;
  ssize_t got = FdPassing::receive(socket, head, sizeof head, fds, MSG_WAITALL);
  auto closeAll = [&] {
    for (int fd : fds) ::close(fd);
    return std::nullopt;
  };
  if (got != static_cast<ssize_t>(sizeof head)) return closeAll();
  // Going through uint8_t first prevents sign extension: a byte of 200 in a signed char would
  // otherwise set the upper bits.
  std::uint32_t n = (std::uint32_t(std::uint8_t(head[0])) << 24) | (std::uint32_t(std::uint8_t(head[1])) << 16) |
                    (std::uint32_t(std::uint8_t(head[2])) << 8) | std::uint32_t(std::uint8_t(head[3]));
  if (n == 0 || n > maximumRequest) return closeAll();
  std::string body(n, '\0');
  if (!readExactly(socket, body.data(), n)) return closeAll();
  try {
    auto json = nlohmann::json::parse(body);
    SpawnRequest request;
    request.path = json.at("path").get<std::string>();
    request.arguments = json.at("arguments").get<std::vector<std::string>>();
    request.environment = json.at("environment").get<std::map<std::string, std::string>>();
    if (json.contains("label")) request.label = json["label"].get<std::string>();
    request.waitForDebugger = json.value("wait_for_debugger", false);
    if (json.contains("start_by_ns"))
      request.startBy =
          std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::nanoseconds(json["start_by_ns"].get<std::int64_t>())));
    // Hands out descriptors in order to the slots flagged true: flags true, false, true with
    // descriptors 7 and 8 give slot 0 the 7, slot 1 none and slot 2 the 8.
    std::size_t next = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      if (!json.at("stdio").at(i).get<bool>()) continue;
      // More flags than descriptors means the request is inconsistent, so it is rejected whole.
      if (next >= fds.size()) return closeAll();
      request.stdio[i] = fds[next++];
    }
    return request;
  } catch (const nlohmann::json::exception&) {
    return closeAll();
  }
}

}  // namespace DeviceSpawnWire

// Shared by the SpawnedProcess and the reactor's callback, so it can outlive the object. The lock
// orders the arrival of the status against the registration of a handler.
struct SpawnedProcess::State {
  std::mutex lock;
  std::optional<int> status;
  std::function<void(int)> handler;
  int socket = -1;
  std::string buffer;

  void finish(int value) {
    std::function<void(int)> call;
    {
      std::lock_guard guard(lock);
      // The first status wins; later calls neither close the socket again nor repeat the handler.
      if (status) return;
      status = value;
      call = std::move(handler);
      ::close(socket);
      socket = -1;
    }
    // Called after the lock is released, so a handler may call onTermination itself without
    // deadlocking.
    if (call) call(value);
  }
};

namespace {

/// Reads the status line from the runtime on the reactor, a chunk per wake.
void watchStatus(const std::shared_ptr<SpawnedProcess::State>& state) {
  QZControlCore::Reactor::shared().watch(state->socket, QZControlCore::Reactor::Interest::readable, [state] {
    char chunk[256];
    ssize_t got = ::recv(state->socket, chunk, sizeof chunk, MSG_DONTWAIT);
    // A wake without data is not the end; the watch is armed again, as it is after a partial line.
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return watchStatus(state);
    // The runtime hung up or the read failed before a full line came, so the exit status is
    // unknown and reported as -1.
    if (got <= 0) return state->finish(-1);
    state->buffer.append(chunk, static_cast<std::size_t>(got));
    auto end = state->buffer.find('\n');
    if (end == std::string::npos) return watchStatus(state);
    try {
      auto line = nlohmann::json::parse(state->buffer.substr(0, end));
      state->finish(line.at("status").get<int>());
    } catch (const nlohmann::json::exception&) {
      state->finish(-1);
    }
  });
}

}  // namespace

SpawnedProcess::SpawnedProcess(int pid, int socket) : pid_(pid), state_(std::make_shared<State>()) {
  state_->socket = socket;
  watchStatus(state_);
}

// The reactor's watch keeps the state (and the socket) until the status came.
SpawnedProcess::~SpawnedProcess() = default;

// Runs the handler exactly once for a status: later from finish() if none has come yet, or right
// here on the calling thread if it has. Only one handler is held, so a second registration before
// the end replaces the first.
void SpawnedProcess::onTermination(std::function<void(int)> handler) {
  std::optional<int> status;
  {
    std::lock_guard guard(state_->lock);
    if (!state_->status) {
      state_->handler = std::move(handler);
      return;
    }
    status = state_->status;
  }
  handler(*status);
}

std::string runtimeSocketPath(const std::string& dataPath) { return dataPath + "/simplat/runtime.sock"; }

std::optional<std::string> runtimeSocketRefusal(const std::string& dataPath) {
  auto path = runtimeSocketPath(dataPath);
  // One byte is kept for the terminating null, the same limit spawnInDevice enforces before it
  // connects.
  constexpr auto limit = sizeof(sockaddr_un::sun_path) - 1;
  if (path.size() <= limit) return std::nullopt;
  return "the device's runtime socket path would be " + std::to_string(path.size()) + " bytes, over the " +
         std::to_string(limit) + " bytes of a Unix socket path (" + path + "): choose a shorter world root";
}

namespace {

// The innermost limit of this thread; each RequesterLimit remembers the one it covers.
thread_local const RequesterLimit* threadLimit = nullptr;

/// The runtime's answer line, read until the requester gives up: nothing once
/// `cancel` stopped, or, for a requester that cannot be cancelled, once
/// `startBy` has passed (the caller then hangs up). A requester that can be
/// cancelled gives up when it is: it answers its own failure first.
std::optional<std::string> answerLine(int fd, const std::optional<std::chrono::steady_clock::time_point>& startBy,
                                      const std::stop_token& cancel) {
  // A stop wakes the wait at once: the socket is shut down under it.
  std::stop_callback hangUp(cancel, [fd] { ::shutdown(fd, SHUT_RDWR); });
  std::string line;
  for (;;) {
    if (cancel.stop_requested()) return std::nullopt;
    int timeout = -1;
    if (startBy && !cancel.stop_possible()) {
      // Rounds up, so that 0.4 ms left waits 1 ms instead of polling with 0 in a busy loop. The
      // clamp keeps a distant deadline within an int.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*startBy - std::chrono::steady_clock::now()).count();
      timeout = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
    }
    pollfd wait{fd, POLLIN, 0};
    int ready = ::poll(&wait, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      // A timeout may be just the 60 second cap, so the deadline itself is checked before giving
      // up.
      if (timeout >= 0 && std::chrono::steady_clock::now() >= *startBy) return std::nullopt;
      continue;
    }
    char c = 0;
    // Reads one byte at a time so as not to take anything past the newline: the exit status
    // follows on this socket and belongs to watchStatus.
    ssize_t got = ::recv(fd, &c, 1, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // On a hang-up the partial line is returned, possibly empty; the caller's parse then fails and
    // reports that no answer came.
    if (got <= 0) return cancel.stop_requested() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

RequesterLimit::RequesterLimit(std::function<Clock::time_point()> deadline, std::stop_token cancel)
    : deadline_(std::move(deadline)), cancel_(std::move(cancel)), outer_(threadLimit) {
  // The constructor and destructor work as a stack, so limits must end in the reverse order of
  // their creation and on the thread that made them.
  threadLimit = this;
}

RequesterLimit::~RequesterLimit() { threadLimit = outer_; }

const RequesterLimit* RequesterLimit::current() { return threadLimit; }

// Copies the deadline function and stop token out of the thread's limit, so that they can be used
// after it ends or on another thread.
std::optional<RequesterLimit::Carried> RequesterLimit::carry() {
  if (!threadLimit) return std::nullopt;
  return Carried{threadLimit->deadline_, threadLimit->cancel_};
}

// Blocks until the runtime answers. It returns a process handle that owns the connection, or
// throws SpawnFailure with an errno-style code, closing the socket first on each failure after it
// was opened.
std::shared_ptr<SpawnedProcess> spawnInDevice(const std::string& dataPath, const SpawnRequest& asked) {
  SpawnRequest request = asked;
  std::stop_token cancel;
  if (const auto* limit = RequesterLimit::current()) {
    // A start deadline given in the request itself takes precedence over the thread's limit.
    if (!request.startBy) request.startBy = limit->deadline();
    cancel = limit->cancel();
  }
  auto notStarted = [&] {
    return SpawnFailure(request.path + " was not started: its requester gave up before the device started it",
                        ECANCELED);
  };
  // Checked before connecting, so a request that is already too late never reaches the runtime.
  if (cancel.stop_requested() || (request.startBy && std::chrono::steady_clock::now() >= *request.startBy))
    throw notStarted();
  std::string path = runtimeSocketPath(dataPath);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path)
    throw SpawnFailure("the device's runtime socket path is too long", ENAMETOOLONG);
  // The address was zeroed and the path is shorter than the field, so the copy stays
  // null-terminated.
  std::memcpy(address.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw SpawnFailure(std::string("socket: ") + std::strerror(errno), errno);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw SpawnFailure("the device is not booted (no runtime serves " + path + ")", ENOTCONN);
  }
  try {
    DeviceSpawnWire::send(fd, request);
  } catch (...) {
    ::close(fd);
    throw;
  }
  auto line = answerLine(fd, request.startBy, cancel);
  if (!line) {
    // Hanging up is the cancellation: a runtime that reads the request later
    // finds its requester gone and does not start it.
    ::close(fd);
    throw notStarted();
  }
  try {
    auto reply = nlohmann::json::parse(*line);
    // From here the descriptor belongs to the SpawnedProcess, which keeps it open for the status
    // line.
    if (reply.contains("pid")) return std::make_shared<SpawnedProcess>(reply["pid"].get<int>(), fd);
    ::close(fd);
    throw SpawnFailure(reply.value("error", std::string("spawn failed")), reply.value("errno", 0));
  } catch (const nlohmann::json::exception&) {
    ::close(fd);
    throw SpawnFailure("the device's runtime gave no answer to a spawn", EIO);
  }
}

void passSanitizerOptions(std::map<std::string, std::string>& environment) {
  // emplace leaves a value already in the environment alone, so the request's own options outrank
  // those inherited from this process.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) environment.emplace(name, value);
}

}  // namespace simplat
