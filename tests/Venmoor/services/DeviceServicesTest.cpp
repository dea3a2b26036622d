// The guest's device services end to end: the real Venmoor run inside a
// booted simulated device, driven through the host's bridge (one-shot
// requests) and the guest's command line, against the device's stores.
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QZControlCore/TestSupport.hpp"
#include "QZControlCore/artefacts/BundleDescriptor.hpp"
#include "QZSimulatorControl/GuestWorld.hpp"
#include "QZSimulatorControl/access/SimulatorServiceContext.hpp"
#include "QZSimulatorControl/lifecycle/SimulatorLifecycleCommands.hpp"
#include "QZSimulatorControl/set/SimulatorSet.hpp"
#include "QZSimulatorServices/SimulatorNotificationCommands.hpp"
#include "QZSimulatorServices/bridge/VenmoorError.hpp"
#include "QZSimulatorServices/bridge/VenmoorExecution.hpp"
#include "platform/DeviceOrientation.hpp"
#include "platform/Files.hpp"
#include "platform/NotifyBus.hpp"
#include "platform/PrivacyStore.hpp"
#include "platform/plist/BinaryPropertyList.hpp"

namespace QZSimulatorServices {
namespace {

namespace fs = std::filesystem;
using namespace QZSimulatorBridgeProtocol;
using QZSimulatorControl::Simulator;
namespace C = BridgeCommands;

// Registered during static initialisation, so the world is set up before the first test runs.
// GoogleTest takes ownership of the environment; it must not be deleted here.
const auto* world = ::testing::AddGlobalTestEnvironment(new QZSimulatorControl::GuestWorld("Venmoor"));

// The bundle identifier that many tests share. Tests whose records must not mix with others use an
// identifier of their own.
constexpr const char* app = "com.zembra.Counter";

class DeviceServices : public ::testing::Test {
 protected:
  // Creates and boots one device on the first call and hands the same one to each later call.
  // Whatever a test writes to the device is therefore still there for the next test, which is why
  // tests put stores and faults back. The bootstrap is static too, so the lambda can use it
  // without capturing it and it lives as long as the device.
  static std::shared_ptr<Simulator> simulator() {
    static QZSimulatorControl::SimulatorControlBootstrap bootstrap{QZSimulatorControl::SimulatorControlConfiguration(
        std::nullopt, std::make_shared<QZControlCore::RecordingLogger>())};
    static std::shared_ptr<Simulator> booted = [] {
      auto made =
          bootstrap.set()->createSimulator({QZSimulatorControl::SimulatorSelector::name("iPhone 15"), std::nullopt});
      made->lifecycleCommands()->boot(QZSimulatorControl::SimulatorBootConfiguration::defaultConfiguration());
      return made;
    }();
    return booted;
  }
  // The data directory must be present: the result is dereferenced without a check.
  static std::string home() { return *simulator()->dataDirectory(); }
  static std::string store(const std::string& file) { return home() + "/simplat/platform/" + file; }
  // Replaces the whole file and merges nothing. A knob from an earlier write is gone unless the
  // new value names it again, and writing an empty object clears them all.
  static void writeStore(const std::string& file, const nlohmann::json& value) {
    fs::create_directories(home() + "/simplat/platform");
    simplat::writeAtomically(store(file), value.dump());
  }
  // A file that does not exist reads as an empty object, while one that holds malformed JSON
  // throws out of the test.
  static nlohmann::json readStore(const std::string& file) {
    return nlohmann::json::parse(simplat::readFile(store(file)).value_or("{}"));
  }
  // The device's own directory is the parent of its data directory; the fault settings are reached
  // through it.
  static simplat::DeviceDirectory device() { return simplat::DeviceDirectory(fs::path(home()).parent_path().string()); }
  /// Takes frameworks (by path) and symbols away from the guest.
  static void missing(const std::set<std::string>& frameworks, const std::set<std::string>& symbols = {}) {
    // Reads the faults first so that others, such as missing classes or selectors, survive. Both
    // sets here are replaced, not added to: missing({}, {"X"}) followed by missing({"F"}) gives X
    // back and leaves just F missing.
    auto faults = device().faults();
    faults.guestMissingFrameworks = frameworks;
    faults.guestMissingSymbols = symbols;
    device().writeFaults(faults);
  }
  // Runs even when an ASSERT ends the test early. It gives back frameworks and symbols only; a
  // test that changes classes, selectors or store files has to undo that itself.
  void TearDown() override { missing({}); }

  static BridgeResult run(BridgeCommand command) { return venmoor(simulator(), command); }
  /// The guest's command line: exit status and standard output.
  static std::pair<int, std::string> line(const std::string& service, const std::string& action,
                                          const std::vector<std::string>& arguments) {
    // A failed command arrives as a VenmoorError, which is turned into status 1 with the error's
    // text in place of the output. Other exceptions are not caught and fail the test.
    try {
      return {0, runVenmoor(simulator(), service, action, arguments)};
    } catch (const VenmoorError& error) {
      return {1, error.description()};
    }
  }
};

TEST(DeliveredNotificationRecords, ParseTheGuestsLinesOrNameTheLineThatFails) {
  std::string first =
      R"({"bundleID":"a","identifier":"1","title":"t","subtitle":"","body":"b","threadIdentifier":"","date":5})";
  std::string second = R"({"bundleID":"a","identifier":"2","title":"","subtitle":"","body":"","threadIdentifier":"x"})";
  // The blank line between the records and the newline at the end must not count as records. The
  // second line has no date, which leaves the field empty instead of failing the parse.
  auto records = DeliveredNotification::records(first + "\n\n" + second + "\n");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].date, 5.0);
  EXPECT_EQ(records[1].date, std::nullopt);
  EXPECT_EQ(records[1].threadIdentifier, "x");
  EXPECT_TRUE(DeliveredNotification::records("").empty());
  EXPECT_TRUE(DeliveredNotification::records("\n\n").empty());

