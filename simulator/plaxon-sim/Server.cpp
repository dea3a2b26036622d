// Start-up and the request loop. The loop reads standard input on its own
// thread, in bounded chunks: ordered operations run on it one at a time;
// every other request runs on a thread of its own and answers when it
// finishes. A line longer than the limit is refused and its bytes dropped as
// they come. At end of input the requests in flight get a bounded time to
// answer, then the process ends with status 0.
#include "plaxon-sim/Server.hpp"

#include <malloc.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "QZControlCore/artefacts/BundleDescriptor.hpp"
#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZSimulatorControl/access/SimulatorServiceContext.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/set/SimulatorSet.hpp"
#include "plaxon-sim/Dispatcher.hpp"
#include "plaxon-sim/Pending.hpp"
#include "plaxon-sim/Registry.hpp"
#include "plaxon-sim/Request.hpp"
#include "plaxon-sim/SurfacePort.hpp"
#include "plaxon-sim/Wire.hpp"

namespace PlaxonSim {
namespace {

std::string describe(const std::exception& error) {
  if (const auto* own = dynamic_cast<const QZControlCore::ControlCoreError*>(&error)) return own->description();
  return error.what();
}

void run(const Request& request, const ServerContext& context) {
  try {
    handle(request, context);
  } catch (const std::exception& error) {
    Wire::fail(request.id(), describe(error));
  }
}

/// The time limits, from the command line.
struct Limits {
  std::chrono::steady_clock::duration request = defaultRequestLimit;
  std::chrono::steady_clock::duration grace = endOfInputGrace;
};
Limits limits;

/// The requests not yet done (answered, or out of time). At most
/// maxRequestsInFlight run at once: reading waits for a place, so what the
/// host sends never piles up in memory.
class InFlight {
 public:
  void add(const std::shared_ptr<Pending>& pending) {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return live_.size() < maxRequestsInFlight; });
    live_.insert(pending);
    pending->onDone([this, raw = pending.get()] {
      std::lock_guard guard(lock_);
      live_.erase(std::find_if(live_.begin(), live_.end(), [&](const auto& p) { return p.get() == raw; }));
      changed_.notify_all();
    });
  }
  /// Until every request is done or the deadline passed; true when all are.
  bool waitIdle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(lock_);
    return changed_.wait_until(guard, deadline, [&] { return live_.empty(); });
  }
  /// Answers what is left with the failure, once.
  void failAll(const std::string& text) {
    std::set<std::shared_ptr<Pending>> left;
    {
      std::lock_guard guard(lock_);
      left = live_;
    }
    for (const auto& pending : left)
      if (pending->claim()) Wire::fail(pending->id(), text);
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::set<std::shared_ptr<Pending>> live_;
};

InFlight inFlight;

/// The request lines read but not yet served, shared by the request loop
/// and the end of input: lines the loop never reached when the process
/// ends get a failure under their id there.
class Unread {
 public:
  void push(std::string line) {
    std::lock_guard guard(lock_);
    lines_.push_back(std::move(line));
  }
  /// The next line to serve; nothing when none is left or the end of input
  /// took them.
  std::optional<std::string> pop() {
    std::lock_guard guard(lock_);
    if (closed_ || lines_.empty()) return std::nullopt;
    auto line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }
  bool closed() {
    std::lock_guard guard(lock_);
    return closed_;
  }
  /// Held by the loop while it reads standard input.
  QZControlCore::TimedMutex reading;
  /// Takes the lines left; nothing is served any more.
  std::deque<std::string> close() {
    std::lock_guard guard(lock_);
    closed_ = true;
    return std::exchange(lines_, {});
  }

 private:
  std::mutex lock_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

Unread unread;

/// Ends the process once the input has ended and the grace after it has
/// passed: what is still running is answered with a failure.
class EndOfInput {
 public:
  /// The input ended now (or earlier).
  [[noreturn]] void reached() {
    auto deadline = closedAt() + limits.grace;
    inFlight.waitIdle(deadline);
    finish();
  }
  /// Watches a pipe or socket on standard input for its writer's end, which
  /// can come while requests read earlier still run.
  void watchHangUp() {
    struct stat info {};
    if (::fstat(0, &info) != 0 || !(S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode))) return;
    std::thread([this] {
      pollfd hangUp{0, 0, 0};
      while (::poll(&hangUp, 1, -1) < 0 && errno == EINTR) {}
      if (!(hangUp.revents & (POLLHUP | POLLERR))) return;
      std::this_thread::sleep_until(closedAt() + limits.grace);
      finish();
    }).detach();
  }

