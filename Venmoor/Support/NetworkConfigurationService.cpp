// DNS and proxy settings of the simulated device: one engine
// (NetworkConfigurationService) runs "list", "set" and "clear" against the
// dynamic-store key of either service. DNS servers must be IP address
// literals; a proxy needs a port from 1 to 65535 and the kind "http" or
// "socks" (anything else is refused rather than written as HTTP).
#include <arpa/inet.h>

#include <cctype>
#include <climits>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>

#include "Venmoor/Runtime/QZSystemConfiguration.hpp"
#include "Venmoor/Support/BridgeOutput.hpp"
#include "Venmoor/Support/CommandLineText.hpp"
#include "Venmoor/Support/PropertyListValues.hpp"
#include "Venmoor/Support/Services.hpp"
#include "Venmoor/platform/SystemLog.hpp"

namespace VenmoorSupport {

namespace {

using simplat::PlistValue;
using VenmoorPlatform::systemLog;
using VenmoorRuntime::QZNetworkConfigurationStore;

// What distinguishes DNS from proxy settings is held here as data, so handle() needs no branch on
// the kind. The values are filled in by position in networkConfigurationAction, so the order of
// the fields matters.
struct NetworkConfigurationService {
  std::string name, logTag;
  std::unique_ptr<QZNetworkConfigurationStore> store;
  // "clear" writes this dictionary instead of removing the key: an empty one for DNS, and one with
  // only FTPPassive for the proxy.
  PlistValue::Dictionary clearedConfiguration;
  std::string clearingMessage, updatedMessage;
  // Checks the arguments of "set" and builds the dictionary from them; no value means that they
  // were refused, and the builder has logged the reason.
  std::function<std::optional<PlistValue::Dictionary>(const std::vector<std::string>&)> configurationToSet;

