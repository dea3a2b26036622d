// The guest's command line: the bridge modes ("rpc", "serve") first, then
// "<service> <action> [args…]" dispatched through CommandLineServiceHandling,
// whose live implementation, CommandLineServices, calls the services of
// Services.hpp and AccessibilityService.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace VenmoorSupport {

// Separates reading the command words from the services that act on them. BridgeCommandLine::run
// takes the full argument vector and, unless a bridge mode handles it, has dispatch call one
// method of the handler it was given. The methods receive what follows the service word and return
// an exit status, which reaches run's caller unchanged. CommandLineServices is the handler that
// calls the real services.
class CommandLineServiceHandling {
 public:
  virtual ~CommandLineServiceHandling() = default;
  virtual std::int32_t contacts(const std::string& action) = 0;
  // bundleID is the first word after the action, absent if there is none; typeIDs holds the words
  // after it.
  virtual std::int32_t health(const std::string& action, const std::optional<std::string>& bundleID,
                              const std::vector<std::string>& typeIDs) = 0;
  virtual std::int32_t deliveredNotifications(const std::string& action,
                                              const std::optional<std::string>& bundleID) = 0;
  // Receives the words after the action without any check by dispatch, so an implementation must
  // cope with an empty list.
  virtual std::int32_t dns(const std::string& action, const std::vector<std::string>& arguments) = 0;
  virtual std::int32_t dynamicStore(const std::string& action, const std::vector<std::string>& arguments) = 0;
  virtual std::int32_t photos(const std::string& action) = 0;
  virtual std::int32_t notifications(const std::string& action, const std::optional<std::string>& bundleID) = 0;
  virtual std::int32_t privacy(const std::string& action, const std::vector<std::string>& arguments) = 0;
  virtual std::int32_t proxy(const std::string& action, const std::vector<std::string>& arguments) = 0;
  virtual std::int32_t accessibility(const std::string& action, const std::vector<std::string>& arguments) = 0;
  virtual std::int32_t orientation(const std::string& action, const std::vector<std::string>& arguments) = 0;
  // dispatch gets here only for the action "start" with a non-empty libraryPath.
  virtual std::int32_t repl(const std::optional<std::string>& argument, const std::string& libraryPath,
                            const std::vector<std::string>& additionalLibraryPaths) = 0;
};

class CommandLineServices : public CommandLineServiceHandling {
 public:
  // Both values stay fixed for the object's lifetime, and only deliveredNotifications uses them.
  CommandLineServices(std::optional<std::string> deliveredNotificationsDirectory, double deliveredNotificationsTimeout)
      : deliveredNotificationsDirectory_(std::move(deliveredNotificationsDirectory)),
        deliveredNotificationsTimeout_(deliveredNotificationsTimeout) {}

  std::int32_t contacts(const std::string& action) override;
  // Returns 1 if the service throws a std::exception, so that does not reach dispatch.
  std::int32_t health(const std::string& action, const std::optional<std::string>& bundleID,
                      const std::vector<std::string>& typeIDs) override;
  std::int32_t deliveredNotifications(const std::string& action, const std::optional<std::string>& bundleID) override;
  std::int32_t dns(const std::string& action, const std::vector<std::string>& arguments) override;
  // Supplies a callback that reads standard input to its end when the service calls it.
  std::int32_t dynamicStore(const std::string& action, const std::vector<std::string>& arguments) override;
  std::int32_t photos(const std::string& action) override;
  // Returns 1 when the service gives no status.
  std::int32_t notifications(const std::string& action, const std::optional<std::string>& bundleID) override;
  std::int32_t privacy(const std::string& action, const std::vector<std::string>& arguments) override;
  std::int32_t proxy(const std::string& action, const std::vector<std::string>& arguments) override;
  std::int32_t accessibility(const std::string& action, const std::vector<std::string>& arguments) override;
  std::int32_t orientation(const std::string& action, const std::vector<std::string>& arguments) override;
  // Loads the shim first, then the additional libraries in order; the first failure ends with 1.
  // Otherwise the status is what the shim's entry point returns.
  std::int32_t repl(const std::optional<std::string>& argument, const std::string& libraryPath,
                    const std::vector<std::string>& additionalLibraryPaths) override;

 private:
  std::optional<std::string> deliveredNotificationsDirectory_;
  double deliveredNotificationsTimeout_;
};

namespace BridgeCommandLine {

/// The whole argument vector, program path first; returns the exit status.
std::int32_t run(const std::vector<std::string>& arguments, CommandLineServiceHandling& services);
// Does not try the bridge modes, and expects arguments to start after the action.
std::int32_t dispatch(const std::string& service, const std::string& action, const std::vector<std::string>& arguments,
                      CommandLineServiceHandling& services);

}  // namespace BridgeCommandLine

}  // namespace VenmoorSupport
