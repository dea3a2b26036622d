// Privacy in a simulator: service grants through CoreSimulator, the guest
// and the location client list; deep-link approvals in the scheme-approval
// list.
#include <gtest/gtest.h>

#include "BootedSimulator.hpp"
#include "HostilePropertyList.hpp"
#include "QZControlCore/artefacts/PropertyList.hpp"
#include "QZSimulatorServices/SimulatorPrivacyCommands.hpp"
#include "platform/PrivacyStore.hpp"
#include "platform/World.hpp"

namespace QZSimulatorControl {
namespace {

using QZControlCore::errorOf;
using testing::bootedSimulator;
using Service = QZControlCore::TargetSettingsService;

TEST(PrivacyGrants, ACameraGrantLandsInThePrivacyStoreAndIsRevoked) {
  auto simulator = bootedSimulator();
  auto data = *simulator->dataDirectory();
  SimulatorPrivacyCommands privacy(simulator);
  privacy.grantAccess({"com.zembra.Counter", "com.zembra.Other"}, {Service::camera, Service::photos});
  for (const char* app : {"com.zembra.Counter", "com.zembra.Other"}) {
    EXPECT_EQ(simplat::PrivacyStore::authValue(data, "kTCCServiceCamera", app), simplat::PrivacyStore::allowed);
    EXPECT_EQ(simplat::PrivacyStore::authValue(data, "kTCCServicePhotos", app), simplat::PrivacyStore::allowed);
  }
  privacy.revokeAccess({"com.zembra.Counter"}, {Service::camera});
  EXPECT_EQ(simplat::PrivacyStore::authValue(data, "kTCCServiceCamera", "com.zembra.Counter"), std::nullopt);
  EXPECT_EQ(simplat::PrivacyStore::authValue(data, "kTCCServicePhotos", "com.zembra.Counter"),
            simplat::PrivacyStore::allowed);

  // Camera is granted before url is found to have no mechanism.
  EXPECT_EQ(errorOf([&] {
              privacy.grantAccess({"com.zembra.Late"}, {Service::camera, Service::url});
            }),
            "Cannot approve [url] since there is no handling of it");
  EXPECT_EQ(simplat::PrivacyStore::authValue(data, "kTCCServiceCamera", "com.zembra.Late"),
            simplat::PrivacyStore::allowed);
}

TEST(PrivacyGrants, LocationGoesThroughCoreSimulatorElseTheClientList) {
  auto simulator = bootedSimulator();
  auto data = *simulator->dataDirectory();
  SimulatorPrivacyCommands privacy(simulator);
  privacy.grantAccess({"com.zembra.Maps"}, {Service::location});
  EXPECT_EQ(simplat::PrivacyStore::authValue(data, "__CoreLocationAlways", "com.zembra.Maps"),
            simplat::PrivacyStore::allowed);
  privacy.revokeAccess({"com.zembra.Maps"}, {Service::location});
  EXPECT_EQ(simplat::PrivacyStore::authValue(data, "__CoreLocationAlways", "com.zembra.Maps"), std::nullopt);

  auto world = simplat::World::current();
  auto faults = world.faults();
  faults.missingSelectors.insert("SimDevice -setPrivacyAccessForService:bundleID:granted:error:");
  world.writeFaults(faults);
  privacy.grantAccess({"com.zembra.Maps"}, {Service::location});
  world.writeFaults({});
  auto clients = QZControlCore::readPropertyListDictionary(data + "/Library/Caches/locationd/clients.plist");
  ASSERT_TRUE(clients);
  EXPECT_TRUE(clients->contains("com.zembra.Maps"));
  EXPECT_EQ(simplat::PrivacyStore::authValue(data, "__CoreLocationAlways", "com.zembra.Maps"), std::nullopt);
}

TEST(PrivacyGrants, RefusalsAndGuestFailuresNameWhatWasAsked) {
  auto simulator = bootedSimulator();
  SimulatorPrivacyCommands privacy(simulator);
  const std::vector<std::pair<std::function<void()>, std::string>> cases{
      {[&] { privacy.grantAccess({}, {}); }, "Cannot approve any services for [] since no services were provided"},
      {[&] {
         privacy.revokeAccess({"com.a", "com.b"}, {});
       },
       "Cannot revoke any services for [\"com.a\", \"com.b\"] since no services were provided"},
      {[&] {
         privacy.grantAccess({}, {Service::camera, Service::health});
       },
       "Cannot approve [camera, health] since no bundle ids were provided"},
      {[&] { privacy.revokeAccess({"com.a"}, {Service::url}); },
       "Cannot revoke [url] since there is no handling of it"},
      // The stand-in guest has no notification service.
      {[&] { privacy.grantAccess({"com.a"}, {Service::notification}); },
       "Venmoor notifications approve failed with exit code 1: unsupported"},
  };
  for (const auto& [call, text] : cases) EXPECT_EQ(errorOf(call), text);
}

TEST(PrivacyGrants, GuestInvocationsAreOnePerAppInTextOrder) {
  auto invocations = SimulatorPrivacyCommands::privacyInvocations(
      {"com.b", "com.a"}, {Service::photos, Service::contacts, Service::location}, true);
  using Invocation = SimulatorPrivacyCommands::PrivacyInvocation;
  EXPECT_EQ(invocations, (std::vector<Invocation>{{"approve", {"com.a", "contacts", "photos"}},
                                                  {"approve", {"com.b", "contacts", "photos"}}}));
  EXPECT_EQ(SimulatorPrivacyCommands::privacyInvocations({"com.a"}, {Service::microphone}, false),
            (std::vector<Invocation>{{"revoke", {"com.a", "microphone"}}}));
}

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

  // A list libplist would abort on is refused like any unreadable one.
  simplat::writeAtomically(path, SimulatorTests::hostilePropertyList());
  EXPECT_EQ(errorOf([&] { privacy.grantAccessToDeeplink({"com.a"}, "counter"); }),
            "Failed to read the file at " + path);
  simplat::writeAtomically(path, "not a plist");
  EXPECT_EQ(errorOf([&] { privacy.grantAccessToDeeplink({"com.a"}, "counter"); }),
            "Failed to read the file at " + path);
  EXPECT_EQ(QZControlCore::readFile(path), "not a plist");
}

}  // namespace
}  // namespace QZSimulatorControl
