// The target model that simulators implement: states, types, screens,
// details, the ordering and description of targets, the per-target command
// cache, and the waits for a target to reach or leave a state.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <typeindex>
#include <variant>
#include <vector>

#include "QZControlCore/logging/ControlCoreLogger.hpp"
#include "QZControlCore/runtime/PollDeadline.hpp"
#include "QZControlCore/runtime/SerialQueue.hpp"
#include "QZControlCore/target/Architecture.hpp"
#include "QZControlCore/target/OSVersion.hpp"

namespace QZControlCore {

class TemporaryDirectory;
class ApplicationCommands;
class CrashLogCommands;
class DebugServerCommands;
class FileCommands;
class LifecycleCommands;
class LocationCommands;
class LogCommands;
class PowerCommands;
class ScreenshotCommands;
class XCTraceRecordCommands;

enum class TargetState : std::uint64_t {
  creating = 0,
  shutdown = 1,
  booting = 2,
  booted = 3,
  shuttingDown = 4,
  DFU = 5,
  recovery = 6,
  restoreOS = 7,
  unknown = 99
};
inline constexpr std::array<TargetState, 9> allTargetStates{
    TargetState::creating, TargetState::shutdown,     TargetState::booting,
    TargetState::booted,   TargetState::shuttingDown, TargetState::DFU,
    TargetState::recovery, TargetState::restoreOS,    TargetState::unknown};
std::optional<TargetState> targetState(std::uint64_t rawValue);

/// The text twin of TargetState; rawValue is the text every message shows.
enum class TargetStateString { creating, shutdown, booting, booted, shuttingDown, DFU, recovery, restoreOS, unknown };
TargetStateString targetStateString(TargetState state);
std::string rawValue(TargetStateString state);
/// Exact, case-sensitive match of the texts.
std::optional<TargetStateString> targetStateString(const std::string& rawValue);
std::string stateText(TargetState state);

enum class TargetType : std::uint64_t { none = 0, simulator = 1, device = 2, localMac = 4 };
std::optional<TargetType> targetType(std::uint64_t rawValue);
std::string stringRepresentation(TargetType type);

struct TargetScreenInfo {
  std::uint64_t widthPixels;
  std::uint64_t heightPixels;
  float scale;
  /// "Screen Pixels %lu,%lu | Scale %fX".
  std::string description() const;
};

enum class TargetDetailKey { diagnostics, displays };

struct TargetDisplayDescription {
  std::string uniqueID;
  std::string name;
  bool isActive;
  bool isIntegrated;
  std::uint64_t widthPixels;
  std::uint64_t heightPixels;
  double scale;
};

template <class Payload>
struct TargetDetail {
  struct Unsupported {};
  std::variant<Payload, std::exception_ptr, Unsupported> value;
  static TargetDetail read(Payload p) { return {std::move(p)}; }
  static TargetDetail failed(std::exception_ptr e) { return {std::move(e)}; }
  static TargetDetail unsupported() { return {Unsupported{}}; }
  bool isUnsupported() const { return std::holds_alternative<Unsupported>(value); }
};

struct TargetDetails {
  std::optional<TargetDetail<std::map<std::string, std::any>>> diagnostics;
  std::optional<TargetDetail<std::vector<TargetDisplayDescription>>> displays;
  /// Every requested key unsupported, the others absent.
  static TargetDetails unsupported(const std::set<TargetDetailKey>& keys);
};

enum class TargetSettingsService { contacts, photos, camera, location, microphone, url, notification, health };
std::string rawValue(TargetSettingsService service);
std::optional<TargetSettingsService> targetSettingsService(const std::string& rawValue);

class TargetInfo {
 public:
  virtual ~TargetInfo() = default;
  virtual std::string uniqueIdentifier() const = 0;
  virtual std::string udid() const = 0;
  virtual std::string name() const = 0;
  virtual DeviceType deviceType() const = 0;
  virtual std::vector<Architecture> architectures() const = 0;
  virtual OSVersion osVersion() const = 0;
  virtual std::map<std::string, std::any> extendedInformation() const = 0;
  virtual TargetType targetType() const = 0;
  virtual TargetState state() const = 0;

