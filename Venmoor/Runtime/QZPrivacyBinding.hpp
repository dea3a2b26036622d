// The guest's binding to the private TCC framework, opened by path once per
// process: grants (TCCAccessSetForBundleIdWithOptions) and resets
// (TCCAccessResetForBundleIdWithOptions) of an app's access to privacy
// services, over the device's privacy store.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace VenmoorRuntime {

struct QZPrivacyOutcome {
  enum : std::uint64_t { completedStatus = 0, unavailableStatus = 1, failedStatus = 2 };
  std::uint64_t status = completedStatus;
  std::optional<std::string> failureReason;

  static QZPrivacyOutcome completed() { return {}; }
  static QZPrivacyOutcome unavailable(std::string reason) { return {unavailableStatus, std::move(reason)}; }
  static QZPrivacyOutcome failed(std::string reason) { return {failedStatus, std::move(reason)}; }
};

struct QZPrivacyBinding {
  /// Whether the framework exports a symbol.
  using Resolver = std::function<bool(const std::string& symbol)>;

  static QZPrivacyOutcome updateBundleID(const std::string& bundleID, const std::vector<std::string>& services,
                                         bool approved);
  static QZPrivacyOutcome updateBundleID(const std::string& bundleID, const std::vector<std::string>& services,
                                         bool approved, const Resolver& resolver);
};

}  // namespace VenmoorRuntime
