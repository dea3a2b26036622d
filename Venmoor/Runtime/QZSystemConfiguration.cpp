#include "Venmoor/Runtime/QZSystemConfiguration.hpp"

#include "Venmoor/platform/DynamicStore.hpp"
#include "Venmoor/platform/SystemLog.hpp"

namespace VenmoorRuntime {

namespace SC = VenmoorPlatform::SystemConfiguration;
using VenmoorPlatform::systemLog;

std::optional<QZSystemConfigurationLibrary> QZSystemConfigurationLoad(std::string* error) {
  if (!SC::frameworkAvailable()) {
    if (error) *error = std::string("dlopen(") + SC::frameworkPath + ", 1): image not found";
    return std::nullopt;
  }
  return QZSystemConfigurationLibrary{SC::frameworkPath};
}

bool QZSystemConfigurationLookup(const QZSystemConfigurationLibrary&, const std::string& name) {
  return SC::functionAvailable(name);
}

std::unique_ptr<QZNetworkConfigurationStore> QZNetworkConfigurationStore::open(bool proxy) {
  auto store = std::unique_ptr<QZNetworkConfigurationStore>(new QZNetworkConfigurationStore());
  store->service_ = proxy ? "ProxyService" : "DnsService";
  std::string error;
  auto library = QZSystemConfigurationLoad(&error);
  if (!library) {
    systemLog("[" + store->service_ + "] Failed to load SystemConfiguration.framework: " + error);
    return nullptr;
  }
  store->library_ = *library;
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
  return SC::copyValue(key_, status);
}

bool QZNetworkConfigurationStore::prepareToWrite() {
  setValue_ = QZSystemConfigurationLookup(library_, "SCDynamicStoreSetValue");
  notifyValue_ = QZSystemConfigurationLookup(library_, "SCDynamicStoreNotifyValue");
  if (!setValue_) systemLog("[" + service_ + "] SCDynamicStoreSetValue not found");
  return setValue_;
}

bool QZNetworkConfigurationStore::writeConfiguration(const PlistValue::Dictionary& configuration) const {
  if (!setValue_ || !SC::setValue(key_, PlistValue(configuration))) {
    systemLog("[" + service_ + "] SCDynamicStoreSetValue failed");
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
  if (value || status == SC::noKeyStatus) return value;
  return std::nullopt;
}

bool QZDynamicStoreClient::writeValue(const PlistValue& value) const {
  if (!QZSystemConfigurationLookup(library_, "SCDynamicStoreSetValue")) {
    systemLog("[DynamicStoreService] SCDynamicStoreSetValue not found");
    return false;
  }
  if (!SC::setValue(key_, value)) {
    systemLog("[DynamicStoreService] SCDynamicStoreSetValue failed");
    return false;
  }
  return true;
}

bool QZDynamicStoreClient::removeValue() const {
  if (!QZSystemConfigurationLookup(library_, "SCDynamicStoreRemoveValue")) {
    systemLog("[DynamicStoreService] SCDynamicStoreRemoveValue not found");
    return false;
  }
  if (!SC::removeValue(key_)) {
    systemLog("[DynamicStoreService] SCDynamicStoreRemoveValue failed");
    return false;
  }
  return true;
}

void QZDynamicStoreClient::notifyChange() const {
  if (QZSystemConfigurationLookup(library_, "SCDynamicStoreNotifyValue")) SC::notifyValue(key_);
}

}  // namespace VenmoorRuntime
