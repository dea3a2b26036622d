// Snapshots of one dynamic-store key and their restoration: a snapshot is
// the binary property list {"present": bool, "value": any} ("value" only
// when present). Keys are configd keys (any name with a colon) or the
// aliases "dns" and "proxy".
#include <unistd.h>

#include <cerrno>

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

// The aliases become the two global "State:" keys, and a name with a colon passes through
// unchanged, so "Setup:/Network" is used exactly as given. A plain word such as "wifi" yields no
// key, and dynamicStoreAction refuses it before a client is opened.
std::optional<std::string> keyForName(const std::string& name) {
  if (name == "dns") return "State:/Network/Global/DNS";
  if (name == "proxy") return "State:/Network/Global/Proxies";
  if (name.find(':') != std::string::npos) return name;
  return std::nullopt;
}

// The snapshot to restore: a value (present) or nothing inside (absent);
// no outer value when the bytes are no snapshot.
std::optional<std::optional<PlistValue>> requestedSnapshot(const std::vector<std::uint8_t>& bytes) {
  auto read = simplat::BinaryPropertyList::read(bytes);
  if (!read.value) {
    systemLog("[DynamicStoreService] Cannot read the snapshot to restore: " + read.error);
    return std::nullopt;
  }
  const auto* top = read.value->dictionary();
  const PlistValue* present = nullptr;
  if (top) {
    if (auto found = top->find("present"); found != top->end()) present = &found->second;
  }
  // Three inputs end here: a top value that is no dictionary, a missing "present" and a "present"
  // without a numeric reading. Past this test `top` cannot be null, since `present` was found
  // through it, so the lookup of "value" needs no check of its own.
  if (!present || !present->number()) {
    systemLog("[DynamicStoreService] Cannot read the snapshot to restore: " + platformClassName(*read.value));
    return std::nullopt;
  }
  // The inner optional is empty here, which asks for the key's removal; a bare nullopt would mean
  // a refused snapshot. A "value" next to a false "present" is ignored.
  if (*present->number() == 0) return std::optional<PlistValue>{};
  auto value = top->find("value");
  if (value == top->end()) {
    systemLog("[DynamicStoreService] The snapshot to restore is present but carries no value");
    return std::nullopt;
  }
  return std::optional<PlistValue>{value->second};
}

// With an output the serialised snapshot stays there for the caller. Without one, a local
// BridgeOutput serves only as the serialiser, and its bytes go to standard output.
std::int32_t writeSnapshot(const std::optional<PlistValue>& value, BridgeOutput* output) {
  PlistValue::Dictionary snapshot{{"present", value.has_value()}};
  if (value) snapshot["value"] = *value;
  BridgeOutput local;
  BridgeOutput& target = output ? *output : local;
  // The node belongs to this function and is freed right after the write; the bytes used
  // afterwards come from `target`, not from the node.
  plist_t node = toLibplist(PlistValue(std::move(snapshot)));
  bool written = target.writePropertyList(node);
  plist_free(node);
  auto bytes = target.propertyList();
  if (written && bytes) {
    if (!output && !writeStandardOutput(bytes->data(), bytes->size())) return 1;
    return 0;
  }
  systemLog("[DynamicStoreService] Cannot serialise the snapshot: " + target.error().value_or(""));
  return 1;
}

// Returns 1 so that a caller can record the text and leave in one statement. Without an output the
// text is dropped, which is why details are logged separately before the call.
std::int32_t fail(BridgeOutput* output, const std::string& text) {
  if (output) output->failure(text);
  return 1;
}

}  // namespace

std::int32_t dynamicStoreAction(const std::string& action, const std::vector<std::string>& arguments,
                                const DynamicStoreInput& input, BridgeOutput* output) {
  if (action != "snapshot" && action != "restore") {
    systemLog("[DynamicStoreService] Unknown action: " + action + ". Use 'snapshot' or 'restore'.");
    return fail(output, "Unknown dynamic-store action");
  }
  if (arguments.empty() || arguments[0].empty()) {
    systemLog("[DynamicStoreService] " + action + " requires a configd key, or one of 'dns' and 'proxy'");
    return fail(output, "Dynamic-store requires a key or alias");
  }
  auto key = keyForName(arguments[0]);
  if (!key) {
    systemLog("[DynamicStoreService] " + arguments[0] + " is neither a configd key nor a known alias");
    return fail(output, "Unknown dynamic-store key or alias");
  }
  auto client = VenmoorRuntime::QZDynamicStoreClient::openKey(*key);
  if (!client) return fail(output, "The dynamic-store private API is unavailable");
  // Both actions need this read. An empty outer optional is a failed read; an empty inner one
  // means that the key has no value, which a snapshot records as "present" false.
  auto current = client->read();
  if (!current) {
    systemLog("[DynamicStoreService] Cannot read the dynamic store key");
    return fail(output, "Could not read the dynamic-store key");
  }
  if (action == "snapshot") return writeSnapshot(*current, output);

  // The input is fetched only for a restore, and only once the key has been opened and read, so a
  // snapshot never consumes it.
  auto wanted = requestedSnapshot(input());
  if (!wanted) return fail(output, "Invalid dynamic-store snapshot");
  // A wanted value is written whatever the key holds now. A wanted absence removes the key only if
  // it has a value; when both are absent nothing changes and the flow still goes on to the
  // notification.
  if (*wanted) {
    if (!client->writeValue(**wanted)) return fail(output, "Could not restore the dynamic-store value");
  } else if (*current && !client->removeValue()) {
    return fail(output, "Could not remove the dynamic-store value");
  }
  // The notification follows the change, so that a listener reading the key in response finds the
  // new state. The second read makes the answer show what the store holds, not an echo of the
  // request.
  client->notifyChange();
  auto restored = client->read();
  if (!restored) {
    systemLog("[DynamicStoreService] Cannot read back the restored value");
    return fail(output, "Could not read back the restored value");
  }
  return writeSnapshot(*restored, output);
}

}  // namespace VenmoorSupport
