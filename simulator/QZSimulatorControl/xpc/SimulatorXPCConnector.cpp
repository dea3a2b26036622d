/*
 * Turns a service name into an XPC connection to a service inside a simulator. The connector
 * checks the device state and passes the name to its namespace; the device-backed namespace
 * supplies only the port lookup and leaves the rest to SimulatorXPCConnection::connect. That
 * function goes from port to endpoint to connection and throws at the first step that yields
 * nothing, so a caller gets either a usable pointer or a typed error.
 */
#include "QZSimulatorControl/xpc/SimulatorXPCConnector.hpp"

#include <thread>

#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "platform/Registry.hpp"

namespace QZSimulatorControl {

using QZControlCore::TargetState;

SimulatorXPCConnectionError SimulatorXPCConnectionError::notBooted(std::string service, TargetState state) {
  SimulatorXPCConnectionError error(Kind::notBooted, "The simulator is not booted; cannot connect to " + service);
  // The message has already been built from `service`, so this move must stay after it.
  error.service_ = std::move(service);
  error.state_ = state;
  return error;
}

SimulatorXPCConnectionError SimulatorXPCConnectionError::lookupFailed(std::string service,
                                                                      simplat::ErrorPtr underlying) {
  SimulatorXPCConnectionError error(Kind::lookupFailed, "Could not look up " + service);
  error.service_ = std::move(service);
  error.underlying_ = std::move(underlying);
  return error;
}

SimulatorXPCConnectionError SimulatorXPCConnectionError::symbolsUnavailable() {
  return {Kind::symbolsUnavailable, "The simulator XPC functions are unavailable"};
}

SimulatorXPCConnectionError SimulatorXPCConnectionError::connectionFailed() {
  return {Kind::connectionFailed, "Could not make an XPC connection to the simulator service"};
}

bool SimulatorXPCConnectionError::isServiceUnsupported() const {
  // A failed lookup with no underlying error, or with another domain or code, gives false. The
  // null test must stay ahead of the dereferences.
  return kind_ == Kind::lookupFailed && underlying_ && underlying_->domain == simplat::simErrorDomain &&
         underlying_->code == simplat::invalidStateCode;
}

bool SimulatorXPCConnectionError::operator==(const SimulatorXPCConnectionError& other) const {
  if (kind_ != other.kind_ || service_ != other.service_ || state_ != other.state_) return false;
  // Two absent errors are equal, one absent and one present are not; past this line both pointers
  // can be dereferenced.
  if (!underlying_ || !other.underlying_) return !underlying_ && !other.underlying_;
  return underlying_->domain == other.underlying_->domain && underlying_->code == other.underlying_->code &&
         underlying_->localizedDescription == other.underlying_->localizedDescription;
}

namespace {

/// The CoreSimulator device's namespace; its state is read afresh each time.
class SimDeviceNamespace final : public SimulatorXPCNamespace {
 public:
  explicit SimDeviceNamespace(std::shared_ptr<simplat::SimDevice> device) : device_(std::move(device)) {}
  TargetState simulatorState() const override { return targetStateOf(device_->state()); }
  simplat::XPCObjectPtr lookup(const std::string& service) override {
    // The lambda borrows `this`; connect() calls it before returning and keeps no copy.
    return SimulatorXPCConnection::connect(service, [this](const std::string& name) {
      simplat::ErrorPtr error;
      auto port = device_->lookup(name, &error);
      return std::pair{port, error};
    });
  }
  void bootFinished(std::stop_token cancel) override {
    // Any state other than booting ends the wait, shutdown included, so returning does not mean
    // booted. A stop is noticed only between sleeps, after up to about 100 ms.
    while (simulatorState() == TargetState::booting) {
      if (cancel.stop_requested()) throw QZControlCore::CancellationError();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

 private:
  std::shared_ptr<simplat::SimDevice> device_;
};

}  // namespace

simplat::XPCObjectPtr SimulatorXPCConnection::connect(const std::string& service, const Lookup& lookup) {
  auto symbols = simplat::Registry::shared();
  // Checked before the lookup, so a missing function is reported as such and no port is requested.
  for (const char* name : {"xpc_endpoint_create_mach_port_4sim", "xpc_connection_create_from_endpoint",
                           "xpc_connection_enable_sim2host_4sim"}) {
    if (!symbols->symbolExists(name)) throw SimulatorXPCConnectionError::symbolsUnavailable();
  }
  auto [port, error] = lookup(service);
  // Port 0 alone marks failure; an error that comes with a nonzero port is ignored.
  if (port == 0) throw SimulatorXPCConnectionError::lookupFailed(service, error);
  auto endpoint = simplat::xpc_endpoint_create_mach_port_4sim(port, 0, 0);
  if (!endpoint) throw SimulatorXPCConnectionError::connectionFailed();
  auto connection = simplat::xpc_connection_create_from_endpoint(endpoint);
  if (!connection) throw SimulatorXPCConnectionError::connectionFailed();
  simplat::xpc_connection_enable_sim2host_4sim(connection);
  return connection;
}

SimulatorXPCConnector SimulatorXPCConnector::simulator(const Simulator& simulator) {
  return SimulatorXPCConnector(std::make_shared<SimDeviceNamespace>(simulator.device()));
}

simplat::XPCObjectPtr SimulatorXPCConnector::connect(const std::string& service) const {
  auto state = namespace_->simulatorState();
  // The state that was tested is also the one reported, since it is read once.
  if (state != TargetState::booted) throw SimulatorXPCConnectionError::notBooted(service, state);
  return namespace_->lookup(service);
}

}  // namespace QZSimulatorControl
