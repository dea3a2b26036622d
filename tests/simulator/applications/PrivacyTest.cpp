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

// Drives privacy commands against a booted simulator and checks what they leave in its data
// directory: authorisation values in the privacy store, locationd's client list and the
// scheme-approval property list. Most tests boot a device, issue grants or revocations through
// SimulatorPrivacyCommands, then read the store or file directly instead of trusting the command's
// return. Refusals are compared as exact text through errorOf. The deep-link test takes one file
// through successive states, so its steps depend on their order.
TEST(PrivacyGrants, ACameraGrantLandsInThePrivacyStoreAndIsRevoked) {
  auto simulator = bootedSimulator();
  auto data = *simulator->dataDirectory();
  SimulatorPrivacyCommands privacy(simulator);
  // Two apps and two services make four separate grants, and the loop below looks up each pair, so
  // a command that stopped after the first app or service would be noticed.
  privacy.grantAccess({"com.zembra.Counter", "com.zembra.Other"}, {Service::camera, Service::photos});
  for (const char* app : {"com.zembra.Counter", "com.zembra.Other"}) {
    EXPECT_EQ(simplat::PrivacyStore::authValue(data, "kTCCServiceCamera", app), simplat::PrivacyStore::allowed);
    EXPECT_EQ(simplat::PrivacyStore::authValue(data, "kTCCServicePhotos", app), simplat::PrivacyStore::allowed);
  }
  // Only one of the four grants is taken back. The revoked entry must read as absent (nullopt),
  // while photos for the same app stays allowed, which shows that a revocation is limited to the
  // services it names.
  privacy.revokeAccess({"com.zembra.Counter"}, {Service::camera});
  EXPECT_EQ(simplat::PrivacyStore::authValue(data, "kTCCServiceCamera", "com.zembra.Counter"), std::nullopt);
  EXPECT_EQ(simplat::PrivacyStore::authValue(data, "kTCCServicePhotos", "com.zembra.Counter"),
            simplat::PrivacyStore::allowed);

  // Camera is granted before url is found to have no mechanism.
  EXPECT_EQ(errorOf([&] {
              // The message names only the service left without a mechanism. The camera grant is
              // not rolled back, so a caller that catches this error must expect part of its
              // request to have taken effect.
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
  // While CoreSimulator has its privacy selector, a location grant can be read back from the
  // privacy store under its own key, and the revocation removes it again.
  privacy.grantAccess({"com.zembra.Maps"}, {Service::location});
  EXPECT_EQ(simplat::PrivacyStore::authValue(data, "__CoreLocationAlways", "com.zembra.Maps"),
            simplat::PrivacyStore::allowed);
  privacy.revokeAccess({"com.zembra.Maps"}, {Service::location});
  EXPECT_EQ(simplat::PrivacyStore::authValue(data, "__CoreLocationAlways", "com.zembra.Maps"), std::nullopt);

  auto world = simplat::World::current();
  auto faults = world.faults();
  // Takes the selector away from the simulated CoreSimulator, which forces the next grant onto the
  // client list. The changed faults take effect only once they are written back to the world.
  faults.missingSelectors.insert("SimDevice -setPrivacyAccessForService:bundleID:granted:error:");
  world.writeFaults(faults);
  privacy.grantAccess({"com.zembra.Maps"}, {Service::location});
  // Puts an empty fault set in place straight after the grant, so that only that one call runs
  // without the selector.
  world.writeFaults({});
  auto clients = QZControlCore::readPropertyListDictionary(data + "/Library/Caches/locationd/clients.plist");
  ASSERT_TRUE(clients);
  EXPECT_TRUE(clients->contains("com.zembra.Maps"));
  // The fallback must not write the privacy store as well. This check relies on the earlier
  // revocation: without it, the value from the first grant would still be there.
  EXPECT_EQ(simplat::PrivacyStore::authValue(data, "__CoreLocationAlways", "com.zembra.Maps"), std::nullopt);
}

TEST(PrivacyGrants, RefusalsAndGuestFailuresNameWhatWasAsked) {
  auto simulator = bootedSimulator();
  SimulatorPrivacyCommands privacy(simulator);
  // The lambdas run later, in the loop, and hold privacy by reference, so it must outlive the
  // table. The first case leaves out both services and apps and expects the complaint about
  // services, which fixes the order of the two checks.
  const std::vector<std::pair<std::function<void()>, std::string>> cases{
      {[&] { privacy.grantAccess({}, {}); }, "Cannot approve any services for [] since no services were provided"},
      {[&] {
         privacy.revokeAccess({"com.a", "com.b"}, {});
       },
       "Cannot revoke any services for [\"com.a\", \"com.b\"] since no services were provided"},
      {[&] {
         // With services present, the empty app set is what gets refused. Services are listed
         // bare, whereas bundle ids in the case above are quoted.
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
  // The apps and services are passed out of order on purpose: com.b before com.a, photos before
  // contacts. The result is sorted both ways, one invocation per app, and location is left out
  // because it does not go through this guest command.
  auto invocations = SimulatorPrivacyCommands::privacyInvocations(
      {"com.b", "com.a"}, {Service::photos, Service::contacts, Service::location}, true);
  using Invocation = SimulatorPrivacyCommands::PrivacyInvocation;
  EXPECT_EQ(invocations, (std::vector<Invocation>{{"approve", {"com.a", "contacts", "photos"}},
                                                  {"approve", {"com.b", "contacts", "photos"}}}));
  // The last argument picks the verb: true gives "approve" above, false gives "revoke" here.
  EXPECT_EQ(SimulatorPrivacyCommands::privacyInvocations({"com.a"}, {Service::microphone}, false),
            (std::vector<Invocation>{{"revoke", {"com.a", "microphone"}}}));
}

TEST(DeeplinkApproval, OneBundlePerSchemeIsWrittenAndRevoked) {
  auto simulator = bootedSimulator();
  SimulatorPrivacyCommands privacy(simulator);
  auto path = *simulator->dataDirectory() + "/Library/Preferences/com.apple.launchservices.schemeapproval.plist";
  // Starts from no list at all, whatever the booted device already holds.
  std::filesystem::remove(path);
  privacy.revokeAccessToDeeplink({"com.a"}, "counter");
  EXPECT_FALSE(std::filesystem::exists(path)) << "revoking without a list writes nothing";

  // Two schemes are approved so that the later revocation of one can be checked against the
  // survival of the other.
  privacy.grantAccessToDeeplink({"com.a"}, "counter");
  privacy.grantAccessToDeeplink({"com.b"}, "other");
  auto approvals = QZControlCore::readPropertyListDictionary(path);
  ASSERT_TRUE(approvals);
  // The key is a fixed prefix, "-->" and the scheme, and its value is a single string. That leaves
  // room for one bundle id per scheme, hence the refusal of two below.
  EXPECT_EQ(*approvals->at("com.apple.CoreSimulator.CoreSimulatorBridge-->counter").string(), "com.a");

  EXPECT_EQ(errorOf([&] {
              privacy.grantAccessToDeeplink({"com.a", "com.b"}, "counter");
            }),
            "A scheme is approved for one bundleID, but 2 were provided to url approve");
  // Both arguments are empty and the scheme is the one reported, so it is checked before the
  // bundle ids.
  EXPECT_EQ(errorOf([&] { privacy.grantAccessToDeeplink({}, ""); }), "Empty scheme provided to url approve");
  EXPECT_EQ(errorOf([&] { privacy.revokeAccessToDeeplink({}, "counter"); }),
            "Empty bundleID set provided to url revoke");

  // The entry belongs to com.a, yet revoking for com.z removes it: the scheme alone selects the
  // entry, and the bundle id set only has to be non-empty.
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
  // The refused grant must leave the bytes as they were, since overwriting would lose whatever the
  // list held.
  EXPECT_EQ(QZControlCore::readFile(path), "not a plist");
  // Nor is a list that cannot be read at all (a link to itself) taken for
  // none: neither edit replaces it.
  std::filesystem::remove(path);
  // The target is the bare file name, resolved in the link's own directory, so the link points at
  // itself and opening it fails although something exists at the path.
  std::filesystem::create_symlink(std::filesystem::path(path).filename(), path);
  EXPECT_EQ(errorOf([&] { privacy.grantAccessToDeeplink({"com.a"}, "counter"); }),
            "Failed to read the file at " + path);
  EXPECT_EQ(errorOf([&] { privacy.revokeAccessToDeeplink({"com.a"}, "counter"); }),
            "Failed to read the file at " + path);
  // is_symlink looks at the link itself without following it, so it would turn false if either
  // edit had put a new file in its place.
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  std::filesystem::remove(path);
}

// A list the system wrote, with values libplist's constructors cannot make
// (a date past 2038, an integer above the signed range), is edited in place.
TEST(DeeplinkApproval, AnApprovalKeepsEveryEntryOfTheList) {
  auto simulator = bootedSimulator();
  SimulatorPrivacyCommands privacy(simulator);
  auto path = *simulator->dataDirectory() + "/Library/Preferences/com.apple.launchservices.schemeapproval.plist";
  // The list is written directly here, before any command runs, so its directory has to exist
  // first.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // {"LastChecked": 4001-01-01, "Serial": 2^63 as a 16-byte integer}
  static const unsigned char list[] = {
      'b',  'p',  'l',  'i',  's',  't',  '0',  '0',  0xD2, 1,    2,   3,   4,              // 8: dictionary
      0x5B, 'L',  'a',  's',  't',  'C',  'h',  'e',  'c',  'k',  'e', 'd',                 // 13
      0x56, 'S',  'e',  'r',  'i',  'a',  'l',                                              // 25
      0x33, 0x42, 0x2D, 0x63, 0xC3, 0x7F, 0x00, 0x00, 0x00,                                 // 32: the date
      0x14, 0,    0,    0,    0,    0,    0,    0,    0,    0x80, 0,   0,   0, 0, 0, 0, 0,  // 41: the integer
      8,    13,   25,   32,   41,                                                           // 58: offsets
      0,    0,    0,    0,    0,    0,    1,    1,    0,    0,    0,   0,   0, 0, 0, 5, 0,
      0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,   0,   0, 0, 58};
  // The length is passed explicitly because the data contains zero bytes, at which a string built
  // from the pointer alone would end.
  simplat::writeAtomically(path, std::string(reinterpret_cast<const char*>(list), sizeof list));
  privacy.grantAccessToDeeplink({"com.a"}, "counter");
  auto written = QZControlCore::readFile(path);
  // The list goes in as binary and is expected back as XML text, where the ">" of the key is
  // escaped. The integer 9223372036854775808 is one above the largest signed 64-bit value, so
  // passing it through a signed type would change the text.
  for (const char* kept :
       {"<key>LastChecked</key>\n\t<date>4001-01-01T00:00:00Z</date>",
        "<key>Serial</key>\n\t<integer>9223372036854775808</integer>",
        "<key>com.apple.CoreSimulator.CoreSimulatorBridge--&gt;counter</key>\n\t<string>com.a</string>"})
    EXPECT_NE(written.find(kept), std::string::npos) << written;
}

}  // namespace
}  // namespace QZSimulatorControl