  // This line lacks both date and threadIdentifier. The second record above parsed without a date,
  // so it is the thread identifier that is required.
  std::string broken = R"({"bundleID":"a","identifier":"3","title":"","subtitle":"","body":""})";
  auto error = QZControlCore::errorOf([&] { DeliveredNotification::records(first + "\n" + broken + "\n"); });
  // Finding the text at position 0 makes this a prefix check. What follows the colon is the
  // decoder's own wording and is left open.
  EXPECT_EQ(error.rfind("Failed to decode delivered notification '" + broken + "': ", 0), 0u) << error;
}

// Follows one push through both routes: the guest's command line prints it, then the host's
// command object lists it. The shared identifier shows that both see the same record.
TEST_F(DeviceServices, APushedNotificationIsListedAsOneJSONLineAndGoneAfterClearDelivered) {
  SimulatorNotificationCommands notifications(simulator());
  notifications.sendPush(app,
                         R"({"aps":{"alert":{"title":"Build","subtitle":"main","body":"green"},"thread-id":"ci"}})");

  auto [status, printed] = line("notifications", "delivered", {app});
  ASSERT_EQ(status, 0) << printed;
  // Exactly one newline means one record on one line, so the whole output can be parsed as a
  // single JSON value.
  ASSERT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  auto record = nlohmann::json::parse(printed);
  EXPECT_EQ(record["bundleID"], app);
  EXPECT_EQ(record["title"], "Build");
  EXPECT_EQ(record["subtitle"], "main");
  EXPECT_EQ(record["body"], "green");
  EXPECT_EQ(record["threadIdentifier"], "ci");
  // Only the kind is checked, since the value depends on when the push was made.
  EXPECT_TRUE(record["date"].is_number());

  auto listed = notifications.deliveredNotifications(app);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].identifier, record["identifier"]);

  notifications.clearDeliveredNotifications(app);
  EXPECT_TRUE(notifications.deliveredNotifications(app).empty());
  // With nothing delivered the command still succeeds and prints nothing at all, not an empty
  // array or object.
  EXPECT_EQ(line("notifications", "delivered", {app}), (std::pair<int, std::string>{0, ""}));
}

/// Every guest log line since the test began that starts with the tag.
std::vector<std::string> notificationLogLines(const std::string& home, std::size_t skip) {
  std::vector<std::string> lines;
  // With an error code the iterator does not throw: if the log directory does not exist yet, the
  // loop has no entries and the result is empty.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(home + "/Library/Logs", error)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);)
      if (line.find("[DeliveredNotifications] ") != std::string::npos) lines.push_back(line);
  }
  // The skip counts tagged lines over all log files, not lines of one file. The minimum keeps the
  // start inside the vector when there are fewer lines than that.
  return std::vector<std::string>(lines.begin() + std::min(skip, lines.size()), lines.end());
}

// Takes the same listing and removal through the notification center and then through its
// failures. Each step sets one knob or fault, runs the command, and uses the log to tell which
// route answered, because the titles alone can be the same on both routes. The order matters: each
// write of the knob file replaces the knob of the step before.
TEST_F(DeviceServices, TheLiveCenterListsAndRemovesAndTheStoreStandsInWhenItCannot) {
  const std::string live = "com.zembra.Live";
  SimulatorNotificationCommands notifications(simulator());
  for (const char* title : {"one", "two", "three"})
    notifications.sendPush(live, std::string(R"({"aps":{"alert":{"title":")") + title + R"("}}})");
  auto delivered = [&] { return run({C::Notifications{C::Notifications::Delivered{live}}}); };
  // Keeps the order of the answers, so the comparisons below check order as well as content.
  auto titles = [](const BridgeResult& result) {
    std::vector<std::string> out;
    std::istringstream lines(result.jsonLines());
    for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line)["title"]);
    return out;
  };
  // Takes the log's length before the first command, so that lines logged by earlier tests on the
  // shared device are not counted.
  auto logged = notificationLogLines(home(), 0).size();
  // Returns the lines added since the last call and moves the mark past them. A line is handed out
  // once, so a step that needs two checks on the same lines must keep the result, as fellBack does
  // below.
  auto newLines = [&] {
    auto lines = notificationLogLines(home(), logged);
    logged += lines.size();
    return lines;
  };
  auto mentions = [](const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  };

  // Through the center: nothing falls back to the store.
  auto listed = delivered();
  ASSERT_EQ(listed.exitCode, 0) << listed.error.value_or("");
  EXPECT_EQ(titles(listed), (std::vector<std::string>{"one", "two", "three"}));
  // An empty log is the proof that the center answered, since each fallback below leaves a line.
  EXPECT_EQ(newLines(), std::vector<std::string>{});

  // One notification that raises while read: the others are reported, the listing fails.
  std::istringstream lines(listed.jsonLines());
  std::string secondLine;
  std::getline(lines, secondLine);
  // Read twice on purpose: the second read overwrites the first, which leaves the record titled
  // "two".
  std::getline(lines, secondLine);
  auto second = nlohmann::json::parse(secondLine)["identifier"];
  // The knob maps a notification's identifier to the reason its reading fails, so it needs the
  // identifier just listed.
  writeStore("usernotifications.json", {{"unreadable", {{second.get<std::string>(), "request is gone"}}}});
  auto partial = delivered();
  // The command fails and still answers: exit status 1 comes together with the two records that
  // could be read. A caller that looks at the answers alone would miss the loss.
  EXPECT_EQ(partial.exitCode, 1);
  EXPECT_EQ(partial.error, "Could not read delivered notification: request is gone");
  EXPECT_EQ(titles(partial), (std::vector<std::string>{"one", "three"}));
  EXPECT_TRUE(mentions(newLines(), "1 of 3 notifications for com.zembra.Live could not be reported"));

  // A center that raises: the store is read.
  writeStore("usernotifications.json",
             {{"raises", {{"getDeliveredNotificationsWithCompletionHandler:", "NSInternalInconsistencyException"}}}});
  auto fromStore = delivered();
  EXPECT_EQ(fromStore.exitCode, 0);
  EXPECT_EQ(titles(fromStore), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(mentions(newLines(),
                       "getDeliveredNotificationsWithCompletionHandler: raised for com.zembra.Live: "
                       "NSInternalInconsistencyException; reading the store"));

  // No center class at all: the store is read.
  writeStore("usernotifications.json", nlohmann::json::object());
  auto faults = device().faults();
  faults.guestMissingClasses = {"UNUserNotificationCenter"};
  device().writeFaults(faults);
  EXPECT_EQ(titles(delivered()), (std::vector<std::string>{"one", "two", "three"}));
  // Given back here because TearDown does not touch missing classes.
  faults.guestMissingClasses.clear();
  device().writeFaults(faults);
  // Both messages come from the same listing, so the new lines are taken once and searched twice.
  auto fellBack = newLines();
  EXPECT_TRUE(mentions(fellBack, "UNUserNotificationCenter class not found"));
  EXPECT_TRUE(mentions(fellBack, "No center for com.zembra.Live; reading the store"));

  // A refused removal clears the store instead.
  writeStore("usernotifications.json", {{"refuses", true}});
  // The refusal does not reach the caller: the status is 0 because the store was cleared instead,
  // and the log carries the difference.
  EXPECT_EQ(run({C::Notifications{C::Notifications::ClearDelivered{live}}}).exitCode, 0);
  EXPECT_TRUE(mentions(newLines(),
                       "usernotificationsd refused the removal for com.zembra.Live; clearing the store "
                       "instead, which withdraws nothing already on screen"));
  // The refusal is lifted before listing, so the empty answer shows what is left after the
  // removal.
  writeStore("usernotifications.json", nlohmann::json::object());
  EXPECT_TRUE(titles(delivered()).empty());

  // The daemon removes: nothing is logged.
  notifications.sendPush(live, R"({"aps":{"alert":{"title":"again"}}})");
  EXPECT_EQ(titles(delivered()), (std::vector<std::string>{"again"}));
  // Called for its effect: it moves the mark past whatever the push and the listing logged, so the
  // empty check below covers the removal alone.
  newLines();
  EXPECT_EQ(run({C::Notifications{C::Notifications::ClearDelivered{live}}}).exitCode, 0);
  EXPECT_EQ(newLines(), std::vector<std::string>{});
  EXPECT_TRUE(titles(delivered()).empty());
}

