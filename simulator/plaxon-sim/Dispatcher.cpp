// The operation table: "devices", then the operations on one simulator in
// their protocol order.
#include "plaxon-sim/Dispatcher.hpp"

#include <array>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "QZSimulatorControl/access/SimulatorServiceContext.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/set/SimulatorSet.hpp"
#include "plaxon-sim/DeviceOperations.hpp"
#include "plaxon-sim/Request.hpp"
#include "plaxon-sim/Wire.hpp"

namespace PlaxonSim {
namespace {

using Handler = void (*)(const Request&, const ServerContext&);

// The name views a string literal and the handler is a plain function pointer, so the whole table
// can be built at compile time and needs no clean-up.
struct Operation {
  std::string_view name;
  Handler run;
};

void devices(const Request& request, const ServerContext& context) { Wire::reply(request.id(), listDevices(context)); }

// The deduced size follows the rows, so adding an operation takes one row here. An operation that
// must keep input order also needs its name in orderedOperations, as nothing compares the two
// lists.
constexpr std::array operations{
    Operation{"devices", devices},
    Operation{"describe", DeviceOperations::describe},
    Operation{"attach", DeviceOperations::attach},
    Operation{"detach", DeviceOperations::detach},
    Operation{"tap", DeviceOperations::tap},
    Operation{"touch", DeviceOperations::touch},
    Operation{"swipe", DeviceOperations::swipe},
    Operation{"touchPath", DeviceOperations::touchPath},
    Operation{"touch2Path", DeviceOperations::touch2Path},
    Operation{"button", DeviceOperations::button},
    Operation{"text", DeviceOperations::text},
    Operation{"key", DeviceOperations::key},
    Operation{"rotate", DeviceOperations::rotate},
    Operation{"setKeyboard", DeviceOperations::setKeyboard},
    Operation{"screenshot", DeviceOperations::screenshot},
    Operation{"inspect", DeviceOperations::inspect},
};

}  // namespace

// The set is built on the first call and lives until the program ends, so callers may keep the
// reference.
const std::set<std::string>& orderedOperations() {
  static const std::set<std::string> names{"tap",    "touch", "swipe", "touchPath", "touch2Path",
                                           "button", "text",  "key",   "rotate"};
  return names;
}

void handle(const Request& request, const ServerContext& context) {
  for (const auto& operation : operations) {
    // Names are compared exactly, including case. The return ends the scan after one handler, and
    // whatever that handler throws passes straight to the caller.
    if (operation.name == request.op()) return operation.run(request, context);
  }
  throw HelperError::unknownOperation(request.op());
}

std::string stateWord(QZControlCore::TargetState state) {
  using QZControlCore::TargetState;
  switch (state) {
    case TargetState::creating:
      return "creating";
    case TargetState::shutdown:
      return "shutdown";
    case TargetState::booting:
      return "booting";
    case TargetState::booted:
      return "booted";
    case TargetState::shuttingDown:
      return "shutting-down";
    // A state without a word of its own still gets one, so a listing does not fail because of it.
    default:
      return "unknown";
  }
}

nlohmann::json listDevices(const ServerContext& context) {
  // Starting from an explicit array makes an empty set come out as {"devices": []}; a default json
  // value would be null.
  auto list = nlohmann::json::array();
  for (const auto& simulator : context.control->set()->allSimulators()) {
    // Each inner pair begins with a string, which makes nlohmann build an object here instead of
    // nested arrays.
    list.push_back({{"udid", simulator->udid()},
                    {"name", simulator->name()},
                    {"state", stateWord(simulator->state())},
                    {"os", simulator->osVersion().description()}});
  }
  return {{"devices", list}};
}

}  // namespace PlaxonSim
