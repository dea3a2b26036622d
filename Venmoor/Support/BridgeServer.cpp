// The serve loop. Waiting for a client honours the start-up deadline until
// the first client came, then the idle time-out. A poll or accept that fails
// for a reason other than an interruption or a retryable condition is
// logged and ends the server with status 1. While a stream runs, a read
// source on the client's descriptor cancels it when the client sends
// anything or leaves.
#include "Venmoor/Support/BridgeServer.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <system_error>

#include "SimulatorIPC/IPC.hpp"
#include "Venmoor/Support/AccessibilityService.hpp"
#include "Venmoor/Support/CommandLineText.hpp"
#include "Venmoor/platform/Clock.hpp"
#include "Venmoor/platform/Dispatch.hpp"
#include "Venmoor/platform/SystemLog.hpp"

namespace VenmoorSupport {

namespace {

void log(const std::string& message) { VenmoorPlatform::systemLog("[BridgeServer] " + message); }

/// Leading white space and a sign, then digits filling the rest.
std::optional<long long> wholeNumber(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Empty text, white space alone or a lone sign holds no number.
  if (i == text.size()) return std::nullopt;
  long long value = 0;
  for (; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    value = value * 10 + (text[i] - '0');
    // Checked after each digit, so value never grows far enough to overflow a long long. " 42"
    // gives 42 and "-7" gives -7, while "4x" and "2147483648" give nothing.
    if (value > INT_MAX) return std::nullopt;  // beyond 32 bits: unusable
  }
  return negative ? -value : value;
}

// Errors after which the listener can still be used, such as a client that left before it was
// accepted. The serve loop goes back to waiting on these.
bool retryable(int error) {
  return error == EINTR || error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED || error == EPROTO ||
         error == ENOMEM || error == ENOBUFS;
}

// Owns the accepted descriptor and closes it once, on every way out of the scope. Copying is
// deleted because a second owner would close it again.
class Client {
 public:
  explicit Client(int fd) : fd_(fd) {}
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool writeFrame(int fd, const std::string& bytes) {
  try {
    SimulatorIPC::IPCSocket::writeFrame(fd, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    return true;
  } catch (const SimulatorIPC::IPCError&) {
    return false;
  }
}

// Runs a stream while watching the client. The source must be resumed before run and both
// cancelled and waited for after it.
void serveStream(int fd, BridgeResponseStream& stream) {
  // Declared before the source, so it is destroyed after it and the cancel handler has something
  // to signal.
  VenmoorPlatform::Semaphore cancelled;
  VenmoorPlatform::ReadSource source(
      fd, [&stream] { stream.cancel(); }, [&cancelled] { cancelled.signal(); });
  try {
    source.resume();
  } catch (const std::system_error& error) {
    // Nothing could see the client cancel or leave, so the stream is not run.
    log(std::string("cannot watch the client while streaming (") + error.what() + "); the stream is not run");
    return;
  }
  // A failed write returns false, which tells the stream to stop.
  stream.run([fd](const std::string& bytes) { return writeFrame(fd, bytes); });
  source.cancel();
  // Blocks until the cancel handler has signalled. Returning earlier would let the caller close
  // the descriptor and destroy the semaphore while the source still used them.
  cancelled.wait();
}

/// Serves one connection; true when it ended with a written shutdown reply.
bool serveClient(int fd, const std::function<BridgeSocketResponse(std::string_view)>& handleRequest) {
  // One connection can carry many requests, each answered before the next is read.
  for (;;) {
    SimulatorIPC::Bytes frame;
    try {
      frame = SimulatorIPC::IPCSocket::readFrame(fd);
    } catch (const SimulatorIPC::IPCError&) {
      return false;
    }
    auto response = handleRequest(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
    if (auto* stream = std::get_if<std::shared_ptr<BridgeResponseStream>>(&response.value)) {
      serveStream(fd, **stream);
      // A stream is the last exchange on its connection, whether it ran to its end or was
      // cancelled.
      return false;
    }
    // Not null, because the variant has only two alternatives and the stream was handled above.
    const auto* reply = response.frame();
    if (!writeFrame(fd, reply->bytes)) return false;
    // Tested after the write, so the server stops only once the reply has been written.
    if (reply->shutdown) return true;
  }
}

enum class Wait { client, timedOut, failed };

/// Polls the listener for `milliseconds`, retrying interruptions.
std::pair<Wait, int> waitForClient(int listener, int milliseconds) {
  for (;;) {
    pollfd ready{listener, POLLIN, 0};
    int n = ::poll(&ready, 1, milliseconds);
    if (n > 0) return {Wait::client, 0};
    if (n == 0) return {Wait::timedOut, 0};
    if (errno == EINTR || errno == EAGAIN) continue;
    // errno is taken at once, before a later call such as logging can overwrite it.
    return {Wait::failed, errno};
  }
}

}  // namespace

std::optional<std::string> BridgeServeOptions::firstValue(const std::string& flag,
                                                          const std::vector<std::string>& options) {
  // Options are read as flag and value pairs, so only even positions are compared and the first
  // match wins. A last flag without a value is ignored, and a value that looks like a flag is not
  // taken for one.
  for (std::size_t i = 0; i + 1 < options.size(); i += 2)
    if (options[i] == flag) return options[i + 1];
  return std::nullopt;
}

// An absent flag gives the fallback silently. A value such as "0", "-5" or "abc" gives it too, but
// is logged.
std::optional<int> BridgeServeOptions::timeout(const std::vector<std::string>& options, const std::string& flag,
                                               std::optional<int> fallback) {
  auto value = firstValue(flag, options);
  if (!value) return fallback;
  auto number = wholeNumber(*value);
  // The cast cannot lose anything, as wholeNumber refuses values above INT_MAX.
  if (number && *number > 0) return static_cast<int>(*number);
  if (fallback)
    log("ignoring unusable " + flag + " '" + *value + "'; using " + std::to_string(*fallback) + "s");
  else
    log("ignoring unusable " + flag + " '" + *value + "'");
  return fallback;
}

int BridgeServeOptions::idleTimeout(const std::vector<std::string>& options, int fallback) {
  // Never empty: the result is either a parsed number or the fallback, which is always given here.
  return *timeout(options, "--idle-timeout", fallback);
}

std::optional<int> BridgeServeOptions::startupTimeout(const std::vector<std::string>& options) {
  return timeout(options, "--startup-timeout", std::nullopt);
}

bool BridgeServeOptions::exitOnDisconnect(const std::vector<std::string>& options) {
  auto value = firstValue("--exit-on-disconnect", options);
  return value && textBoolean(*value);
}

int BridgeServer::pollTimeoutMilliseconds(long long seconds) {
  // 2147483 seconds make 2147483000 ms, which fits an int, but 2147484 seconds would not. Below, 0
  // and negative values become one second, since poll takes a negative time-out as forever.
  if (seconds >= 2147484) return INT_MAX;
  return static_cast<int>(std::max(seconds, 1LL) * 1000);
}

std::int32_t BridgeServer::serve(const std::string& socketPath, int idleTimeoutSeconds,
                                 std::optional<int> initialClientTimeoutSeconds, bool exitOnDisconnect,
                                 const std::function<void()>& prepareRuntime,
                                 const std::function<BridgeSocketResponse(std::string_view)>& handleRequest) {
  std::shared_ptr<SimulatorIPC::IPCListener> listener;
  try {
    // Bound before the runtime is prepared, so a failed bind returns 1 without that work.
    listener = SimulatorIPC::IPCListener::bind(socketPath, serveBacklog);
  } catch (const SimulatorIPC::IPCError& error) {
    log("could not serve on " + socketPath + ": " + error.description());
    return 1;
  } catch (const SimulatorIPC::IPCSystemError& error) {
    log("could not serve on " + socketPath + ": " + error.description());
    return 1;
  } catch (const std::exception& error) {
    log("could not serve on " + socketPath + ": " + error.what());
    return 1;
  }
  // No listener and no error is a normal end: status 0, with the runtime left unprepared.
  if (!listener) return 0;
  prepareRuntime();
  // A fixed point on the uptime clock, so passes of the loop below that bring no client do not
  // extend it.
  std::optional<double> deadline;
  if (initialClientTimeoutSeconds)
    deadline = VenmoorPlatform::systemUptime() + std::max(*initialClientTimeoutSeconds, 1);
  log("serving on " + socketPath + " (idle timeout " + std::to_string(idleTimeoutSeconds) + "s)");
  for (;;) {
    int client = -1;
    while (client < 0) {
      std::pair<Wait, int> waited;
      if (deadline) {
        double remaining = *deadline - VenmoorPlatform::systemUptime();
        if (remaining <= 0) return 0;
        // Rounded up, so a remaining 0.4 ms waits 1 ms and does not become a poll of 0 that
        // returns at once.
        waited = waitForClient(listener->fileDescriptor(), static_cast<int>(std::ceil(remaining * 1000)));
        if (waited.first == Wait::timedOut) {
          log("initial client timeout; exiting");
          return 0;
        }
      } else {
        waited = waitForClient(listener->fileDescriptor(), pollTimeoutMilliseconds(idleTimeoutSeconds));
        if (waited.first == Wait::timedOut) {
          log("idle " + std::to_string(idleTimeoutSeconds) + "s with no client; exiting");
          return 0;
        }
      }
      if (waited.first == Wait::failed) {
        log(std::string("poll failed: ") + std::strerror(waited.second));
        return 1;
      }
      client = ::accept4(listener->fileDescriptor(), nullptr, nullptr, SOCK_CLOEXEC);
      // After a retryable error client is still negative, so the inner loop checks the deadline
      // and waits again.
      if (client < 0 && !retryable(errno)) {
        log(std::string("accept failed: ") + std::strerror(errno));
        return 1;
      }
    }
    bool shutdown = false;
    {
      // The block closes the connection before the exit checks and before the next wait.
      Client connection(client);
      try {
        SimulatorIPC::IPCSocket::setTimeout(client, idleTimeoutSeconds);
      } catch (const SimulatorIPC::IPCError&) {}
      shutdown = serveClient(client, handleRequest);
    }
    // Tested before shutdown, so an exclusive server ends after its first connection however that
    // ended.
    if (exitOnDisconnect) {
      log("exclusive client disconnected; exiting");
      return 0;
    }
    if (shutdown) {
      log("shutdown requested by client; exiting");
      return 0;
    }
    // Cleared only once a connection was served, so failed accepts leave the start-up deadline
    // running.
    deadline.reset();
  }
}

std::int32_t BridgeServer::serveCommand(const std::vector<std::string>& arguments) {
  if (arguments.size() < 3 || arguments[2].empty()) return 1;
  // The check above guarantees three arguments, so this start is valid and gives an empty list
  // when no options follow.
  std::vector<std::string> options(arguments.begin() + 3, arguments.end());
  int idle = BridgeServeOptions::idleTimeout(options, defaultIdleTimeoutSeconds);
  auto startup = BridgeServeOptions::startupTimeout(options);
  bool exclusive = BridgeServeOptions::exitOnDisconnect(options);
  // The lambda is needed because handle's default arguments are not available through a
  // std::function.
  return serve(arguments[2], idle, startup, exclusive, AccessibilityService::prepareRuntime,
               [](std::string_view request) { return BridgeRPC::handle(request); });
}

}  // namespace VenmoorSupport
