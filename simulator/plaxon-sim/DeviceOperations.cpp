#include "plaxon-sim/DeviceOperations.hpp"

#include <nlohmann/json.hpp>

#include "plaxon-sim/Device.hpp"
#include "plaxon-sim/Dispatcher.hpp"
#include "plaxon-sim/Registry.hpp"
#include "plaxon-sim/Request.hpp"
#include "plaxon-sim/Wire.hpp"

namespace PlaxonSim::DeviceOperations {
namespace {

std::shared_ptr<Device> device(const Request& request, const ServerContext& context) {
  return context.registry->device(request.string("udid"));
}

}  // namespace

void describe(const Request& request, const ServerContext& context) {
  auto target = device(request, context);
  target->refreshOrientation();
  Wire::reply(request.id(), target->summary());
}

void attach(const Request& request, const ServerContext& context) {
  auto target = device(request, context);
  target->refreshOrientation();
  if (!context.surfacePort) throw HelperError::missing("--service");
  target->attach(context.surfacePort);
  Wire::reply(request.id(), target->summary());
}

void detach(const Request& request, const ServerContext& context) {
  device(request, context)->detach();
  Wire::reply(request.id(), nlohmann::json::object());
}

void rotate(const Request& request, const ServerContext& context) {
  auto target = device(request, context);
  std::optional<SimulatorDeviceOrientation> orientation;
  if (auto raw = request.optionalString("orientation"))
    orientation = QZSimulatorControl::simulatorDeviceOrientation(*raw);
  std::optional<bool> clockwise;
  if (auto direction = request.optionalString("direction")) clockwise = *direction != "left";
  target->rotate(clockwise, orientation);
  Wire::reply(request.id(), target->summary());
}

void screenshot(const Request& request, const ServerContext& context) {
  auto target = device(request, context);
  target->refreshOrientation();
  auto path = request.string("path");
  Wire::reply(request.id(), target->screenshot(path));
}

}  // namespace PlaxonSim::DeviceOperations
