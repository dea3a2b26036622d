// Deep-link approvals in the scheme-approval list of a simulator.
#include <gtest/gtest.h>

#include "BootedSimulator.hpp"
#include "QZControlCore/artefacts/PropertyList.hpp"
#include "QZSimulatorServices/SimulatorPrivacyCommands.hpp"

namespace QZSimulatorControl {
namespace {

using QZControlCore::errorOf;
using testing::bootedSimulator;

TEST(DeeplinkApproval, OneBundlePerSchemeIsWrittenAndRevoked) {
  auto simulator = bootedSimulator();
  SimulatorPrivacyCommands privacy(simulator);
  auto path = *simulator->dataDirectory() + "/Library/Preferences/com.apple.launchservices.schemeapproval.plist";
  std::filesystem::remove(path);
  privacy.revokeAccessToDeeplink({"com.a"}, "counter");
  EXPECT_FALSE(std::filesystem::exists(path)) << "revoking without a list writes nothing";

  privacy.grantAccessToDeeplink({"com.a"}, "counter");
  privacy.grantAccessToDeeplink({"com.b"}, "other");
  auto approvals = QZControlCore::readPropertyListDictionary(path);
  ASSERT_TRUE(approvals);
  EXPECT_EQ(*approvals->at("com.apple.CoreSimulator.CoreSimulatorBridge-->counter").string(), "com.a");

  EXPECT_EQ(errorOf([&] {
              privacy.grantAccessToDeeplink({"com.a", "com.b"}, "counter");
            }),
            "A scheme is approved for one bundleID, but 2 were provided to url approve");
  EXPECT_EQ(errorOf([&] { privacy.grantAccessToDeeplink({}, ""); }), "Empty scheme provided to url approve");
  EXPECT_EQ(errorOf([&] { privacy.revokeAccessToDeeplink({}, "counter"); }),
            "Empty bundleID set provided to url revoke");

  privacy.revokeAccessToDeeplink({"com.z"}, "counter");
  approvals = QZControlCore::readPropertyListDictionary(path);
  EXPECT_FALSE(approvals->contains("com.apple.CoreSimulator.CoreSimulatorBridge-->counter"));
  EXPECT_TRUE(approvals->contains("com.apple.CoreSimulator.CoreSimulatorBridge-->other"));

  simplat::writeAtomically(path, "not a plist");
  EXPECT_EQ(errorOf([&] { privacy.grantAccessToDeeplink({"com.a"}, "counter"); }),
            "Failed to read the file at " + path);
  EXPECT_EQ(QZControlCore::readFile(path), "not a plist");
}

}  // namespace
}  // namespace QZSimulatorControl
