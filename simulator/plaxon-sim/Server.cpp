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
    Wire::log("ignored a malformed request line");
    return;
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

/// Refuses a line over the limit: a log line, and a failure reply when the
/// line's start names its id.
void refuseLongLine(std::string_view start) {
  auto text = "request line longer than " + std::to_string(maxRequestLineBytes) + " bytes refused";
  Wire::log(text);
  if (auto id = leadingRequestId(start)) Wire::fail(*id, text);
}

[[noreturn]] void requestLoop(std::shared_ptr<const ServerContext> context) {
  static InFlight inFlight;
  constexpr std::size_t chunkBytes = 64 * 1024;
  std::string line;
  bool discarding = false;  // the rest of a refused line
  char chunk[chunkBytes];
  for (;;) {
    auto n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view data(chunk, static_cast<std::size_t>(n));
    while (!data.empty()) {
      auto end = data.find('\n');
      auto piece = data.substr(0, end);
      if (!discarding) {
        if (line.size() + piece.size() > maxRequestLineBytes) {
          auto start = line.substr(0, idPrefixBytes);
          start.append(piece.substr(0, idPrefixBytes - start.size()));
          refuseLongLine(start);
          std::string().swap(line);
          ::malloc_trim(0);
          discarding = true;
        } else {
          line.append(piece);
        }
      }
      if (end == std::string_view::npos) break;
      data.remove_prefix(end + 1);
      if (!discarding) serveLine(line, context, inFlight);
      discarding = false;
      line.clear();
      if (line.capacity() > chunkBytes) std::string().swap(line);
    }
  }
  if (!discarding && !line.empty()) serveLine(line, context, inFlight);
  inFlight.waitIdle(endOfInputGrace);
  std::_Exit(0);
}

}  // namespace

std::optional<std::int64_t> leadingRequestId(std::string_view text) {
  // Walks the top level of an object until its "id" member; gives up at
  // anything it cannot read.
  std::size_t at = 0;
  auto skipSpace = [&] {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r')) ++at;
  };
  auto readString = [&]() -> std::optional<std::string> {
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    std::string out;
    for (++at; at < text.size(); ++at) {
      if (text[at] == '\\') return std::nullopt;
      if (text[at] == '"') {
        ++at;
        return out;
      }
      out.push_back(text[at]);
    }
    return std::nullopt;
  };
  skipSpace();
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  ++at;
  for (;;) {
    skipSpace();
    auto key = readString();
    skipSpace();
    if (!key || at >= text.size() || text[at] != ':') return std::nullopt;
    ++at;
    skipSpace();
    if (*key == "id") {
      auto end = at;
      if (end < text.size() && text[end] == '-') ++end;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      // A number cut off by the end of the text may be missing digits.
      if (end >= text.size() || (text[end] != ',' && text[end] != '}' && text[end] != ' ')) return std::nullopt;
      auto parsed = nlohmann::json::parse(text.substr(at, end - at), nullptr, false);
      if (!parsed.is_number_integer()) return std::nullopt;
      return parsed.get<std::int64_t>();
    }
    // Only plain scalars are skipped before the id.
    if (at < text.size() && text[at] == '"') {
      if (!readString()) return std::nullopt;
    } else {
      while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != '{' && text[at] != '[') ++at;
      if (at >= text.size() || text[at] == '{' || text[at] == '[') return std::nullopt;
    }
    skipSpace();
    if (at >= text.size() || text[at] != ',') return std::nullopt;
    ++at;
  }
}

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
