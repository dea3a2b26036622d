// Privacy inside a simulator. Service grants and revocations go, service by
// service, to the mechanism the simulator offers: CoreSimulator's privacy
// call for location (else the location client list of SimulatorDefaults),
// the guest's "privacy" command line for contacts, photos, camera and
// microphone, and the guest's notification and health commands. URL schemes
// are approved so they open without the system's confirmation prompt: the
// scheme-approval property list in the data directory's Library/Preferences
// maps each scheme to one bundle id; its edits of one device are serialised
// within this process.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "QZControlCore/target/Target.hpp"
#include "QZSimulatorControl/shared/SimulatorErrors.hpp"

namespace QZSimulatorControl {

class Simulator;

class SimulatorPrivacyError : public SimulatorControlError {
 public:
  enum class Kind {
    noServicesToGrant,
    noBundleIDsToGrant,
    unhandledGrantServices,
    noServicesToRevoke,
    noBundleIDsToRevoke,
    unhandledRevokeServices,
    emptyScheme,
    emptyBundleIDs,
    multipleBundleIDsForScheme,
    schemeApprovalPlistUnreadable,
    schemeApprovalDirectoryCreationFailed,
    noDataDirectoryForPlists,
    schemeApprovalPlistWriteFailed
  };
  using Services = std::set<QZControlCore::TargetSettingsService>;
  static SimulatorPrivacyError noServicesToGrant(const std::set<std::string>& bundleIDs);
  static SimulatorPrivacyError noBundleIDsToGrant(const Services& services);
  static SimulatorPrivacyError unhandledGrantServices(const Services& services);
  static SimulatorPrivacyError noServicesToRevoke(const std::set<std::string>& bundleIDs);
  static SimulatorPrivacyError noBundleIDsToRevoke(const Services& services);
  static SimulatorPrivacyError unhandledRevokeServices(const Services& services);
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

  using Services = SimulatorPrivacyError::Services;
  /// One run of the guest's privacy command line.
  struct PrivacyInvocation {
    std::string action;                  ///< "approve" or "revoke"
    std::vector<std::string> arguments;  ///< the bundle id, then the guest's service names
    bool operator==(const PrivacyInvocation&) const = default;
  };

  /// Grants every service to every app; the services handled before a
  /// failure stay granted. "url" has no mechanism and is reported unhandled.
  void grantAccess(const std::set<std::string>& bundleIDs, const Services& services);
  /// Revokes in the same way.
  void revokeAccess(const std::set<std::string>& bundleIDs, const Services& services);
  /// One invocation per bundle id (in text order), each naming the guest
  /// services in text order; services the guest does not handle are skipped.
  static std::vector<PrivacyInvocation> privacyInvocations(const std::set<std::string>& bundleIDs,
                                                           const Services& services, bool approve);

  /// Approves the scheme for the one bundle id given; several are refused,
  /// since the list holds one bundle id per scheme.
  void grantAccessToDeeplink(const std::set<std::string>& bundleIDs, const std::string& scheme);
  /// Removes the scheme's approval, whichever bundle id holds it.
  void revokeAccessToDeeplink(const std::set<std::string>& bundleIDs, const std::string& scheme);

  static constexpr const char* schemeApprovalFile = "com.apple.launchservices.schemeapproval.plist";
  static constexpr const char* schemeKeyPrefix = "com.apple.CoreSimulator.CoreSimulatorBridge-->";

 private:
  void update(const std::set<std::string>& bundleIDs, const Services& services, bool approve);
  std::shared_ptr<Simulator> simulator_;
};

}  // namespace QZSimulatorControl