  std::int32_t handle(const std::string& action, const std::vector<std::string>& arguments, BridgeOutput* output);
};

std::int32_t fail(BridgeOutput* output, const std::string& text) {
  if (output) output->failure(text);
  return 1;
}

// "list" returns from its own branch without touching the write path. "set" and "clear" each
// choose a dictionary and then share the write, the notification and the closing log line.
std::int32_t NetworkConfigurationService::handle(const std::string& action, const std::vector<std::string>& arguments,
                                                 BridgeOutput* output) {
  if (!store) return fail(output, "The " + name + " private API is unavailable");
  if (action == "list") {
    // The outer optional is empty when the read failed, the inner one when there is no
    // configuration. The latter is no error: it is answered as an empty dictionary, or printed as
    // {}.
    auto read = store->readConfiguration();
    if (!read) return fail(output, "Could not read " + name + " configuration");
    const auto& configuration = *read;
    if (output) {
      auto json = toJSON(configuration.value_or(PlistValue(PlistValue::Dictionary{})));
      // A value without a JSON form is raised as an exception, so that it shares one handler with
      // whatever building or writing the answer throws. All of them become a failure text and
      // status 1.
      try {
        if (!json) throw std::runtime_error("the configuration holds a value JSON cannot represent");
        auto answer = QZSimulatorBridgeProtocol::BridgeNetworkConfiguration::make(*json);
        return output->write(BridgeAnswer{std::move(answer)}) ? 0 : 1;
      } catch (const std::exception& error) {
        return fail(output, std::string("Could not encode command output: ") + error.what());
      }
    }
    if (!configuration) {
      std::cout << "{}" << std::endl;
    } else if (auto json = toJSON(*configuration)) {
      std::cout << json->dump(2) << std::endl;
    }
    return 0;
  }
  // Must succeed before either change is attempted. It runs ahead of the look at the action, so
  // each action other than "list" passes through it.
  if (!store->prepareToWrite()) return fail(output, "Could not prepare " + name + " configuration for writing");
  PlistValue::Dictionary configuration;
  if (action == "set") {
    // Refused arguments return here, before writeConfiguration, so an invalid "set" does not write
    // a partial configuration.
    auto built = configurationToSet(arguments);
    if (!built) return fail(output, "Invalid " + name + " set arguments");
    configuration = std::move(*built);
  } else if (action == "clear") {
    systemLog(logTag + " " + clearingMessage);
    configuration = clearedConfiguration;
  } else {
    systemLog(logTag + " Unknown action: " + action + ". Use 'set', 'clear', or 'list'.");
    return fail(output, "Unknown " + name + " action");
  }
  // The notification is sent only after a successful write, so that listeners who read the
  // settings in response find the new ones.
  if (!store->writeConfiguration(configuration)) return fail(output, "Could not write " + name + " configuration");
  store->notifyChange();
  systemLog(logTag + " " + updatedMessage);
  return 0;
}

bool isAddressLiteral(const std::string& text) {
  unsigned char buffer[sizeof(struct in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// The separator goes before each word but the first, so one word comes back unchanged and an empty
// list gives an empty string.
std::string joined(const std::vector<std::string>& words, const std::string& separator) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) out += (i ? separator : "") + words[i];
  return out;
}

std::optional<PlistValue::Dictionary> dnsConfiguration(const std::vector<std::string>& servers) {
  if (servers.empty()) {
    systemLog("[DnsService] set requires at least one DNS server address");
    return std::nullopt;
  }
  for (const auto& server : servers) {
    if (!isAddressLiteral(server)) {
      systemLog("[DnsService] " + server + " is not an IPv4 or IPv6 address");
      return std::nullopt;
    }
  }
  systemLog("[DnsService] Setting DNS servers to " + joined(servers, ", "));
  return PlistValue::Dictionary{{"ServerAddresses", PlistValue::Array(servers.begin(), servers.end())}};
}

PlistValue::Array exceptionsList() { return {"*.local", "169.254/16"}; }

// One host and port serve both HTTP and HTTPS, so the pair is entered twice, each with its own
// enabling key.
PlistValue::Dictionary httpProxyConfiguration(const std::string& host, std::int32_t port) {
  return {{"HTTPEnable", 1},    {"HTTPProxy", host}, {"HTTPPort", port}, {"HTTPSEnable", 1},
          {"HTTPSProxy", host}, {"HTTPSPort", port}, {"FTPPassive", 1},  {"ExceptionsList", exceptionsList()}};
}

PlistValue::Dictionary socksProxyConfiguration(const std::string& host, std::int32_t port) {
  return {{"SOCKSEnable", 1},
          {"SOCKSProxy", host},
          {"SOCKSPort", port},
          {"FTPPassive", 1},
          {"ExceptionsList", exceptionsList()}};
}

std::optional<PlistValue::Dictionary> proxyConfiguration(const std::vector<std::string>& arguments) {
  if (arguments.size() < 2) {
    systemLog("[ProxyService] set requires <host> <port> [http|socks]");
    return std::nullopt;
  }
  const auto& host = arguments[0];
  auto port = leadingInteger(arguments[1]);
  std::string kind = arguments.size() > 2 ? arguments[2] : "http";
  // The limits are inclusive: 1 and 65535 are accepted, 0 and 65536 refused. The test also ensures
  // that the port fits the std::int32_t the two builders take.
  if (host.empty() || port < 1 || port > 65535) {
    systemLog("[ProxyService] set requires a host and a port from 1 to 65535");
    return std::nullopt;
  }
  if (kind != "http" && kind != "socks") {
    systemLog("[ProxyService] Unknown proxy kind " + kind + "; use http or socks");
    return std::nullopt;
  }
  systemLog("[ProxyService] Setting " + kind + " proxy to " + host + ":" + std::to_string(port));
  return kind == "socks" ? socksProxyConfiguration(host, port) : httpProxyConfiguration(host, port);
}

}  // namespace

std::int32_t networkConfigurationAction(NetworkConfigurationKind kind, const std::string& action,
                                        const std::vector<std::string>& arguments, BridgeOutput* output) {
  NetworkConfigurationService service;
  if (kind == NetworkConfigurationKind::dns) {
    // The store comes from the runtime and may be null; handle() tests for that before it uses it,
    // so no check is needed here.
    service = {"DNS",
               "[DnsService]",
               QZNetworkConfigurationStore::dnsStore(),
               {},
               "Clearing DNS configuration",
               "DNS configuration updated successfully",
               dnsConfiguration};
  } else {
    service = {"proxy",
               "[ProxyService]",
               QZNetworkConfigurationStore::proxyStore(),
               {{"FTPPassive", 1}},
               "Clearing proxy settings",
               "Proxy settings updated successfully",
               proxyConfiguration};
  }
  return service.handle(action, arguments, output);
}

}  // namespace VenmoorSupport
