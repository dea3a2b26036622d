// The command line's dispatch: bridge modes first, then the service word.
#include "Venmoor/Support/CommandLine.hpp"

#include <array>
#include <string_view>

#include "Venmoor/Support/BridgeRPC.hpp"
#include "Venmoor/platform/SystemLog.hpp"

namespace VenmoorSupport {

namespace {

// Turns an argument vector into an exit status. run offers the whole vector to BridgeRPC first; if
// that declines, dispatch finds the service word in serviceTable, and the row's function fits the
// remaining arguments to the matching handler method. The handler's status goes back to the caller
// unchanged. This text is printed in the usage and unknown-service messages and is not built from
// the table, so a new row needs its word added here as well.
constexpr const char* serviceList =
    "contacts, dns, dynamic-store, photos, notifications, health, privacy, proxy, accessibility, orientation, repl";

// A missing argument becomes nullopt, while one that is present but empty stays an empty string.
std::optional<std::string> first(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return std::nullopt;
  return arguments.front();
}

// The guard matters because begin() + 1 is invalid on an empty vector. With first, {"a", "b", "c"}
// splits into "a" and {"b", "c"}.
std::vector<std::string> rest(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return {};
  return {arguments.begin() + 1, arguments.end()};
}

using Entry = std::int32_t (*)(const std::string& action, const std::vector<std::string>& arguments,
                               CommandLineServiceHandling& services);

// The entry is a plain function pointer, so lambdas in the table must not capture anything.
struct ServiceRow {
  std::string_view word;
  Entry entry;
};

std::int32_t repl(const std::string& action, const std::vector<std::string>& arguments,
                  CommandLineServiceHandling& services) {
  if (action != "start") {
    VenmoorPlatform::systemLog("Unknown repl action: " + action);
    return 1;
  }
  // The size test must come before arguments[1] is read, and it also keeps begin() + 2 below in
  // range; with exactly two arguments the list of additional libraries is empty.
  if (arguments.size() < 2 || arguments[1].empty()) {
    VenmoorPlatform::systemLog("repl start requires the shim's path as its second argument");
    return 1;
  }
  return services.repl(arguments[0], arguments[1], {arguments.begin() + 2, arguments.end()});
}

// The service words in the order the command line knows them.
constexpr std::array<ServiceRow, 11> serviceTable{{
    {"contacts", [](const std::string& a, const std::vector<std::string>&,
                    CommandLineServiceHandling& s) { return s.contacts(a); }},
    {"health", [](const std::string& a, const std::vector<std::string>& args,
                  CommandLineServiceHandling& s) { return s.health(a, first(args), rest(args)); }},
    {"dns", [](const std::string& a, const std::vector<std::string>& args,
               CommandLineServiceHandling& s) { return s.dns(a, args); }},
    {"dynamic-store", [](const std::string& a, const std::vector<std::string>& args,
                         CommandLineServiceHandling& s) { return s.dynamicStore(a, args); }},
    {"photos",
     [](const std::string& a, const std::vector<std::string>&, CommandLineServiceHandling& s) { return s.photos(a); }},
    {"notifications",
     [](const std::string& a, const std::vector<std::string>& args, CommandLineServiceHandling& s) {
       // These two actions have their own handler method; other action words, unknown ones
       // included, go to notifications.
       if (a == "delivered" || a == "clear-delivered") return s.deliveredNotifications(a, first(args));
       return s.notifications(a, first(args));
     }},
    {"privacy", [](const std::string& a, const std::vector<std::string>& args,
                   CommandLineServiceHandling& s) { return s.privacy(a, args); }},
    {"proxy", [](const std::string& a, const std::vector<std::string>& args,
                 CommandLineServiceHandling& s) { return s.proxy(a, args); }},
    {"accessibility", [](const std::string& a, const std::vector<std::string>& args,
                         CommandLineServiceHandling& s) { return s.accessibility(a, args); }},
    {"orientation", [](const std::string& a, const std::vector<std::string>& args,
                       CommandLineServiceHandling& s) { return s.orientation(a, args); }},
    {"repl", repl},
}};

}  // namespace

std::int32_t BridgeCommandLine::run(const std::vector<std::string>& arguments, CommandLineServiceHandling& services) {
  // Tests whether a status is present, not its value, so a bridge mode that ended with 0 also
  // stops here.
  if (auto status = BridgeRPC::run(arguments)) return *status;
  // Program, service and action must be there before begin() + 3 is valid. {"Venmoor", "dns",
  // "set", "x"} gives service "dns", action "set" and arguments {"x"}.
  if (arguments.size() >= 3)
    return dispatch(arguments[1], arguments[2], {arguments.begin() + 3, arguments.end()}, services);
  VenmoorPlatform::systemLog("Usage: " + (arguments.empty() ? std::string("Venmoor") : arguments[0]) +
                             " <service> <action> [args...]");
  VenmoorPlatform::systemLog(std::string("Services: ") + serviceList);
  VenmoorPlatform::systemLog(
      "Actions: clear, approve, revoke, check, set, list, delivered, clear-delivered, snapshot, restore");
  return 1;
}

std::int32_t BridgeCommandLine::dispatch(const std::string& service, const std::string& action,
                                         const std::vector<std::string>& arguments,
                                         CommandLineServiceHandling& services) {
  // Matches the exact word, case included, and the first matching row decides the status.
  for (const auto& row : serviceTable)
    if (row.word == service) return row.entry(action, arguments, services);
  VenmoorPlatform::systemLog("Unknown service: " + service);
  VenmoorPlatform::systemLog(std::string("Available services: ") + serviceList);
  return 1;
}

}  // namespace VenmoorSupport
