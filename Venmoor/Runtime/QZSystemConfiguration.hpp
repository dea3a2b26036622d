// The guest's clients of SystemConfiguration's dynamic store: the framework
// opened by path and its functions found by name (a missing one fails only
// the call that needs it), the network-configuration store bound to the DNS
// or the proxies key, and the dynamic-store client bound to any key.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/plist/BinaryPropertyList.hpp"

namespace VenmoorRuntime {

using simplat::PlistValue;

/// The opened framework; nothing (the loader's text in `error`) when it
/// cannot be opened.
struct QZSystemConfigurationLibrary {
  std::string path;
};
std::optional<QZSystemConfigurationLibrary> QZSystemConfigurationLoad(std::string* error = nullptr);
/// Whether the library exports the function or data symbol.
bool QZSystemConfigurationLookup(const QZSystemConfigurationLibrary& library, const std::string& name);

/// One connection bound to "State:/Network/Global/DNS" or to the proxies key.
class QZNetworkConfigurationStore {
 public:
  static std::unique_ptr<QZNetworkConfigurationStore> dnsStore() { return open(false); }
  static std::unique_ptr<QZNetworkConfigurationStore> proxyStore() { return open(true); }
  /// Nothing when the framework, its functions or the connection are
  /// missing (each logged).
  static std::unique_ptr<QZNetworkConfigurationStore> open(bool proxy);

  /// The key's value (absent when it holds none); nothing when the read
  /// function is missing.
  std::optional<std::optional<PlistValue>> readConfiguration() const;
  /// Finds the write and notify functions; false when the write one is missing.
  bool prepareToWrite();
  bool writeConfiguration(const PlistValue::Dictionary& configuration) const;
  void notifyChange() const;
  const std::string& key() const { return key_; }

 private:
  QZSystemConfigurationLibrary library_;
  std::string key_, service_;
  bool setValue_ = false, notifyValue_ = false;
};

/// One connection bound to any key.
class QZDynamicStoreClient {
 public:
  static std::unique_ptr<QZDynamicStoreClient> openKey(const std::string& key);

  /// The key's value or absent; nothing when the key cannot be read.
  std::optional<std::optional<PlistValue>> read() const;
  bool writeValue(const PlistValue& value) const;
  bool removeValue() const;
  void notifyChange() const;

 private:
  QZSystemConfigurationLibrary library_;
  std::string key_;
};

}  // namespace VenmoorRuntime
