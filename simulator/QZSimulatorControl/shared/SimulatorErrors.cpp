/*
 * Builds the texts of the shared simulator errors, sorts arbitrary exceptions into failure kinds
 * and looks up platform classes by name. The error factories pair a kind with a message that names
 * the operation and state, or the class, involved. Classification relies on the thrown object
 * implementing SimulatorFailureClassifying, so an error without it counts as failed. A class found
 * by name carries the allocator that ObjCRuntimeClass::instantiate later runs before the caller's
 * initializer.
 */
#include "QZSimulatorControl/shared/SimulatorErrors.hpp"

#include "platform/Registry.hpp"

namespace QZSimulatorControl {

SimulatorFailureKind SimulatorFailureKind::of(const std::exception& error) {
  // The interface is not derived from std::exception, so this is a cross-cast on the dynamic type;
  // it gives null when the error does not implement the interface.
  auto classifying = dynamic_cast<const SimulatorFailureClassifying*>(&error);
  if (!classifying) return failed();
  auto kind = classifying->failureKind();
  // An unsupported kind with capability "x" passes through, while one with an empty capability
  // becomes failed, so callers that see unsupported have a capability to show.
  if (auto unsupported = std::get_if<Unsupported>(&kind.value); unsupported && unsupported->capability.empty()) {
    return failed();
  }
  return kind;
}

SimulatorStateError SimulatorStateError::notBooted(const std::string& operation, const std::string& state) {
  return {Kind::notBooted, "Simulator must be booted to " + operation + ", but it is in the " + state + " state"};
}
SimulatorStateError SimulatorStateError::notShutdown(const std::string& operation, const std::string& state) {
  return {Kind::notShutdown, "Simulator must be shut down to " + operation + ", but it is in the " + state + " state"};
}
SimulatorStateError SimulatorStateError::unknownState(const std::string& operation) {
  return {Kind::unknownState, "Simulator is in an unknown state, cannot " + operation};
}

ObjCRuntimeClassError ObjCRuntimeClassError::allocationFailed(const std::string& className) {
  return {Kind::allocationFailed, "An instance of " + className + " could not be allocated"};
}
ObjCRuntimeClassError ObjCRuntimeClassError::initializerRaised(const std::string& className,
                                                               const std::string& underlying) {
  return {Kind::initializerRaised, "The initializer of " + className + " raised: " + underlying};
}
ObjCRuntimeClassError ObjCRuntimeClassError::initializerReturnedNil(const std::string& className) {
  return {Kind::initializerReturnedNil, "The initializer of " + className + " returned nil"};
}

std::optional<ObjCRuntimeClass> ObjCRuntimeClass::named(const std::string& name) {
  if (!simplat::Registry::shared()->classExists(name)) return std::nullopt;
  // Platform objects are made by their own initializers; the allocation is
  // an empty slot for them.
  return ObjCRuntimeClass(name, [] { return std::make_shared<int>(0); });
}

}  // namespace QZSimulatorControl