TEST_F(DeviceServices, PushesThatCannotBeDeliveredAreRefused) {
  SimulatorNotificationCommands notifications(simulator());
  struct Case {
    const char* payload;
    const char* error;
  };
  // The payload is refused at three stages: bytes that are not UTF-8, text that is not JSON, and
  // JSON that is not a dictionary. The match is by containment, so each text may stand inside a
  // longer message.
  for (const auto& c : {Case{"[1,2]", "Failed to deserialize notification json: not a dictionary"},
                        Case{"not json", "Failed to deserialize notification json"},
                        Case{"\xff", "Failed to encode notification json as UTF-8"}}) {
    auto error = QZControlCore::errorOf([&] { notifications.sendPush(app, c.payload); });
    EXPECT_NE(error.find(c.error), std::string::npos) << c.payload << ": " << error;
  }
  // This fault belongs to the host's world and not to the device, because the selector is looked
  // up on the host's SimDevice.
  auto faults = simplat::World::current().faults();
  faults.missingSelectors.insert("SimDevice -sendPushNotificationForBundleID:jsonPayload:error:");
  simplat::World::current().writeFaults(faults);
  auto error = QZControlCore::errorOf([&] { notifications.sendPush(app, R"({"aps":{"alert":"x"}})"); });
  // Resets the host's faults before the check. TearDown handles the device's faults and not these.
  simplat::World::current().writeFaults({});
  EXPECT_EQ(error, "SimDevice doesn't have sendPushNotificationForBundleID selector");
}

TEST_F(DeviceServices, ACorruptNotificationStoreIsAnErrorNotACrash) {
  auto root = home() + "/Library/UserNotifications";
  fs::create_directories(root + "/com.zembra.Broken");
  // An index that is no property list, then a store whose array contains itself.
  simplat::writeAtomically(root + "/Library.plist", "bplist00 but not really");
  // An index that cannot be parsed must not look like an app without notifications, which would be
  // an empty success.
  auto result = run({C::Notifications{C::Notifications::Delivered{"com.zembra.Broken"}}});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.error, "Could not locate the delivered notification store for com.zembra.Broken");

  // The bad index goes before the push, so that the store can be located again. The next failure
  // then comes from the records file, as its different message shows.
  fs::remove(root + "/Library.plist");
  SimulatorNotificationCommands(simulator()).sendPush("com.zembra.Broken", R"({"aps":{"alert":"x"}})");
  std::vector<std::uint8_t> cyclic{'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xA1, 0x00, 0x08};
  std::vector<std::uint8_t> trailer(32, 0);
  trailer[6] = 1, trailer[7] = 1, trailer[15] = 1, trailer[31] = 10;
  cyclic.insert(cyclic.end(), trailer.begin(), trailer.end());
  auto records = root + "/com.zembra.Broken/DeliveredNotifications.plist";
  // Overwrites the records the push has just made, while the index that leads to them stays
  // intact.
  simplat::writeAtomically(records, std::string(cyclic.begin(), cyclic.end()));
  result = run({C::Notifications{C::Notifications::Delivered{"com.zembra.Broken"}}});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.error, "Could not read a keyed archive from " + records);
}

