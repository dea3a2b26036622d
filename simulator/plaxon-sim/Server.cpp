// Start-up and the request loop. The loop reads standard input on its own
// thread, in bounded chunks: ordered operations run on it one at a time;
// every other request runs on a thread of its own and answers when it
// finishes. A line longer than the limit is refused and its bytes dropped as
// they come. At end of input the requests in flight get a bounded time to
// answer, then the process ends with status 0.
#include "plaxon-sim/Server.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "QZControlCore/artefacts/BundleDescriptor.hpp"
#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZSimulatorControl/access/SimulatorServiceContext.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/set/SimulatorSet.hpp"
#include "plaxon-sim/Dispatcher.hpp"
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

/// Requests running on threads of their own, so that end of input can wait
/// for their replies.
class InFlight {
 public:
  void started() {
    std::lock_guard guard(lock_);
    ++count_;
  }
  void finished() {
    std::lock_guard guard(lock_);
    if (--count_ == 0) idle_.notify_all();
  }
  void waitIdle(std::chrono::steady_clock::duration limit) {
    std::unique_lock guard(lock_);
    idle_.wait_for(guard, limit, [&] { return count_ == 0; });
  }

 private:
  std::mutex lock_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
};

void serveLine(std::string_view line, const std::shared_ptr<const ServerContext>& context, InFlight& inFlight) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto request = Request::parse(line);
  if (!request) {
    auto refusal = refusalOf(line);
    if (!refusal.id) return Wire::log("ignored a malformed request line");
    Wire::log("refused request " + refusal.id->text() + ": " + refusal.reason);
    return Wire::fail(*refusal.id, refusal.reason);
  }
  if (orderedOperations().contains(request->op())) {
    run(*request, *context);
    return;
  }
  inFlight.started();
  std::thread([context, &inFlight, request = std::move(*request)] {
    run(request, *context);
    inFlight.finished();
  }).detach();
}

/// Refuses a line over the limit once it has ended: a log line, and a
/// failure reply when the line names its id.
void refuseLongLine(const RequestIdScanner& scanner) {
  auto text = "request line longer than " + std::to_string(maxRequestLineBytes) + " bytes refused";
  Wire::log(text);
  if (auto id = scanner.id()) Wire::fail(*id, text);
}

[[noreturn]] void requestLoop(std::shared_ptr<const ServerContext> context) {
  static InFlight inFlight;
  constexpr std::size_t chunkBytes = 64 * 1024;
  std::string line;
  bool discarding = false;  // the rest of a refused line
  RequestIdScanner refused;  // reads the id of the line being dropped
  char chunk[chunkBytes];
  for (;;) {
    auto n = ::read(0, chunk, sizeof chunk);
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
        serveLine(line, context, inFlight);
      discarding = false;
      line.clear();
      if (line.capacity() > chunkBytes) std::string().swap(line);
    }
  }
  if (discarding) refuseLongLine(refused);
  if (!discarding && !line.empty()) serveLine(line, context, inFlight);
  inFlight.waitIdle(endOfInputGrace);
  std::_Exit(0);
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

int runServer(const std::vector<std::string>& arguments) {
  if (auto resources = argument(arguments, "--resources")) {
    auto directory = standardisedPath(*resources);
    if (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    QZControlCore::BundledResources::setHostDirectoryPath(directory);
  }
  auto context = std::make_shared<ServerContext>();
  if (auto service = argument(arguments, "--service")) context->surfacePort = SurfacePort::make(*service);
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
  std::thread(requestLoop, std::shared_ptr<const ServerContext>(context)).detach();
  Wire::event("ready", {{"pid", static_cast<long long>(::getpid())}});
  for (;;) ::pause();
}

}  // namespace PlaxonSim
