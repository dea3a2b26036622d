// Approval of URL schemes inside a simulator, so they open without the
// system's confirmation prompt: the scheme-approval property list in the
// data directory's Library/Preferences maps each scheme to one bundle id.
// Edits of one device are serialised within this process.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "QZSimulatorControl/shared/SimulatorErrors.hpp"

namespace QZSimulatorControl {

class Simulator;

class SimulatorPrivacyError : public SimulatorControlError {
 public:
  enum class Kind {
    emptyScheme,
    emptyBundleIDs,
    multipleBundleIDsForScheme,
    schemeApprovalPlistUnreadable,
    schemeApprovalDirectoryCreationFailed,
    noDataDirectoryForPlists,
    schemeApprovalPlistWriteFailed
  };
  static SimulatorPrivacyError emptyScheme(const std::string& operation);
  static SimulatorPrivacyError emptyBundleIDs(const std::string& operation);
  static SimulatorPrivacyError multipleBundleIDsForScheme(const std::string& operation, std::size_t count);
  static SimulatorPrivacyError schemeApprovalPlistUnreadable(const std::string& path);
  static SimulatorPrivacyError schemeApprovalDirectoryCreationFailed(const std::string& underlying);
  static SimulatorPrivacyError noDataDirectoryForPlists();
  static SimulatorPrivacyError schemeApprovalPlistWriteFailed();
  Kind kind() const { return kind_; }

 private:
  SimulatorPrivacyError(Kind kind, std::string text) : SimulatorControlError(std::move(text)), kind_(kind) {}
  Kind kind_;
};

class SimulatorPrivacyCommands {
 public:
  explicit SimulatorPrivacyCommands(std::shared_ptr<Simulator> simulator) : simulator_(std::move(simulator)) {}

  /// Approves the scheme for the one bundle id given; several are refused,
  /// since the list holds one bundle id per scheme.
  void grantAccessToDeeplink(const std::set<std::string>& bundleIDs, const std::string& scheme);
  /// Removes the scheme's approval, whichever bundle id holds it.
  void revokeAccessToDeeplink(const std::set<std::string>& bundleIDs, const std::string& scheme);

  static constexpr const char* schemeApprovalFile = "com.apple.launchservices.schemeapproval.plist";
  static constexpr const char* schemeKeyPrefix = "com.apple.CoreSimulator.CoreSimulatorBridge-->";

 private:
  std::shared_ptr<Simulator> simulator_;
};

}  // namespace QZSimulatorControl