/// Whether a guest log line holds the text.
bool guestLogged(const std::string& home, const std::string& text) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(home + "/Library/Logs", error)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// A store that cannot be read (a directory where its file belongs) is never
// taken for an empty one: a removal or a change through it fails, with the
// reason in the log, and what the store held is there once it reads again.
TEST_F(DeviceServices, RemovalsAndChangesThroughAnUnreadableStoreFailWithTheReason) {
  const std::string bundle = "com.zembra.Unreadable";
  SimulatorNotificationCommands(simulator()).sendPush(bundle, R"({"aps":{"alert":{"title":"kept"}}})");
  struct Case {
    // The store to put out of reach, the change to try through it, the error the caller sees and
    // the text the log must hold. An empty error means that the caller's text is not compared.
    std::string file;
    std::function<std::pair<int, std::string>()> change;
    std::string error;
    std::string logged;
  };
  // Copies the command into the returned function, because the parameter is gone by the time the
  // case runs.
  auto bridged = [](BridgeCommand command) {
    return [command] {
      auto result = run(command);
      return std::pair<int, std::string>{result.exitCode, result.error.value_or("")};
    };
  };
  auto index = home() + "/Library/UserNotifications/Library.plist";
  auto dynamic = store("dynamic-store.plist");
  const Case cases[] = {
      {index, bridged({C::Notifications{C::Notifications::ClearDelivered{bundle}}}),
       "Could not locate the delivered notification store for " + bundle,
       "usernotificationsd could not remove the delivered notifications of " + bundle + ": " + index +
           " cannot be read: "},
      {index, [&] { return line("notifications", "clear-delivered", {bundle}); }, "",
       "usernotificationsd could not remove"},
      {dynamic, bridged({C::DNS{C::DNS::Set{{"192.0.2.53"}}}}), "Could not write DNS configuration",
       "[DnsService] The dynamic store " + dynamic + " could not be read: "},
      {dynamic, bridged({C::Proxy{C::Proxy::Set{"proxy.example", 8080, C::Proxy::Kind::http}}}),
       "Could not write proxy configuration", "[ProxyService] The dynamic store " + dynamic + " could not be read: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + " / " + c.logged);
    fs::create_directories(fs::path(c.file).parent_path());
    // The store may not have been written yet, so its presence is remembered; moving a file that
    // is not there would throw.
    bool existed = fs::exists(c.file);
    if (existed) fs::rename(c.file, c.file + ".kept");
    // A directory under the file's own name exists but cannot be read as a file, which is
    // different from a store that is absent.
    fs::create_directories(c.file);
    auto [status, error] = c.change();
    // The real store is put back before the checks, so the next case and the final listing work on
    // the original contents.
    fs::remove_all(c.file);
    if (existed) fs::rename(c.file + ".kept", c.file);
    EXPECT_EQ(status, 1) << error;
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_TRUE(guestLogged(home(), c.logged)) << c.logged;
  }
  // The push at the start has been through two failed removals by now. Finding its title shows
  // that they left the record alone.
  auto listed = run({C::Notifications{C::Notifications::Delivered{bundle}}});
  EXPECT_NE(listed.jsonLines().find(R"("title":"kept")"), std::string::npos) << "nothing was removed";
}

// Relies on the device starting in portrait, which answers 1; the last lines restore that for the
// tests that follow.
TEST_F(DeviceServices, OrientationGetAnswersTheDevicesOrientation) {
  EXPECT_EQ(line("orientation", "get", {}), (std::pair<int, std::string>{0, "{\"orientation\":1}\n"}));
  simplat::writeDeviceOrientation(device(), "landscapeLeft");
  EXPECT_EQ(line("orientation", "get", {}), (std::pair<int, std::string>{0, "{\"orientation\":3}\n"}));
  // A number in the motion store is answered as it stands and takes the place of the orientation
  // set above, 5 instead of 3.
  writeStore("motion.json", {{"orientation", 5}});
  EXPECT_EQ(line("orientation", "get", {}), (std::pair<int, std::string>{0, "{\"orientation\":5}\n"}));
  // The write replaces the file, so the orientation 5 is gone as well. The read then fails instead
  // of answering a default.
  writeStore("motion.json", {{"propertyType", "d"}});
  EXPECT_EQ(line("orientation", "get", {}).first, 1);
  EXPECT_EQ(line("orientation", "get", {"now"}).first, 1);
  fs::remove(store("motion.json"));
  simplat::writeDeviceOrientation(device(), "portrait");
}

// Saves the DNS entry, clears it and restores it from the saved bytes. The snapshot is asked for
// by the alias "dns" and restored by the full key, so the test also shows that both name the same
// entry.
TEST_F(DeviceServices, DNSSetSnapshotClearRestoreListShowsBothServersAgain) {
  auto servers = std::vector<std::string>{"192.0.2.53", "2001:db8::53"};
  ASSERT_EQ(run({C::DNS{C::DNS::Set{servers}}}).exitCode, 0);
  auto snapshot = run({C::DynamicStore{C::DynamicStore::Snapshot{"dns"}}});
  ASSERT_EQ(snapshot.exitCode, 0) << snapshot.error.value_or("");
  ASSERT_EQ(snapshot.answers.size(), 1u);
  auto bytes = *snapshot.propertyList();

  ASSERT_EQ(run({C::DNS{C::DNS::Clear{}}}).exitCode, 0);
  auto cleared = run({C::DNS{C::DNS::List{}}});
  // After the clear the listing is an empty object, so the servers seen later can come only from
  // the restore.
  EXPECT_EQ(cleared.jsonLines(), "{}\n");

  auto restored = run({C::DynamicStore{C::DynamicStore::Restore{"State:/Network/Global/DNS", bytes}}});
  ASSERT_EQ(restored.exitCode, 0) << restored.error.value_or("");
  // The restore answers with a snapshot of its own, and equal bytes show that nothing was lost or
  // reordered on the way.
  EXPECT_EQ(*restored.propertyList(), bytes);
  auto listed = run({C::DNS{C::DNS::List{}}});
  EXPECT_EQ(listed.jsonLines(), R"({"ServerAddresses":["192.0.2.53","2001:db8::53"]})"
                                "\n");

  auto [status, printed] = line("dns", "list", {});
  // Compared as parsed JSON, so the spacing and key order of the command line's output do not
  // matter.
  EXPECT_EQ(nlohmann::json::parse(printed), nlohmann::json({{"ServerAddresses", servers}}));
}

TEST_F(DeviceServices, NetworkSettingsRefuseWhatTheyCannotWrite) {
  struct Case {
    BridgeCommand command;
    const char* error;
  };
  // One case for each rule: at least one server, each server a numeric address (one host name
  // spoils the list), a port within 1 to 65535 (0 and 70000 fall on either side), an alias in
  // lower case, and snapshot bytes that parse.
  for (const auto& c :
       {Case{{C::DNS{C::DNS::Set{{}}}}, "Invalid DNS set arguments"},
        Case{{C::DNS{C::DNS::Set{{"192.0.2.1", "dns.example"}}}}, "Invalid DNS set arguments"},
        Case{{C::Proxy{C::Proxy::Set{"proxy.example", 0, C::Proxy::Kind::http}}}, "Invalid proxy set arguments"},
        Case{{C::Proxy{C::Proxy::Set{"proxy.example", 70000, C::Proxy::Kind::socks}}}, "Invalid proxy set arguments"},
        Case{{C::DynamicStore{C::DynamicStore::Snapshot{"DNS"}}}, "Unknown dynamic-store key or alias"},
        Case{{C::DynamicStore{C::DynamicStore::Restore{"dns", {'x'}}}}, "Invalid dynamic-store snapshot"}}) {
    auto result = run(c.command);
    EXPECT_EQ(result.exitCode, 1) << c.error;
    EXPECT_EQ(result.error, c.error);
  }
  // The proxy kind is matched by case: "HTTP" is refused where "socks" is taken. The refused call
  // is made first, and the listing below shows the SOCKS settings alone.
  EXPECT_EQ(line("proxy", "set", {"proxy.example", "8080", "HTTP"}).first, 1);
  EXPECT_EQ(line("proxy", "set", {"proxy.example", "8080", "socks"}).first, 0);
  auto listed = run({C::Proxy{C::Proxy::List{}}});
  EXPECT_EQ(listed.jsonLines(),
            R"({"ExceptionsList":["*.local","169.254/16"],"FTPPassive":1,"SOCKSEnable":1,"SOCKSPort":8080,)"
            R"("SOCKSProxy":"proxy.example"})"
            "\n");

  missing({}, {"SCDynamicStoreSetValue"});
  EXPECT_EQ(run({C::DNS{C::DNS::Clear{}}}).error, "Could not prepare DNS configuration for writing");
  // The symbol set is left at its default, which gives the symbol back. From here the whole
  // framework is what is missing, and the error changes from the write to the API.
  missing({"/System/Library/Frameworks/SystemConfiguration.framework/SystemConfiguration"});
  EXPECT_EQ(run({C::DNS{C::DNS::List{}}}).error, "The DNS private API is unavailable");
}

TEST_F(DeviceServices, RestoringAnAbsentSnapshotRemovesTheKey) {
  ASSERT_EQ(run({C::Proxy{C::Proxy::Clear{}}}).exitCode, 0);
  // A snapshot can also record that the key was not there: a dictionary with "present" false.
  // Restoring it has to remove the key, not write an empty value.
  std::vector<std::uint8_t> absent =
      simplat::BinaryPropertyList::write(simplat::PlistValue(simplat::PlistValue::Dictionary{{"present", false}}));
  auto bus = simplat::NotifyBus::forDevice(home());
  // Read before the restore, because the check is on the difference: one restore must post exactly
  // one change.
  auto posted = bus.generation("State:/Network/Global/Proxies");
  auto restored = run({C::DynamicStore{C::DynamicStore::Restore{"proxy", absent}}});
  ASSERT_EQ(restored.exitCode, 0) << restored.error.value_or("");
  EXPECT_EQ(bus.generation("State:/Network/Global/Proxies"), posted + 1) << "the change is announced";
  EXPECT_EQ(*restored.propertyList(), absent);
  EXPECT_EQ(run({C::Proxy{C::Proxy::List{}}}).jsonLines(), "{}\n");
}

// Goes through the lock states in order, then through the refusals. The knobs are written whole
// each time, so a passcode or a refusal does not carry over to the next step.
TEST_F(DeviceServices, LockScreenLocksUnlocksAndRefusesWhatItCannotDo) {
  writeStore("lockscreen.json", {{"locked", false}, {"passcode", false}});
  auto state = [] { return run({C::LockScreen{C::LockScreen::State{}}}); };
  EXPECT_EQ(state().jsonLines(), "{\"locked\":false}\n");
  auto locked = run({C::LockScreen{C::LockScreen::Lock{}}});
  ASSERT_EQ(locked.exitCode, 0) << locked.error.value_or("");
  EXPECT_EQ(locked.jsonLines(), "{\"locked\":true}\n");
  EXPECT_EQ(state().jsonLines(), "{\"locked\":true}\n");
  // Locking a device that is already locked is a success with the same answer, not an error.
  EXPECT_EQ(run({C::LockScreen{C::LockScreen::Lock{}}}).jsonLines(), "{\"locked\":true}\n");
  auto unlocked = run({C::LockScreen{C::LockScreen::Unlock{}}});
  ASSERT_EQ(unlocked.exitCode, 0) << unlocked.error.value_or("");
  EXPECT_EQ(unlocked.jsonLines(), "{\"locked\":false}\n");

  writeStore("lockscreen.json", {{"locked", true}, {"passcode", true}});
  EXPECT_EQ(run({C::LockScreen{C::LockScreen::Unlock{}}}).error,
            "The device has a passcode, which an unlock cannot enter");
  // With "applies" false the request has no effect on the state. The error shows that the command
  // judges by the state afterwards and not by the request having been made.
  writeStore("lockscreen.json", {{"locked", false}, {"applies", false}});
  EXPECT_EQ(run({C::LockScreen{C::LockScreen::Lock{}}}).error,
            "SpringBoard did not lock the device: it still reports it unlocked");

  missing({"/System/Library/PrivateFrameworks/SpringBoardServices.framework/SpringBoardServices"});
  // Without the framework the state cannot be read, and lock and unlock give the same failure as
  // the plain query.
  for (auto command : {C::LockScreen{C::LockScreen::State{}}, C::LockScreen{C::LockScreen::Lock{}},
                       C::LockScreen{C::LockScreen::Unlock{}}}) {
    auto result = run({command});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.error, "Could not read the lock state from SpringBoard");
  }
  // Removes the knobs so that later tests find the lock screen in its default state.
  fs::remove(store("lockscreen.json"));
}