 private:
  std::chrono::steady_clock::time_point closedAt() {
    std::lock_guard guard(lock_);
    if (!closedAt_) closedAt_ = std::chrono::steady_clock::now();
    return *closedAt_;
  }
  [[noreturn]] void finish();
  std::mutex lock_;
  std::optional<std::chrono::steady_clock::time_point> closedAt_;
};

EndOfInput endOfInput;

/// Answers the lines never served: those read and waiting, and what is
/// still unread on standard input (its writer is gone by now), each with a
/// failure under its id; says how many there were.
void answerUnread(const std::string& text) {
  std::size_t count = 0, withoutId = 0;
  auto answer = [&](RequestIdScanner& scanner) {
    ++count;
    if (auto id = scanner.id())
      Wire::fail(*id, text);
    else
      ++withoutId;
  };
  std::unique_lock reading(unread.reading, std::defer_lock);
  [[maybe_unused]] bool held = reading.try_lock_for(std::chrono::seconds(1));
  for (const auto& line : unread.close()) {
    RequestIdScanner scanner;
    scanner.feed(line);
    answer(scanner);
  }
  if (held) {
    RequestIdScanner scanner;
    bool started = false;
    char chunk[64 * 1024];
    for (pollfd readable{0, POLLIN, 0}; ::poll(&readable, 1, 0) > 0;) {
      auto n = ::read(0, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (std::string_view data(chunk, static_cast<std::size_t>(n)); !data.empty();) {
        auto end = data.find('\n');
        scanner.feed(data.substr(0, end));
        started = true;
        if (end == std::string_view::npos) break;
        data.remove_prefix(end + 1);
        answer(scanner);
        scanner = RequestIdScanner();
        started = false;
      }
    }
    if (started) answer(scanner);
  }
  if (count > 0)
    Wire::log(fmt::format("{} request line(s) not carried out ({} without an id): {}", count, withoutId, text));
}

void EndOfInput::finish() {
  std::lock_guard guard(lock_);  // held until the process ends
  auto grace = std::chrono::duration<double>(limits.grace).count();
  inFlight.failAll(fmt::format("not finished within {:g} s of the end of input", grace));
  answerUnread(fmt::format("not read within {:g} s of the end of input", grace));
  std::_Exit(0);
}

std::string deviceNamed(const Request& request) {
  const auto& parameters = request.parameters();
  auto udid = parameters.find("udid");
  return udid != parameters.end() && udid->is_string() ? udid->get<std::string>() : "";
}

/// Runs the request on a thread of its own under its time limit; an ordered
/// one is waited for (until it is done or out of time).
void start(Request request, const std::shared_ptr<const ServerContext>& context) {
  bool ordered = orderedOperations().contains(request.op());
  auto pending = std::make_shared<Pending>(request.id(), deviceNamed(request), limits.request);
  inFlight.add(pending);
  pending->watch();
  std::thread([context, pending, request = std::move(request)] {
    RunningOnThisThread running(pending);
    run(request, *context);
  }).detach();
  if (ordered) pending->waitDone();
}

void serveLine(std::string_view line, const std::shared_ptr<const ServerContext>& context) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto request = Request::parse(line);
  if (!request) {
    auto refusal = refusalOf(line);
    if (!refusal.id) return Wire::log("ignored a malformed request line");
    Wire::log("refused request " + refusal.id->text() + ": " + refusal.reason);
    return Wire::fail(*refusal.id, refusal.reason);
  }
  start(std::move(*request), context);
}

/// Refuses a line over the limit once it has ended: a log line, and a
/// failure reply when the line names its id.
void refuseLongLine(const RequestIdScanner& scanner) {
  auto text = "request line longer than " + std::to_string(maxRequestLineBytes) + " bytes refused";
  Wire::log(text);
  if (auto id = scanner.id()) Wire::fail(*id, text);
}

