// Reaching a service inside a booted simulator: the bootstrap lookup of its
// send right through the device, turned into an XPC connection with the
// private simulator functions. Every connect() makes a new lookup and a new
// connection, returned suspended (SimulatorXPCChannel activates it).
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "QZControlCore/target/Target.hpp"
#include "QZSimulatorControl/shared/SimulatorErrors.hpp"
#include "platform/CoreSimulator.hpp"
#include "platform/XPC.hpp"

namespace QZSimulatorControl {

class Simulator;

class SimulatorXPCConnectionError : public SimulatorControlError {
 public:
  enum class Kind { notBooted, lookupFailed, symbolsUnavailable, connectionFailed };
  static SimulatorXPCConnectionError notBooted(std::string service, QZControlCore::TargetState state);
  static SimulatorXPCConnectionError lookupFailed(std::string service, simplat::ErrorPtr underlying);
  static SimulatorXPCConnectionError symbolsUnavailable();
  static SimulatorXPCConnectionError connectionFailed();

  Kind kind() const { return kind_; }
  const std::string& service() const { return service_; }
  QZControlCore::TargetState state() const { return state_; }
  const simplat::ErrorPtr& underlying() const { return underlying_; }
  /// A runtime that never vends the service (CoreSimulator error 405).
  bool isServiceUnsupported() const;
  bool operator==(const SimulatorXPCConnectionError& other) const;

 private:
  SimulatorXPCConnectionError(Kind kind, std::string text) : SimulatorControlError(std::move(text)), kind_(kind) {}
  Kind kind_;
  std::string service_;
  QZControlCore::TargetState state_ = QZControlCore::TargetState::unknown;
  simplat::ErrorPtr underlying_;
};

class SimulatorXPCNamespace {
 public:
  virtual ~SimulatorXPCNamespace() = default;
  virtual QZControlCore::TargetState simulatorState() const = 0;
  /// A suspended connection object; throws SimulatorXPCConnectionError.
  virtual simplat::XPCObjectPtr lookup(const std::string& service) = 0;
  /// Returns once the simulator has left the booting state; throws
  /// CancellationError when `cancel` is stopped first.
  virtual void bootFinished(std::stop_token cancel) = 0;
};

namespace SimulatorXPCConnection {
using Lookup = std::function<std::pair<std::uint32_t, simplat::ErrorPtr>(const std::string&)>;
/// The connection for the service's port; throws SimulatorXPCConnectionError.
simplat::XPCObjectPtr connect(const std::string& service, const Lookup& lookup);
}  // namespace SimulatorXPCConnection

class SimulatorXPCConnector {
 public:
  static SimulatorXPCConnector simulator(const Simulator& simulator);
  explicit SimulatorXPCConnector(std::shared_ptr<SimulatorXPCNamespace> ns) : namespace_(std::move(ns)) {}

  /// Throws notBooted unless the simulator is booted, else the lookup's error.
  simplat::XPCObjectPtr connect(const std::string& service) const;
  void bootFinished(std::stop_token cancel = {}) const { namespace_->bootFinished(cancel); }

 private:
  std::shared_ptr<SimulatorXPCNamespace> namespace_;
};

}  // namespace QZSimulatorControl