TEST_F(DeviceServices, ContactsAndPhotosAreClearedInOneTransactionOrNotAtAll) {
  // The second contact cannot be made mutable. The first one could be deleted, but the count of 2
  // below shows that neither was.
  writeStore("contacts.json", {{"contacts", {{{"identifier", "a"}}, {{"identifier", "b"}, {"mutable", false}}}}});
  EXPECT_EQ(run({C::ClearContacts{}}).error, "Could not create a mutable contact for deletion");
  EXPECT_EQ(readStore("contacts.json")["contacts"].size(), 2u);
  writeStore("contacts.json", {{"contacts", {{{"identifier", "a"}}, {{"identifier", "b"}}}}});
  EXPECT_EQ(run({C::ClearContacts{}}).exitCode, 0);
  EXPECT_TRUE(readStore("contacts.json")["contacts"].empty());
  // Clearing an address book that is already empty succeeds.
  EXPECT_EQ(line("contacts", "clear", {}).first, 0);
  writeStore("contacts.json", {{"contacts", {{{"identifier", "a"}}}}, {"refusesSave", true}});
  EXPECT_EQ(run({C::ClearContacts{}}).error, "Failed to delete contacts: The contact store refused the save");

  // The second asset has no objectID, which fails the transaction; both assets are still there
  // afterwards.
  writeStore("photos.json",
             {{"assets", {{{"localIdentifier", "1/L0/001"}, {"objectID", "p1"}}, {{"localIdentifier", "2/L0/001"}}}}});
  EXPECT_EQ(run({C::ClearPhotos{}}).error, "Photo library deletion transaction failed");
  EXPECT_EQ(readStore("photos.json")["assets"].size(), 2u);
  writeStore("photos.json", {{"assets", {{{"localIdentifier", "1/L0/001"}, {"objectID", "p1"}}}}});
  EXPECT_EQ(run({C::ClearPhotos{}}).exitCode, 0);
  EXPECT_TRUE(readStore("photos.json")["assets"].empty());
  EXPECT_EQ(line("photos", "clear", {}).first, 0);
  // An action name the service does not have is a failure, even though the library is empty by
  // now.
  EXPECT_EQ(line("photos", "empty", {}).first, 1);
}

