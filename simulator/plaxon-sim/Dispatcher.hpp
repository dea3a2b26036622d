// The dispatcher: one table row per operation (name and handler). An
// operation writes its success reply through Wire itself; a thrown error
// becomes the failure reply of its caller (Server.cpp).
#pragma once

#include <memory>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "QZControlCore/target/Target.hpp"

namespace QZSimulatorControl {
class SimulatorControlBootstrap;
}

namespace PlaxonSim {

class Registry;
class Request;
class SurfaceService;

/// What the operations reach: set once at start-up, only read afterwards.
struct ServerContext {
  std::shared_ptr<QZSimulatorControl::SimulatorControlBootstrap> control;
  std::shared_ptr<Registry> registry;
  std::shared_ptr<SurfaceService> surfaceService;  ///< null without --service
};

/// The operations that run one at a time, in input order.
const std::set<std::string>& orderedOperations();

/// Runs the request's operation; throws HelperError::unknownOperation for
/// a name the table does not have.
void handle(const Request& request, const ServerContext& context);

/// {"devices": [{"udid", "name", "state", "os"} …]} of every simulator of the set.
nlohmann::json listDevices(const ServerContext& context);
std::string stateWord(QZControlCore::TargetState state);

}  // namespace PlaxonSim
