// The guest's device services as the bridge (BridgeServices) and the
// command line (CommandLineServices) reach them. Every entry returns a
// status, 0 for success and 1 for failure. `output` is the bridge command's
// collector, null on the command line, where a service prints its own
// results. Each service group is implemented in its own file beside this
// header.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace VenmoorSupport {

class BridgeOutput;

/// Contacts: "clear" empties the default contact store.
std::int32_t contactsAction(const std::string& action, BridgeOutput* output);
/// Photo library: "clear" deletes every asset of the shared library.
std::int32_t photoLibraryAction(const std::string& action, BridgeOutput* output);

/// Health authorisation: "list", "clear", "approve", "revoke". May throw
/// (std::exception); the bridge reports "Health authorization failed: " and
/// the text, the command line status 1.
std::int32_t healthAction(const std::string& action, const std::optional<std::string>& bundleID,
                          const std::vector<std::string>& typeIDs, BridgeOutput* output);

/// Delivered notifications: "delivered", "clear-delivered". `directory` is
/// the store's root (none: the default); a timeout not above 0 means 30 s.
std::int32_t deliveredNotificationsAction(const std::optional<std::string>& action,
                                          const std::optional<std::string>& bundleID,
                                          const std::optional<std::string>& directory, double timeoutSeconds,
                                          BridgeOutput* output);

/// Notification settings: "list", "approve", "revoke". Nothing when there is
/// no live notification-settings client (the caller reports it).
std::optional<std::int32_t> notificationSettingsAction(const std::optional<std::string>& action,
                                                       const std::optional<std::string>& bundleID,
                                                       BridgeOutput* output);

/// DNS and proxy configuration: "list", "clear", "set" with its arguments
/// (DNS: the server addresses; proxy: host, port in decimal, "http"/"socks").
enum class NetworkConfigurationKind { dns, proxy };
std::int32_t networkConfigurationAction(NetworkConfigurationKind kind, const std::string& action,
                                        const std::vector<std::string>& arguments, BridgeOutput* output);

/// Dynamic store: "snapshot" or "restore" of the key named by the first
/// argument; `input` yields the snapshot to restore (called by "restore").
using DynamicStoreInput = std::function<std::vector<std::uint8_t>()>;
std::int32_t dynamicStoreAction(const std::string& action, const std::vector<std::string>& arguments,
                                const DynamicStoreInput& input, BridgeOutput* output);

/// Privacy grants (command line only).
std::int32_t privacyAction(const std::string& action, const std::vector<std::string>& arguments);
/// Device orientation (command line only).
std::int32_t orientationAction(const std::string& action, const std::vector<std::string>& arguments);

/// Lock screen. The current locked flag, or the text of the "unreadable"
/// error when it cannot be read.
std::expected<bool, std::string> lockScreenState();
/// Locks (true) or unlocks (false); the locked flag reached, or the error's
/// text.
std::expected<bool, std::string> changeLockScreen(bool toLocked);

}  // namespace VenmoorSupport