TEST_F(DeviceServices, ACameraPrivacyGrantLandsInThePrivacyStore) {
  // Naming the camera twice is allowed: the repeat is no error, and the microphone after it is
  // still granted.
  ASSERT_EQ(line("privacy", "approve", {app, "camera", "camera", "microphone"}).first, 0);
  EXPECT_EQ(simplat::PrivacyStore::authValue(home(), "kTCCServiceCamera", app), simplat::PrivacyStore::allowed);
  EXPECT_EQ(simplat::PrivacyStore::authValue(home(), "kTCCServiceMicrophone", app), simplat::PrivacyStore::allowed);
  ASSERT_EQ(line("privacy", "revoke", {app, "microphone"}).first, 0);
  // A revoke leaves no value in the store, so the app counts as not yet asked and not as denied.
  EXPECT_EQ(simplat::PrivacyStore::authValue(home(), "kTCCServiceMicrophone", app), std::nullopt);

  // Three refusals: no service named, a service that is not known next to one that is, and an
  // empty bundle identifier.
  for (const auto& arguments :
       std::vector<std::vector<std::string>>{{app}, {app, "camera", "location"}, {"", "camera"}})
    EXPECT_EQ(line("privacy", "approve", arguments).first, 1);
  // Shows that photos has no value before the symbol is taken away, so the same check after the
  // failed approval proves that nothing was written.
  EXPECT_EQ(simplat::PrivacyStore::authValue(home(), "kTCCServicePhotos", app), std::nullopt);
  missing({}, {"TCCAccessSetForBundleIdWithOptions"});
  EXPECT_EQ(line("privacy", "approve", {app, "photos"}).first, 1);
  EXPECT_EQ(simplat::PrivacyStore::authValue(home(), "kTCCServicePhotos", app), std::nullopt);
}

