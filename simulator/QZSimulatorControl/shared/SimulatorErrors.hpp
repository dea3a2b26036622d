// Errors shared by the simulator access code: the module's error base, the
// failure kinds callers ask instead of matching texts, the state and weak
// target errors, CoreSimulator's own errors as they pass through, the exit
// code policy of in-simulator tools, and finding a platform class by name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZControlCore/runtime/QZObjCExceptionGuard.hpp"

namespace QZSimulatorControl {

/// Base of every error of this module.
class SimulatorControlError : public QZControlCore::ControlCoreError {
 public:
  using ControlCoreError::ControlCoreError;
};

/// A CoreSimulator error passed through unchanged: its localized
/// description is the text.
class CoreSimulatorError : public SimulatorControlError {
 public:
  CoreSimulatorError(std::string domain, std::int64_t code, std::string localizedDescription)
      : SimulatorControlError(std::move(localizedDescription)), domain_(std::move(domain)), code_(code) {}
  const std::string& domain() const { return domain_; }
  std::int64_t code() const { return code_; }

 private:
  std::string domain_;
  std::int64_t code_;
};

/// unsupported (with the capability), notReady or failed.
struct SimulatorFailureKind {
  struct Unsupported {
    std::string capability;
    bool operator==(const Unsupported&) const = default;
  };
  struct NotReady {
    bool operator==(const NotReady&) const = default;
  };
  struct Failed {
    bool operator==(const Failed&) const = default;
  };
  std::variant<Unsupported, NotReady, Failed> value;
  bool operator==(const SimulatorFailureKind&) const = default;

  static SimulatorFailureKind unsupported(std::string capability) { return {Unsupported{std::move(capability)}}; }
  static SimulatorFailureKind notReady() { return {NotReady{}}; }
  static SimulatorFailureKind failed() { return {Failed{}}; }
  /// Classifies any error; an unsupported kind without capability is failed.
  static SimulatorFailureKind of(const std::exception& error);
};

/// Errors that know their failure kind.
class SimulatorFailureClassifying {
 public:
  virtual ~SimulatorFailureClassifying() = default;
  virtual SimulatorFailureKind failureKind() const = 0;
};

class SimulatorStateError : public SimulatorControlError {
 public:
  enum class Kind { notBooted, notShutdown, unknownState };
  static SimulatorStateError notBooted(const std::string& operation, const std::string& state);
  static SimulatorStateError notShutdown(const std::string& operation, const std::string& state);
  static SimulatorStateError unknownState(const std::string& operation);
  Kind kind() const { return kind_; }

 private:
  SimulatorStateError(Kind kind, std::string text) : SimulatorControlError(std::move(text)), kind_(kind) {}
  Kind kind_;
};

/// "<name> deallocated".
class WeakTargetError : public SimulatorControlError {
 public:
  static WeakTargetError deallocated(const std::string& name) { return WeakTargetError(name); }
  static WeakTargetError simulator() { return WeakTargetError("Simulator"); }
  const std::string& name() const { return name_; }

 private:
  explicit WeakTargetError(std::string name) : SimulatorControlError(name + " deallocated"), name_(std::move(name)) {}
  std::string name_;
};

/// Which exit codes of an in-simulator tool count as success.
class ExitCodePolicy {
 public:
  static ExitCodePolicy any() { return ExitCodePolicy(std::nullopt); }
  static ExitCodePolicy codes(std::set<std::int32_t> accepted) { return ExitCodePolicy(std::move(accepted)); }
  bool accepts(std::int32_t code) const { return !accepted_ || accepted_->contains(code); }

 private:
  explicit ExitCodePolicy(std::optional<std::set<std::int32_t>> accepted) : accepted_(std::move(accepted)) {}
  std::optional<std::set<std::int32_t>> accepted_;
};

class ObjCRuntimeClassError : public SimulatorControlError {
 public:
  enum class Kind { allocationFailed, initializerRaised, initializerReturnedNil };
  static ObjCRuntimeClassError allocationFailed(const std::string& className);
  static ObjCRuntimeClassError initializerRaised(const std::string& className, const std::string& underlying);
  static ObjCRuntimeClassError initializerReturnedNil(const std::string& className);
  Kind kind() const { return kind_; }

 private:
  ObjCRuntimeClassError(Kind kind, std::string text) : SimulatorControlError(std::move(text)), kind_(kind) {}
  Kind kind_;
};

/// A private platform class found by name in the platform's class table.
/// An instance is an untyped object that the caller's initializer turns
/// into the wanted type.
class ObjCRuntimeClass {
 public:
  using Allocator = std::function<std::shared_ptr<void>()>;
  /// Nothing when the class table has no such class (its framework not
  /// loaded, or absent).
  static std::optional<ObjCRuntimeClass> named(const std::string& name);
  ObjCRuntimeClass(std::string name, Allocator allocate) : name_(std::move(name)), allocate_(std::move(allocate)) {}
  const std::string& name() const { return name_; }

  /// Allocates, runs `initializer` under the exception guard and returns its
  /// object; the three failures name the class.
  template <class T>
  std::shared_ptr<T> instantiate(const std::function<std::shared_ptr<T>(std::shared_ptr<void>)>& initializer) const {
    auto raw = allocate_ ? allocate_() : nullptr;
    if (!raw) throw ObjCRuntimeClassError::allocationFailed(name_);
    std::shared_ptr<T> made;
    try {
      made = QZControlCore::QZObjCExceptionGuard::guarded([&] { return initializer(raw); });
    } catch (const QZControlCore::ObjCExceptionGuardError& error) {
      throw ObjCRuntimeClassError::initializerRaised(name_, error.description());
    }
    if (!made) throw ObjCRuntimeClassError::initializerReturnedNil(name_);
    return made;
  }

 private:
  std::string name_;
  Allocator allocate_;
};

}  // namespace QZSimulatorControl