[[noreturn]] void requestLoop(std::shared_ptr<const ServerContext> context) {
  endOfInput.watchHangUp();
  constexpr std::size_t chunkBytes = 64 * 1024;
  std::string line;
  bool discarding = false;   // the rest of a refused line
  RequestIdScanner refused;  // reads the id of the line being dropped
  char chunk[chunkBytes];
  for (;;) {
    ssize_t n;
    {
      std::lock_guard reading(unread.reading);
      // The end of input answers what is left; the process ends with it.
      if (unread.closed())
        for (;;) ::pause();
      n = ::read(0, chunk, sizeof chunk);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view data(chunk, static_cast<std::size_t>(n));
    while (!data.empty()) {
      auto end = data.find('\n');
      auto piece = data.substr(0, end);
      if (discarding) {
        refused.feed(piece);
      } else if (line.size() + piece.size() > maxRequestLineBytes) {
        refused = RequestIdScanner();
        refused.feed(line);
        refused.feed(piece);
        std::string().swap(line);
        ::malloc_trim(0);
        discarding = true;
      } else {
        line.append(piece);
      }
      if (end == std::string_view::npos) break;
      data.remove_prefix(end + 1);
      if (discarding)
        refuseLongLine(refused);
      else
        unread.push(line);
      discarding = false;
      line.clear();
      if (line.capacity() > chunkBytes) std::string().swap(line);
    }
    while (auto next = unread.pop()) serveLine(*next, context);
  }
  if (discarding) refuseLongLine(refused);
  if (!discarding && !line.empty()) unread.push(std::move(line));
  while (auto next = unread.pop()) serveLine(*next, context);
  endOfInput.reached();
}

}  // namespace

std::optional<std::string> argument(const std::vector<std::string>& arguments, const std::string& option) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] != option) continue;
    if (i + 1 < arguments.size()) return arguments[i + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

std::string standardisedPath(const std::string& path) {
  return std::filesystem::absolute(path).lexically_normal().string();
}

namespace {

const char* usage =
    "usage: plaxon-sim [--resources DIR] [--service NAME] [--timeout SECONDS] [--input-grace SECONDS]\n"
    "  Reads one JSON request a line on standard input and writes one JSON reply or event a line.\n"
    "  --resources DIR        where the guest to stage into a simulator is found\n"
    "  --service NAME         the framebuffer service that \"attach\" hands the display's surface to\n"
    "  --timeout SECONDS      how long a request may take before it fails (default 20)\n"
    "  --input-grace SECONDS  how long the requests read get at the end of input (default 30)\n";

/// A positive number of seconds given for the option; nothing when absent.
std::optional<std::chrono::steady_clock::duration> secondsOption(const std::vector<std::string>& arguments,
                                                                 const std::string& option) {
  if (std::find(arguments.begin(), arguments.end(), option) == arguments.end()) return std::nullopt;
  auto text = argument(arguments, option).value_or("");
  double seconds = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !(seconds > 0) || seconds > 86400) {
    throw std::invalid_argument(option + " takes a number of seconds above 0, up to 86400");
  }
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

int runServer(const std::vector<std::string>& arguments) {
  if (std::find(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end(), "--help") != arguments.end() ||
      std::find(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end(), "-h") != arguments.end()) {
    std::fputs(usage, stdout);
    return 0;
  }
  try {
    if (auto limit = secondsOption(arguments, "--timeout")) limits.request = *limit;
    if (auto grace = secondsOption(arguments, "--input-grace")) limits.grace = *grace;
  } catch (const std::invalid_argument& error) {
    std::fprintf(stderr, "plaxon-sim: %s\n%s", error.what(), usage);
    return 64;
  }
  if (auto resources = argument(arguments, "--resources")) {
    auto directory = standardisedPath(*resources);
    if (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    QZControlCore::BundledResources::setHostDirectoryPath(directory);
  }
  auto context = std::make_shared<ServerContext>();
  if (auto service = argument(arguments, "--service"))
    context->surfaceService = std::make_shared<SurfaceService>(*service);
  try {
    QZSimulatorControl::SimulatorControlConfiguration configuration(
        std::nullopt, nullptr, QZSimulatorControl::SimulatorHIDEventLogging::redacted,
        QZSimulatorControl::SimulatorAccessibilityTiming::defaultTiming());
    context->control = std::make_shared<QZSimulatorControl::SimulatorControlBootstrap>(configuration);
  } catch (const std::exception& error) {
    Wire::event("unavailable", {{"error", describe(error)}});
    return 2;
  }
  auto set = context->control->set();
  context->registry = std::make_shared<Registry>([set](const std::string& udid) { return set->simulator(udid); });
  // Said before the requests are read: a short input can be answered, and
  // the process ended at its end, before this thread would go on.
  Wire::event("ready", {{"pid", static_cast<long long>(::getpid())}});
  std::thread(requestLoop, std::shared_ptr<const ServerContext>(context)).detach();
  for (;;) ::pause();
}

}  // namespace PlaxonSim