TEST_F(DeviceServices, HealthApprovalNamesTheTypesItAppliesToAndListsTheRecords) {
  // An empty type list stands for a default set, and the answer names the five types it became.
  auto approved = run({C::Health{C::Health::Approve{app, {}}}});
  ASSERT_EQ(approved.exitCode, 0) << approved.error.value_or("");
  auto answer = nlohmann::json::parse(approved.jsonLines());
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["resolvedTypes"],
            nlohmann::json({"HKQuantityTypeIdentifierStepCount", "HKQuantityTypeIdentifierHeartRate",
                            "HKQuantityTypeIdentifierActiveEnergyBurned",
                            "HKQuantityTypeIdentifierDistanceWalkingRunning", "HKQuantityTypeIdentifierBodyMass"}));
  EXPECT_EQ(readStore("health.json")[app]["statuses"]["HKQuantityTypeIdentifierBodyMass"], 101);

  // One unknown type does not spoil the request: the known one is revoked, and the unknown one is
  // reported in a list of its own.
  auto mixed = run({C::Health{C::Health::Revoke{app, {"HKQuantityTypeIdentifierHeartRate", "HKNoSuchType"}}}});
  ASSERT_EQ(mixed.exitCode, 0) << mixed.error.value_or("");
  answer = nlohmann::json::parse(mixed.jsonLines());
  EXPECT_EQ(answer["resolvedTypes"], nlohmann::json({"HKQuantityTypeIdentifierHeartRate"}));
  EXPECT_EQ(answer["unresolvedTypes"], nlohmann::json({"HKNoSuchType"}));
  EXPECT_EQ(readStore("health.json")[app]["statuses"]["HKQuantityTypeIdentifierHeartRate"], 104);

  // When no type at all can be resolved there is nothing to apply, and the request fails instead
  // of succeeding emptily.
  auto nothing = run({C::Health{C::Health::Approve{app, {"HKNoSuchType"}}}});
  EXPECT_EQ(nothing.exitCode, 1);
  EXPECT_EQ(nothing.error, "no resolvable HK types in request");

  auto listed = run({C::Health{C::Health::List{app}}});
  auto records = nlohmann::json::parse(listed.jsonLines())["records"];
  // Still five after the revoke, because a revoked type keeps its record. The loop finds sharing
  // off for heart rate and on for the other four.
  ASSERT_EQ(records.size(), 5u);
  for (const auto& record : records) {
    bool heartRate = record["identifier"] == "HKQuantityTypeIdentifierHeartRate";
    EXPECT_EQ(record["sharingAuthorizationAllowed"], !heartRate) << record;
  }
  ASSERT_EQ(run({C::Health{C::Health::Clear{app}}}).exitCode, 0);
  EXPECT_EQ(nlohmann::json::parse(run({C::Health{C::Health::List{app}}}).jsonLines())["records"],
            nlohmann::json::array());

  auto [status, printed] = line("health", "approve", {app, "HKCategoryTypeIdentifierSleepAnalysis"});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(nlohmann::json::parse(printed)["resolvedTypes"], nlohmann::json({"HKCategoryTypeIdentifierSleepAnalysis"}));
  EXPECT_EQ(line("health", "approve", {}).first, 1);
  EXPECT_EQ(line("health", "grant", {app}).first, 1);
}

TEST_F(DeviceServices, AHealthStoreThatNeverAnswersTimesOutOnTheBridge) {
  writeStore("health.json", {{"neverCompletes", true}});
  auto result = run({C::Health{C::Health::Approve{app, {"HKQuantityTypeIdentifierStepCount"}}}});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.error, "Health seed timed out");
  // The failure comes with an answer as well, so a caller can tell a timeout from a refusal
  // without comparing error texts.
  EXPECT_EQ(nlohmann::json::parse(result.jsonLines())["completionStatus"], "timedOut");
  // Left in place, the knob would make later health requests on this shared device time out too.
  fs::remove(store("health.json"));
}

TEST_F(DeviceServices, NotificationSettingsApproveRevokeAndCheck) {
  const std::string other = "com.zembra.Other";
  // Starts from a store that already holds another app's section, to show that approving one app
  // leaves the other listed.
  writeStore("bulletinboard.json",
             {{"sections", {{{"sectionID", other}, {"allowsNotifications", true}, {"authorizationStatus", 2}}}}});
  ASSERT_EQ(run({C::Notifications{C::Notifications::Approve{app}}}).exitCode, 0);
  auto checked = run({C::Notifications{C::Notifications::List{app}}});
  // Compared as text, so the key order counts: alphabetical on the bridge. The command line
  // further down prints the same fields in a different order.
  EXPECT_EQ(checked.jsonLines(), R"({"allowsNotifications":true,"authorizationStatus":2,"bundleID":")" +
                                     std::string(app) +
                                     R"(","found":true,"showsInLockScreen":true,"showsInNotificationCenter":true})"
                                     "\n");
  auto all = run({C::Notifications{C::Notifications::List{std::nullopt}}});
  // Without a bundle identifier the listing gives one answer for each section, and the section
  // stored first comes first.
  ASSERT_EQ(all.answers.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(all.answers[0].jsonLine())["bundleID"], other);

  ASSERT_EQ(run({C::Notifications{C::Notifications::Revoke{app}}}).exitCode, 0);
  EXPECT_EQ(
      line("notifications", "check", {app}).second,
      R"({"bundleID":")" + std::string(app) +
          R"(","found":true,"allowsNotifications":false,"authorizationStatus":0,"showsInNotificationCenter":true,"showsInLockScreen":true})"
          "\n");
  EXPECT_EQ(line("notifications", "check", {"com.zembra.Unknown"}).second,
            "{\"bundleID\":\"com.zembra.Unknown\",\"found\":false}\n");
  // Revoking an app that has no section is a success, although a check reports it as not found.
  EXPECT_EQ(run({C::Notifications{C::Notifications::Revoke{"com.zembra.Unknown"}}}).exitCode, 0);
  EXPECT_EQ(line("notifications", "approve", {}).first, 1);

  auto faults = device().faults();
  // Takes away both the setter and the getter. The approval must still go through, and the listing
  // leaves the field out instead of guessing a value.
  faults.guestMissingSelectors = {"BBSectionInfo.-setShowsInLockScreen:", "BBSectionInfo.-showsInLockScreen"};
  device().writeFaults(faults);
  ASSERT_EQ(run({C::Notifications{C::Notifications::Approve{"com.zembra.Third"}}}).exitCode, 0);
  auto third = nlohmann::json::parse(run({C::Notifications{C::Notifications::List{"com.zembra.Third"}}}).jsonLines());
  EXPECT_FALSE(third.contains("showsInLockScreen"));
  EXPECT_EQ(third["showsInNotificationCenter"], true);
  // TearDown does not give selectors back, so it is done here, before the next fault is set.
  faults.guestMissingSelectors = {};
  device().writeFaults(faults);

  missing({"/System/Library/PrivateFrameworks/BulletinBoard.framework/BulletinBoard"});
  EXPECT_EQ(run({C::Notifications{C::Notifications::List{app}}}).error,
            "The notification settings private API is unavailable");
  EXPECT_EQ(line("notifications", "check", {app}).first, 1);
}

