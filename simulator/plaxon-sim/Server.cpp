// Start-up and the request loop. The loop reads standard input on its own
// thread: ordered operations run on it one at a time; every other request
// runs on a thread of its own and answers when it finishes. End of input
// ends the process at once with status 0, abandoning requests in flight.
#include "plaxon-sim/Server.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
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

[[noreturn]] void requestLoop(std::shared_ptr<const ServerContext> context) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto request = Request::parse(line);
    if (!request) {
      Wire::log("ignored a malformed request line");
      continue;
    }
    if (orderedOperations().contains(request->op())) {
      run(*request, *context);
    } else {
      std::thread([context, request = std::move(*request)] { run(request, *context); }).detach();
    }
  }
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
