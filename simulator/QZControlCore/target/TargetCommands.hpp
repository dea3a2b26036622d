// The command families a target offers that have no file of their own:
// applications, the debug server, lifecycle, location, logs and power. The
// crash-log, file, screenshot and trace-recording families live with their
// subjects (CrashLogStore.hpp, FileContainer.hpp, Screenshot.hpp,
// XCTraceRecord.hpp). Simulators implement them; every operation may throw.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "QZControlCore/artefacts/BundleDescriptor.hpp"
#include "QZControlCore/io/DataConsumer.hpp"
#include "QZControlCore/target/InstalledApplication.hpp"
#include "QZControlCore/target/Target.hpp"

namespace QZControlCore {

// The numbers are the raw values applicationLaunchMode accepts. Its upper bound is the literal 2,
// so a mode added here stays unreachable from a raw value until that check is raised too.
enum class ApplicationLaunchMode : std::uint64_t { failIfRunning = 0, foregroundIfRunning = 1, relaunchIfRunning = 2 };
std::optional<ApplicationLaunchMode> applicationLaunchMode(std::uint64_t rawValue);

/// Where an application's output goes: a consumer, or the null device.
struct ApplicationOutput {
  // The first alternative is the default, so an ApplicationOutput made with empty braces holds a
  // ConsumerPtr and isNullDevice() answers false. Discarding output has to be asked for with
  // nullDevice().
  std::variant<ConsumerPtr, std::monostate> value;
  static ApplicationOutput consumer(ConsumerPtr c) { return {std::move(c)}; }
  static ApplicationOutput nullDevice() { return {std::monostate{}}; }
  bool isNullDevice() const { return std::holds_alternative<std::monostate>(value); }
};

struct ApplicationLaunchConfiguration {
  std::string bundleID;
  std::optional<std::string> bundleName;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;
  // Neither this flag nor launchMode has an initialiser. A configuration created with empty braces
  // gets false and failIfRunning, while one declared without braces leaves both indeterminate.
  bool waitForDebugger;
  ApplicationOutput stdOut;
  ApplicationOutput stdErr;
  ApplicationLaunchMode launchMode;

  /// "App Launch <bundle id> (<name or (null)>)".
  std::string description() const;
};

class LaunchedApplication {
 public:
  virtual ~LaunchedApplication() = default;
  virtual std::string bundleID() const = 0;
  virtual std::int32_t processIdentifier() const = 0;
  // Takes no timeout, so a caller cannot bound the wait through this interface.
  virtual void waitForTermination() = 0;
  virtual void terminate() = 0;
};

// Kept apart from ApplicationCommands so that code which only launches can depend on this one
// operation.
class ApplicationLaunching {
 public:
  virtual ~ApplicationLaunching() = default;
  virtual std::shared_ptr<LaunchedApplication> launch(const ApplicationLaunchConfiguration& configuration) = 0;
};

// Target.hpp only forward-declares this family, because this header includes Target.hpp; code that
// calls these methods must include this header itself.
class ApplicationCommands : public ApplicationLaunching {
 public:
  virtual InstalledApplication install(const std::string& path) = 0;
  virtual void uninstall(const std::string& bundleID) = 0;
  virtual void kill(const std::string& bundleID) = 0;
  virtual std::vector<InstalledApplication> installed() = 0;
  virtual InstalledApplication installed(const std::string& bundleID) = 0;
  // Being a map, the result can hold only one process identifier for each key.
  virtual std::map<std::string, std::int32_t> running() = 0;
  virtual std::int32_t processID(const std::string& bundleID) = 0;
};

class DebugServer {
 public:
  virtual ~DebugServer() = default;
  virtual std::vector<std::string> lldbBootstrapCommands() const = 0;
  virtual void cancel() = 0;
};

class DebugServerCommands {
 public:
  virtual ~DebugServerCommands() = default;
  virtual std::shared_ptr<DebugServer> launch(const BundleDescriptor& hostApplication, std::uint16_t port) = 0;
};

// Unlike TargetResolveState, these waits take neither a deadline nor a stop token, so any limit
// has to come from the implementation.
class LifecycleCommands {
 public:
  virtual ~LifecycleCommands() = default;
  virtual void resolveState(TargetState state) = 0;
  virtual void resolveLeavesState(TargetState state) = 0;
};

class LocationCommands {
 public:
  virtual ~LocationCommands() = default;
  // Longitude comes first. Both parameters are doubles, so swapped arguments compile without
  // complaint: 48.86 north, 2.35 east is set(2.35, 48.86).
  virtual void set(double longitude, double latitude) = 0;
};

class LogOperation {
 public:
  virtual ~LogOperation() = default;
  virtual ConsumerPtr consumer() const = 0;
  virtual void waitUntilCompleted() = 0;
};

class LogCommands {
 public:
  virtual ~LogCommands() = default;
  virtual std::shared_ptr<LogOperation> tail(const std::vector<std::string>& arguments, ConsumerPtr consumer) = 0;
};

class PowerCommands {
 public:
  virtual ~PowerCommands() = default;
  virtual void shutdown() = 0;
  virtual void reboot() = 0;
};

}  // namespace QZControlCore