  /// Type, OS version, family, model, state, then udid; not overridable.
  ComparisonResult compare(const TargetInfo& other) const;
  /// "udid | name | state | model | OS 'name' ".
  std::string targetDescription() const;
};

/// A target with its command objects (one per family, typically kept in a
/// TargetCommandCache), directories, queues and policies.
class Target : public TargetInfo {
 public:
  virtual std::shared_ptr<ApplicationCommands> application() = 0;
  virtual std::shared_ptr<CrashLogCommands> crashLog() = 0;
  virtual std::shared_ptr<DebugServerCommands> debugServer() = 0;
  virtual std::shared_ptr<FileCommands> file() = 0;
  virtual std::shared_ptr<LifecycleCommands> lifecycle() = 0;
  virtual std::shared_ptr<LocationCommands> location() = 0;
  virtual std::shared_ptr<LogCommands> log() = 0;
  virtual std::shared_ptr<PowerCommands> power() = 0;
  virtual std::shared_ptr<ScreenshotCommands> screenshot() = 0;
  virtual std::shared_ptr<XCTraceRecordCommands> xctraceRecord() = 0;
  virtual void erase() = 0;
  virtual TargetDetails details(const std::set<TargetDetailKey>& keys) { return TargetDetails::unsupported(keys); }
  virtual LoggerPtr logger() const = 0;
  virtual std::optional<std::string> customDeviceSetPath() const = 0;
  virtual const TemporaryDirectory& temporaryDirectory() const = 0;
  virtual std::string auxillaryDirectory() const = 0;
  virtual std::string runtimeRootDirectory() const = 0;
  virtual std::string platformRootDirectory() const = 0;
  virtual std::optional<TargetScreenInfo> screenInfo() const = 0;
  virtual QueuePtr workQueue() const = 0;
  virtual QueuePtr asyncQueue() const = 0;
  virtual bool requiresBundlesToBeSigned() const = 0;
  virtual std::map<std::string, std::string> replacementMapping() const = 0;
  virtual std::map<std::string, std::string> environmentAdditions() const = 0;
};

namespace TargetConfiguration {
/// Union of the architectures each base architecture can run.
std::set<Architecture> baseArchsToCompatibleArch(const std::vector<Architecture>& bases);
}  // namespace TargetConfiguration

/// One command object per type, built on first use under a lock; a failed
/// build stores nothing and is retried by the next resolution.
class TargetCommandCache {
 public:
  template <class T>
  std::shared_ptr<T> resolve(const std::function<std::shared_ptr<T>()>& build) {
    std::lock_guard lock(lock_);
    auto found = slots_.find(std::type_index(typeid(T)));
    if (found != slots_.end()) {
      if (auto stored = std::any_cast<std::shared_ptr<T>>(&found->second)) return *stored;
    }
    auto built = build();
    slots_[std::type_index(typeid(T))] = built;
    return built;
  }
  template <class T>
  void registerValue(std::shared_ptr<T> value) {
    std::lock_guard lock(lock_);
    slots_[std::type_index(typeid(T))] = std::move(value);
  }

 private:
  std::mutex lock_;
  std::map<std::type_index, std::any> slots_;
};

/// Polls the target's state on its work queue every 0.1 seconds.
void TargetResolveState(const Target& target, TargetState state, std::optional<PollDeadline> deadline,
                        std::stop_token cancel = {});
void TargetResolveLeavesState(const Target& target, TargetState state, std::optional<PollDeadline> deadline,
                              std::stop_token cancel = {});

class TargetSet;
class TargetSetDelegate {
 public:
  virtual ~TargetSetDelegate() = default;
  virtual void targetAdded(const TargetInfo& target, TargetSet& set) = 0;
  virtual void targetRemoved(const TargetInfo& target, TargetSet& set) = 0;
  virtual void targetUpdated(const TargetInfo& target, TargetSet& set) = 0;
};

class TargetSet {
 public:
  virtual ~TargetSet() = default;
  /// Held weakly.
  virtual std::weak_ptr<TargetSetDelegate> delegate() const = 0;
  virtual void setDelegate(std::weak_ptr<TargetSetDelegate> delegate) = 0;
  virtual std::vector<std::shared_ptr<TargetInfo>> allTargetInfos() const = 0;
  virtual std::shared_ptr<TargetInfo> target(const std::string& udid) const = 0;
};

}  // namespace QZControlCore