/// Every guest log line written so far, in file order.
std::vector<std::string> guestLogLines(const std::string& home) {
  std::vector<std::string> lines;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(home + "/Library/Logs", error)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

// Runs a table of framework calls that raise. Each row names the call, the answer the caller must
// get and the lines the log must gain, so that an exception in a framework ends as an ordinary
// result and not as a crash of the guest.
TEST_F(DeviceServices, WhatAFrameworkRaisesIsLoggedAndAnsweredByItsGuard) {
  const std::string live = "com.zembra.Raising";
  SimulatorNotificationCommands(simulator()).sendPush(live, R"({"aps":{"alert":{"title":"kept"}}})");
  const nlohmann::json asset = {{"localIdentifier", "1/L0/001"}, {"objectID", "p1"}};
  struct Case {
    const char* store;  ///< the framework's store, whose "raises" knob names the call
    const char* call;
    nlohmann::json before;  ///< the store's other contents
    std::function<std::pair<int, std::string>()> operation;
    std::pair<int, std::string> expected;  ///< status, and the failure text or the answer
    std::vector<std::string> logged;
  };
  // Gives the failure text when there is one and the answer otherwise, so a single expected pair
  // serves failing and succeeding rows alike.
  auto bridge = [](BridgeCommand command) {
    return [command] {
      auto result = run(command);
      return std::pair<int, std::string>{result.exitCode, result.error.value_or(result.jsonLines())};
    };
  };
  const std::string reason = "the framework raised";
  // The answer depends on where the call sits. When the lock request itself raises, the command
  // fails; when invalidating the service raises, the lock has been applied, so the command
  // succeeds and the exception is only logged.
  std::vector<Case> cases{
      {"lockscreen.json",
       "lockDeviceAnimated:withCompletion:",
       {{"locked", false}},
       bridge({C::LockScreen{C::LockScreen::Lock{}}}),
       {1, "SpringBoard cannot be asked to lock the device"},
       {"[LockScreen] Locking the device raised: " + reason}},
      {"lockscreen.json",
       "invalidate",
       {{"locked", false}},
       bridge({C::LockScreen{C::LockScreen::Lock{}}}),
       {0, "{\"locked\":true}\n"},
       {"[LockScreen] Invalidating the lock screen service raised: " + reason}},
      {"lockscreen.json",
       "unlockDevice",
       {{"locked", true}},
       bridge({C::LockScreen{C::LockScreen::Unlock{}}}),
       {1, "SpringBoard cannot be asked to unlock the device"},
       {"[LockScreen] Unlocking the device raised: " + reason}},
      {"photos.json",
       "_lazyPhotoLibrary",
       {{"assets", {asset}}},
       bridge({C::ClearPhotos{}}),
       {1, "Photo library deletion transaction failed"},
       {"Failed to access PLPhotoLibrary: " + reason, "PLPhotoLibrary not available"}},
      {"photos.json",
       "save:",
       {{"assets", {asset}}},
       bridge({C::ClearPhotos{}}),
       {1, "Photo library deletion transaction failed"},
       {"PLPhotoLibrary transaction completed but success was NO. Error: Error Domain=QZPhotoLibraryException Code=1 "
        "\"" +
        reason + "\" UserInfo={NSLocalizedDescription=" + reason + "}"}},
      {"photos.json",
       "objectWithID:",
       {{"assets", {asset}}},
       bridge({C::ClearPhotos{}}),
       {1, "Photo library deletion transaction failed"},
       {"Failed to delete photo asset 1/L0/001: " + reason, "Failed to delete all photos"}},
      {"photos.json",
       "count",
       {{"assets", {asset}}},
       bridge({C::ClearPhotos{}}),
       {1, "Could not read photo assets: " + reason},
       {"Failed to clear photo library: " + reason}},
      {"motion.json",
       "propertyA",
       nlohmann::json::object(),
       [] {
         // The error text is dropped, so this row compares the status and the log line alone.
         return std::pair<int, std::string>{line("orientation", "get", {}).first, ""};
       },
       {1, ""},
       {"CoreMotion orientation read failed: " + reason}},
      {"health.json",
       "setRequestedAuthorizationForBundleIdentifier:shareTypes:readTypes:completion:",
       nlohmann::json::object(),
       bridge({C::Health{C::Health::Approve{app, {}}}}),
       {1, "Health authorization failed: " + reason},
       {"[Health] Command raised: " + reason}},
      {"health.json",
       "initWithHealthStore:",
       nlohmann::json::object(),
       bridge({C::Health{C::Health::List{app}}}),
       {1, "The Health authorization private API is unavailable"},
       {"[Health] Command raised: " + reason}},
      {"usernotifications.json",
       "initWithBundleIdentifier:",
       nlohmann::json::object(),
       [&] {
         // Takes the title out of the record, because its identifier and date differ from run to
         // run.
         auto result = run({C::Notifications{C::Notifications::Delivered{live}}});
         return std::pair<int, std::string>{result.exitCode, nlohmann::json::parse(result.jsonLines())["title"]};
       },
       {0, "kept"},
       {"[DeliveredNotifications] initWithBundleIdentifier: raised for " + live + ": " + reason,
        "[DeliveredNotifications] No center for " + live + "; reading the store"}},
  };
  for (const auto& c : cases) {
    // A copy, because the row is const and the knob has to be added to its contents.
    auto knobs = c.before;
    knobs["raises"] = {{c.call, reason}};
    writeStore(c.store, knobs);
    // Counted after the store is written and just before the operation, so lines from earlier rows
    // are left out.
    auto before = guestLogLines(home()).size();
    auto got = c.operation();
    auto after = guestLogLines(home());
    // Removed before the checks, so the raising call does not reach the next row, which may use
    // another store.
    fs::remove(store(c.store));
    EXPECT_EQ(got, c.expected) << c.call;
    std::vector<std::string> logged;
    // Matches by the end of the line, which allows for whatever the log puts in front of the
    // message. The matches are collected in log order, so the comparison below also fails on a
    // message that is repeated, absent or out of order.
    for (auto line = after.begin() + std::min(before, after.size()); line != after.end(); ++line)
      for (const auto& text : c.logged)
        if (line->ends_with(text)) logged.push_back(text);
    EXPECT_EQ(logged, c.logged) << c.call;
  }
}

}  // namespace
}  // namespace QZSimulatorServices
