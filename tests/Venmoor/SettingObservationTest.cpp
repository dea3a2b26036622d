// The device setting change stream over a runtime whose observation answers
// a status it does not know: the guest's "accessibility settings-observe"
// as the command line runs it, in this process.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Venmoor/Runtime/QZAXClient.hpp"
#include "Venmoor/Support/AccessibilityService.hpp"

namespace VenmoorSupport {
namespace {

using namespace VenmoorRuntime;
using json = nlohmann::json;

/// Answers nothing but the settings: each reads as off, and each setting's
/// observation answers the status given for it (resolved by default).
class ObservingRuntime : public QZAXRuntime {
 public:
  // The keys are setting numbers and the values raw status numbers, not enumerators, so a test can
  // pass a number the stream has no case for. A setting left out of the map gets status 0.
  explicit ObservingRuntime(std::map<unsigned, unsigned> statuses) : statuses_(std::move(statuses)) {}

  QZAXDisplayInventoryOutcome displayInventory() override { return {}; }
  AXUIElementRef applicationElementForProcessIdentifier(std::int32_t) override { return nullptr; }
  QZAXReadOutcome readAttributes(const std::vector<std::string>&, const AXUIElementRef&) override { return {}; }
  std::int32_t owningProcessIdentifierOfElement(const AXUIElementRef&) override { return 0; }
  std::uint64_t elementTypeForAutomationType(std::uint64_t type) override { return type; }
  AXValue snapshotOfElement(const AXUIElementRef&, const std::vector<std::string>&, QZAXNamesByNumber&,
                            std::optional<AXErrorObject>&) override {
    return {};
  }
  std::int32_t owningProcessIdentifierForSnapshotElement(const AXValue&) override { return 0; }
  AXValue snapshotOfSnapshotElement(const AXValue&, const std::vector<std::string>&, QZAXNamesByNumber&,
                                    std::optional<AXErrorObject>&) override {
    return {};
  }
  bool getRect(AXGeometryValue&, const AXValue&) override { return false; }
  bool getPoint(AXGeometryValue&, const AXValue&) override { return false; }
  QZAXHitTestOutcome hitTestAtPoint(double, double, std::int32_t) override { return {}; }
  QZAXHitTestOutcome hitTestAtPoint(double, double, std::int32_t, std::uint32_t, unsigned) override { return {}; }
  QZAXWriteOutcome performAction(unsigned long, const AXUIElementRef&) override { return {}; }
  QZAXWriteOutcome setValue(const std::string&, const AXUIElementRef&) override { return {}; }
  QZAXFrontmostOutcome windowServerFrontmost() override { return {}; }
  QZAXFrontmostOutcome windowServerFrontmostOnDisplay(std::uint32_t) override { return {}; }
  QZAXFrontmostOutcome runningBoardFrontmost() override { return {}; }
  AXValue translatorAttributes(const std::vector<std::int64_t>&, const AXUIElementRef&, unsigned) override {
    return {};
  }
  bool automationModeEnabled() override { return false; }
  bool setAutomationModeEnabled(bool) override { return false; }
  // Looks at the first setting of the list alone, and at() throws if the list is empty. With
  // statuses {{2, 3}}, a request that starts with setting 2 answers 3 and one that starts with
  // setting 0 answers 0. The change callback is dropped, so this runtime reports no change after
  // the first answer.
  QZAXDeviceSettingMonitorOutcome monitorDeviceSettings(const std::vector<unsigned>& settings,
                                                        std::function<void()>) override {
    auto found = statuses_.find(settings.at(0));
    auto status = found == statuses_.end() ? 0u : found->second;
    // The cast passes the number on unchecked, which is how an unknown status reaches the stream.
    // The monitor is null and the error empty whatever the status, so the status is all the stream
    // has to go by.
    return {static_cast<QZAXDeviceSettingMonitorOutcome::Status>(status), nullptr, std::nullopt};
  }
  // Reading succeeds for all settings, so a failure seen in an answer comes from the observation
  // and not from the read.
  QZAXDeviceSettingOutcome enabledStateForDeviceSetting(unsigned) override {
    return {false, QZAXDeviceSettingOutcome::resolved, std::nullopt};
  }
  QZAXDeviceSettingOutcome setEnabled(bool, unsigned) override { return {}; }
  std::shared_ptr<QZAXQuiescenceMonitor> quiescenceMonitor(QZAXQuiescenceHandler, std::string&) override {
    return nullptr;
  }

 private:
  std::map<unsigned, unsigned> statuses_;
};

/// The first answer of "settings-observe --setting NAME"; the stream is
/// stopped after it.
json firstAnswer(const std::string& setting, std::map<unsigned, unsigned> statuses) {
  // The runtime has to be in place before the action starts. Ownership moves to the provider, and
  // no test keeps a pointer to it.
  QZAXClientProvider::setRuntimeForTesting(std::make_shared<ObservingRuntime>(std::move(statuses)));
  std::vector<std::string> answers;
  AccessibilityService::handleAction("settings-observe", {"--setting", setting}, [&](std::string_view bytes) {
    // The bytes are copied into a string because the view is not ours to keep after the callback
    // returns.
    answers.emplace_back(bytes);
    return false;
  });
  // The provider is shared by the whole process, so the runtime is taken out again before a later
  // test can meet it.
  QZAXClientProvider::setRuntimeForTesting(nullptr);
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns json.
  EXPECT_EQ(answers.size(), 1u) << setting;
  // With exceptions off, malformed bytes give a discarded value instead of throwing. With no
  // answer at all the result is null, which accepts string keys, so the caller's comparisons fail
  // with a message.
  return answers.empty() ? json() : json::parse(answers.front(), nullptr, false);
}

TEST(SettingObservation, AnObservationStatusTheStreamDoesNotKnowIsAFailure) {
  // Reduce Motion's own observer: the stream ends with the failure.
  auto primary = firstAnswer("reduce-motion", {{0, 3}});
  EXPECT_EQ(primary["failure"]["reason"]["error"], "Unknown setting observation status") << primary;
  EXPECT_EQ(primary["failure"]["reason"]["error_kind"], "reader_unavailable") << primary;

  // Button Shapes' observer beside it: listed as failed in the snapshot.
  auto other = firstAnswer("state-settings", {{2, 3}});
  auto snapshot = other["settingSnapshot"]["snapshot"];
  EXPECT_EQ(snapshot["otherSettings"]["button-shapes"]["failure"]["reason"]["error"],
            "Unknown setting observation status")
      << other;
  EXPECT_EQ(snapshot["otherSettings"]["button-shapes"]["failure"]["reason"]["error_kind"], "reader_unavailable")
      << other;
  // The failure stays with its own setting: its neighbour is still a success, with the false that
  // the runtime reads for each setting.
  EXPECT_EQ(snapshot["otherSettings"]["reduce-transparency"]["success"]["value"]["enabled"], false) << other;
}

}  // namespace
}  // namespace VenmoorSupport
