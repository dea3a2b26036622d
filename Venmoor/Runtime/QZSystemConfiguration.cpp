/*
 * Builds clients of the dynamic store in two forms: one bound to the DNS or proxies key, the other
 * to a key the caller names. Each factory loads the library, then looks up the functions it
 * insists on, and returns null with a log line when a step fails. Functions not checked at opening
 * are looked up later, by the call that needs them. The configuration store finds its write and
 * notify functions in prepareToWrite, so that call has to come before writeConfiguration and
 * notifyChange.
 */
#include "Venmoor/Runtime/QZSystemConfiguration.hpp"

#include "Venmoor/platform/DynamicStore.hpp"
#include "Venmoor/platform/SystemLog.hpp"

namespace VenmoorRuntime {

namespace SC = VenmoorPlatform::SystemConfiguration;
using VenmoorPlatform::systemLog;

namespace {

/// A reason as a log line of its own.
std::string capitalised(std::string text) {
  // Only ASCII a to z is changed, by the fixed distance of 32 between the cases: 'd' (100) becomes
  // 'D' (68). The empty test comes first because front() on an empty string is undefined.
  if (!text.empty() && text.front() >= 'a' && text.front() <= 'z') text.front() = static_cast<char>(text.front() - 32);
  return text;
}

}  // namespace

std::optional<QZSystemConfigurationLibrary> QZSystemConfigurationLoad(std::string* error) {
  if (!SC::frameworkAvailable()) {
    if (error) *error = std::string("dlopen(") + SC::frameworkPath + ", 1): image not found";
    return std::nullopt;
  }
  return QZSystemConfigurationLibrary{SC::frameworkPath};
}

// The answer comes from the name alone; the library argument plays no part in it.
bool QZSystemConfigurationLookup(const QZSystemConfigurationLibrary&, const std::string& name) {
  return SC::functionAvailable(name);
}

std::unique_ptr<QZNetworkConfigurationStore> QZNetworkConfigurationStore::open(bool proxy) {
  auto store = std::unique_ptr<QZNetworkConfigurationStore>(new QZNetworkConfigurationStore());
  // Set before the load, since the failure lines below use it as their prefix.
  store->service_ = proxy ? "ProxyService" : "DnsService";
  std::string error;
  auto library = QZSystemConfigurationLoad(&error);
  if (!library) {
    systemLog("[" + store->service_ + "] Failed to load SystemConfiguration.framework: " + error);
    return nullptr;
  }
  store->library_ = *library;
  // The proxies function is demanded only for the proxy store, so a DNS store still opens without
  // it.
  if (!QZSystemConfigurationLookup(*library, "SCDynamicStoreCreate") ||
      (proxy && !QZSystemConfigurationLookup(*library, "SCDynamicStoreKeyCreateProxies"))) {
    systemLog("[" + store->service_ + "] Required SCDynamicStore symbols not found");
    return nullptr;
  }
  store->key_ = proxy ? "State:/Network/Global/Proxies" : "State:/Network/Global/DNS";
  return store;
}

std::optional<std::optional<PlistValue>> QZNetworkConfigurationStore::readConfiguration() const {
  if (!QZSystemConfigurationLookup(library_, "SCDynamicStoreCopyValue")) {
    systemLog("[" + service_ + "] SCDynamicStoreCopyValue not found");
    return std::nullopt;
  }
  int status = 0;
  // The status is not passed on, so a caller sees no value whatever the reason;
  // QZDynamicStoreClient::read does look at the status.
  return SC::copyValue(key_, status);
}

// Keeps both lookups as flags for the later calls. A missing notify function does not fail the
// preparation, it only silences notifyChange.
bool QZNetworkConfigurationStore::prepareToWrite() {
  setValue_ = QZSystemConfigurationLookup(library_, "SCDynamicStoreSetValue");
  notifyValue_ = QZSystemConfigurationLookup(library_, "SCDynamicStoreNotifyValue");
  if (!setValue_) systemLog("[" + service_ + "] SCDynamicStoreSetValue not found");
  return setValue_;
}

bool QZNetworkConfigurationStore::writeConfiguration(const PlistValue::Dictionary& configuration) const {
  std::string why;
  // The flag stays false until prepareToWrite has found the function, so without that call this
  // fails before the store is touched, and `why` is still empty.
  if (!setValue_ || !SC::setValue(key_, PlistValue(configuration), &why)) {
    systemLog("[" + service_ + "] SCDynamicStoreSetValue failed");
    if (!why.empty()) systemLog("[" + service_ + "] " + capitalised(why));
    return false;
  }
  return true;
}

void QZNetworkConfigurationStore::notifyChange() const {
  if (notifyValue_) SC::notifyValue(key_);
}

std::unique_ptr<QZDynamicStoreClient> QZDynamicStoreClient::openKey(const std::string& key) {
  auto client = std::unique_ptr<QZDynamicStoreClient>(new QZDynamicStoreClient());
  client->key_ = key;
  std::string error;
  auto library = QZSystemConfigurationLoad(&error);
  if (!library) {
    systemLog("[DynamicStoreService] Failed to load SystemConfiguration.framework: " + error);
    return nullptr;
  }
  client->library_ = *library;
  if (!QZSystemConfigurationLookup(*library, "SCDynamicStoreCreate")) {
    systemLog("[DynamicStoreService] SCDynamicStoreCreate not found");
    return nullptr;
  }
  if (!QZSystemConfigurationLookup(*library, "SCDynamicStoreCopyValue") ||
      !QZSystemConfigurationLookup(*library, "SCError")) {
    systemLog("[DynamicStoreService] Required SCDynamicStore symbols not found");
    return nullptr;
  }
  return client;
}

std::optional<std::optional<PlistValue>> QZDynamicStoreClient::read() const {
  int status = 0;
  auto value = SC::copyValue(key_, status);
  // An empty value counts as an answer only when the status says the key does not exist; any other
  // status gives the outer nothing, meaning the read itself failed.
  if (value || status == SC::noKeyStatus) return value;
  return std::nullopt;
}

bool QZDynamicStoreClient::writeValue(const PlistValue& value) const {
  if (!QZSystemConfigurationLookup(library_, "SCDynamicStoreSetValue")) {
    systemLog("[DynamicStoreService] SCDynamicStoreSetValue not found");
    return false;
  }
  std::string why;
  if (!SC::setValue(key_, value, &why)) {
    systemLog("[DynamicStoreService] SCDynamicStoreSetValue failed");
    if (!why.empty()) systemLog("[DynamicStoreService] " + capitalised(why));
    return false;
  }
  return true;
}

bool QZDynamicStoreClient::removeValue() const {
  if (!QZSystemConfigurationLookup(library_, "SCDynamicStoreRemoveValue")) {
    systemLog("[DynamicStoreService] SCDynamicStoreRemoveValue not found");
    return false;
  }
  std::string why;
  if (!SC::removeValue(key_, &why)) {
    systemLog("[DynamicStoreService] SCDynamicStoreRemoveValue failed");
    if (!why.empty()) systemLog("[DynamicStoreService] " + capitalised(why));
    return false;
  }
  return true;
}

void QZDynamicStoreClient::notifyChange() const {
  // A missing notify function is passed over without a log line, as the write before it has
  // already been reported on its own.
  if (QZSystemConfigurationLookup(library_, "SCDynamicStoreNotifyValue")) SC::notifyValue(key_);
}

}  // namespace VenmoorRuntime
