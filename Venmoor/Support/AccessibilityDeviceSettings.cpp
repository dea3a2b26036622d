// Device settings: one-shot reads and writes of the five accessibility
// settings, and the change stream of Reduce Motion (alone, or with three
// other settings as "state-settings"), which re-reads after each coalesced
// burst of change notifications and sends a snapshot only when something
// differs from the last one sent.
#include <map>
#include <mutex>

#include "Venmoor/Support/AccessibilityRequest.hpp"
#include "Venmoor/Support/AccessibilityStreams.hpp"
#include "Venmoor/platform/RunLoop.hpp"

namespace VenmoorSupport {

using namespace VenmoorRuntime;
using Kind = P::BridgeAXWire::ErrorKind;

namespace {

// The position is the number handed to the client, so the order matters: run and readAndEmit use 0
// for the primary setting, and settings uses 1, 2 and 4.
const char* const settingNames[] = {"reduce-motion", "reduce-transparency", "button-shapes", "voiceover",
                                    "increase-contrast"};

// Matches the whole name exactly: "button-shapes" gives 2, an unknown name gives nothing. The
// bound of 5 has to follow the length of the table.
std::optional<unsigned> settingNumber(const std::string& name) {
  for (unsigned i = 0; i < 5; ++i)
    if (name == settingNames[i]) return i;
  return std::nullopt;
}

/// A setting's state as the stream sees it.
struct DeviceSettingRead {
  enum class Case { available, unavailable, failed };
  Case kind = Case::failed;
  bool enabled = false;
  std::string reason;
  // Compares the reason too, so a setting that keeps failing but for a new reason counts as a
  // change and is sent.
  bool operator==(const DeviceSettingRead&) const = default;
};

// Fills `enabled` only for an available setting and the reason only for the others, so leftover
// values cannot make two equal states compare as different. Errors thrown by the client pass
// through to readAndEmit.
DeviceSettingRead readSetting(unsigned setting, QZAXClient& client) {
  auto outcome = client.enabledStateForDeviceSetting(setting);
  switch (outcome.status) {
    case QZAXDeviceSettingOutcome::resolved:
      return {DeviceSettingRead::Case::available, outcome.enabled, ""};
    case QZAXDeviceSettingOutcome::unavailable:
      return {DeviceSettingRead::Case::unavailable, false, outcome.failureReason.value_or("Setting unavailable")};
    case QZAXDeviceSettingOutcome::failed:
      return {DeviceSettingRead::Case::failed, false, outcome.failureReason.value_or("Setting read failed")};
  }
  // Reached only by a status outside the three handled above.
  return {DeviceSettingRead::Case::failed, false, "Unknown setting read status"};
}

P::BridgeAXFailure failureOf(std::string message, Kind kind) {
  return AccessibilityFailure::classified(std::move(message), kind);
}

// Runs on the thread that calls run, which registers the observers, sends a first snapshot and
// then turns its run loop until cancelled. The lock guards the cancelled flag and the loop
// pointer, which cancel and settingChanged also use. The object has to be owned by a shared_ptr,
// because its callbacks hold weak references to it.
class DeviceSettingStream : public AccessibilityAnswerStream, public std::enable_shared_from_this<DeviceSettingStream> {
 public:
  struct Setting {
    unsigned number;
    std::string name;
  };

  DeviceSettingStream(std::string settingName, std::shared_ptr<QZAXClient> client, std::vector<Setting> additional)
      : settingName_(std::move(settingName)), client_(std::move(client)), additional_(std::move(additional)) {}

  bool failed() const override { return failed_; }

  void run(const std::function<bool(const P::BridgeAXAnswer&)>& emit) override {
    {
      // Checking the flag and publishing the loop under one lock means that a cancel either is
      // seen here or finds a loop to stop.
      std::lock_guard guard(lock_);
      if (cancelled_) return;
      runLoop_ = &VenmoorPlatform::RunLoop::current();
    }
    emit_ = emit;
    auto observe = [&](unsigned number) {
      // A weak reference, so a registered callback does not keep the stream alive and does nothing
      // once it is gone.
      std::weak_ptr<DeviceSettingStream> weak = weak_from_this();
      return client_->monitorDeviceSettings({number}, [weak] {
        if (auto self = weak.lock()) self->settingChanged();
      });
    };
    // Without the primary setting there is nothing to stream, so any result but resolved ends it
    // through fail, which also cancels and so skips the steps below.
    auto primary = observe(0);
    observer_ = primary.monitor;
    if (primary.status == QZAXDeviceSettingMonitorOutcome::failed)
      fail(primary.failureReason.value_or("Setting observation failed"), Kind::readerUnavailable);
    else if (primary.status == QZAXDeviceSettingMonitorOutcome::unavailable)
      fail(primary.failureReason.value_or("Setting observation unavailable"), Kind::capabilityUnavailable);
    else if (primary.status != QZAXDeviceSettingMonitorOutcome::resolved)
      fail("Unknown setting observation status", Kind::readerUnavailable);
    if (!cancelled()) {
      // An additional setting that cannot be observed does not end the stream. Its failure is
      // stored under its name and appears in the snapshots in place of a value.
      for (const auto& setting : additional_) {
        if (cancelled()) break;
        auto outcome = observe(setting.number);
        if (outcome.monitor) additionalObservers_.push_back(outcome.monitor);
        if (outcome.status == QZAXDeviceSettingMonitorOutcome::unavailable)
          registrationFailures_[setting.name] = {DeviceSettingRead::Case::unavailable, false,
                                                 outcome.failureReason.value_or("Setting observation unavailable")};
        else if (outcome.status == QZAXDeviceSettingMonitorOutcome::failed)
          registrationFailures_[setting.name] = {DeviceSettingRead::Case::failed, false,
                                                 outcome.failureReason.value_or("Setting observation failed")};
        else if (outcome.status != QZAXDeviceSettingMonitorOutcome::resolved)
          registrationFailures_[setting.name] = {DeviceSettingRead::Case::failed, false,
                                                 "Unknown setting observation status"};
      }
      // The first snapshot goes out without waiting for a change. It is read after the observers
      // are in place, so a change during the registration is not lost.
      readAndEmit();
    }
    while (!cancelled()) runLoop_->runFor(std::chrono::seconds(1));
    // Timers go first, then the observers, so nothing is left to trigger another read while the
    // stream is taken apart.
    invalidateTimers();
    if (observer_) observer_->invalidate();
    observer_.reset();
    for (const auto& monitor : additionalObservers_) monitor->invalidate();
    additionalObservers_.clear();
    emit_ = nullptr;
    // Cleared under the lock, so a late settingChanged or cancel finds no loop instead of using
    // one that run has left.
    std::lock_guard guard(lock_);
    runLoop_ = nullptr;
  }

  // Stopping the loop ends the current turn early. The flag is what ends run, which checks it
  // again after each turn of one second.
  void cancel() override {
    std::lock_guard guard(lock_);
    cancelled_ = true;
    if (runLoop_) runLoop_->stop();
  }

 private:
  bool cancelled() {
    std::lock_guard guard(lock_);
    return cancelled_;
  }

  // A false result from the receiver means that it wants no more, so the stream cancels itself.
  // Both cancelled and cancel take the lock, which is not recursive, so this must not be called
  // with it held.
  void write(const P::BridgeAXAnswer& answer) {
    if (cancelled() || !emit_) return;
    if (!emit_(answer)) cancel();
  }

  // The failure is written before the cancel, because write drops answers once the stream is
  // cancelled.
  void fail(std::string message, Kind kind) {
    failed_ = true;
    write(P::BridgeAXAnswer{failureOf(std::move(message), kind)});
    cancel();
  }

  // Only hands the work to the run loop, where the timers and the last-sent state are used. The
  // lock is held across perform so that run cannot clear the loop pointer in between.
  void settingChanged() {
    std::lock_guard guard(lock_);
    if (cancelled_ || !runLoop_) return;
    std::weak_ptr<DeviceSettingStream> weak = weak_from_this();
    runLoop_->perform([weak] {
      if (auto self = weak.lock()) self->scheduleReread();
    });
  }

  // Each change restarts the 50 ms timer, while the 250 ms one keeps running from the first change
  // of a burst. Changes at 0, 40 and 80 ms lead to one read at 130 ms; changes arriving every 40
  // ms without a pause are read at 250 ms.
  void scheduleReread() {
    if (cancelled()) return;
    std::weak_ptr<DeviceSettingStream> weak = weak_from_this();
    auto fire = [weak] {
      if (auto self = weak.lock()) {
        // Whichever timer fires first clears both, so a burst leads to one read and the next
        // change starts a new 250 ms limit.
        self->invalidateTimers();
        self->readAndEmit();
      }
    };
    auto& loop = VenmoorPlatform::RunLoop::current();
    if (!maximumTimer_) maximumTimer_ = loop.addTimer(std::chrono::milliseconds(250), false, fire);
    if (trailingTimer_) trailingTimer_->invalidate();
    trailingTimer_ = loop.addTimer(std::chrono::milliseconds(50), false, fire);
  }

  void invalidateTimers() {
    if (trailingTimer_) trailingTimer_->invalidate();
    if (maximumTimer_) maximumTimer_->invalidate();
    trailingTimer_.reset();
    maximumTimer_.reset();
  }

  // Reads the settings and sends a snapshot if something differs. A failure of the primary setting
  // ends the stream, while one of an additional setting becomes its entry in the snapshot.
  void readAndEmit() {
    if (cancelled()) return;
    DeviceSettingRead primary;
    try {
      primary = readSetting(0, *client_);
    } catch (const QZAXError& error) {
      fail("device setting " + settingName_ + " read failed: " + error.description(), Kind::readerUnavailable);
      return;
    }
    if (cancelled()) return;
    if (primary.kind == DeviceSettingRead::Case::unavailable) return fail(primary.reason, Kind::capabilityUnavailable);
    if (primary.kind == DeviceSettingRead::Case::failed) return fail(primary.reason, Kind::readerUnavailable);
    // Starting from the registration failures means that settings which could not be observed are
    // not read: their value would go stale unnoticed.
    auto reads = registrationFailures_;
    for (const auto& setting : additional_) {
      if (reads.contains(setting.name)) continue;
      try {
        reads[setting.name] = readSetting(setting.number, *client_);
      } catch (const QZAXError& error) {
        reads[setting.name] = {DeviceSettingRead::Case::failed, false, error.description()};
      }
    }
    // Both last values are empty before the first snapshot, so the first comparison never matches
    // and that snapshot is always sent.
    if (lastEnabled_ == primary.enabled && lastReads_ == reads) return;
    lastEnabled_ = primary.enabled;
    lastReads_ = reads;
    // Carries the name the client asked for, so a combined stream says "state-settings" while the
    // value beside it is that of Reduce Motion.
    P::BridgeAXSettingSnapshot snapshot{settingName_, primary.enabled, {}};
    for (const auto& [name, read] : reads) {
      if (read.kind == DeviceSettingRead::Case::available)
        snapshot.otherSettings[name] = {P::BridgeAXSettingResponse{read.enabled}};
      else
        snapshot.otherSettings[name] = {failureOf(read.reason, read.kind == DeviceSettingRead::Case::unavailable
                                                                   ? Kind::capabilityUnavailable
                                                                   : Kind::readerUnavailable)};
    }
    write(P::BridgeAXAnswer{snapshot});
  }

  std::string settingName_;
  std::shared_ptr<QZAXClient> client_;
  std::vector<Setting> additional_;
  std::mutex lock_;
  bool cancelled_ = false;
  VenmoorPlatform::RunLoop* runLoop_ = nullptr;
  std::shared_ptr<QZAXDeviceSettingMonitor> observer_;
  std::vector<std::shared_ptr<QZAXDeviceSettingMonitor>> additionalObservers_;
  // Filled while run registers the observers and not changed afterwards, so such a failure is
  // repeated in each snapshot.
  std::map<std::string, DeviceSettingRead> registrationFailures_;
  std::function<bool(const P::BridgeAXAnswer&)> emit_;
  std::optional<bool> lastEnabled_;
  std::optional<std::map<std::string, DeviceSettingRead>> lastReads_;
  std::shared_ptr<VenmoorPlatform::Timer> trailingTimer_, maximumTimer_;
  bool failed_ = false;
};

}  // namespace

// Writes when a value is given and reads otherwise; both return the same kind of outcome, so one
// set of checks serves them. An unknown name is a bad request, an unavailable setting a missing
// capability, and anything else unresolved a reader failure.
Outcome<P::BridgeAXSettingResponse> AccessibilityRequest::deviceSetting(QZAXClient& client, const std::string& name,
                                                                        std::optional<bool> enabled) {
  auto number = settingNumber(name);
  if (!number) return {failureOf("unsupported device setting: " + name, Kind::badRequest)};
  auto outcome = enabled ? client.setEnabled(*enabled, *number) : client.enabledStateForDeviceSetting(*number);
  if (outcome.status == QZAXDeviceSettingOutcome::unavailable)
    return {failureOf(outcome.failureReason.value_or("device setting " + name + " is unavailable"),
                      Kind::capabilityUnavailable)};
  if (outcome.status != QZAXDeviceSettingOutcome::resolved)
    return {failureOf(outcome.failureReason.value_or("device setting " + name + " failed"), Kind::readerUnavailable)};
  return {P::BridgeAXSettingResponse{outcome.enabled}};
}

namespace AccessibilityService {

// Returns nothing for any other kind of request. Otherwise the result holds either a failure or a
// stream that is ready but not started: observing begins in its run.
std::optional<AccessibilityStreamStart> settings(const P::BridgeAXRequest& request) {
  auto changes = std::get_if<P::BridgeAXRequests::DeviceSettingChanges>(&request.value);
  if (!changes) return std::nullopt;
  std::vector<DeviceSettingStream::Setting> additional;
  auto primary = changes->setting;
  if (changes->setting == "state-settings") {
    // The combined name becomes Reduce Motion as the primary setting plus three others by number.
    // VoiceOver, number 3, is not part of it.
    primary = "reduce-motion";
    additional = {{1, "reduce-transparency"}, {2, "button-shapes"}, {4, "increase-contrast"}};
  }
  if (!settingNumber(primary))
    return AccessibilityStreamStart{failureOf("unsupported device setting: " + changes->setting, Kind::badRequest)};
  // A known setting that cannot be streamed, such as "voiceover", gets a different failure from an
  // unknown name, which the check above has already turned away.
  if (primary != "reduce-motion")
    return AccessibilityStreamStart{
        failureOf("device setting " + changes->setting + " does not publish changes", Kind::capabilityUnavailable)};
  std::shared_ptr<QZAXClient> client;
  try {
    client = QZAXClientProvider::client();
  } catch (const QZAXError& error) {
    return AccessibilityStreamStart{failureOf(error.description(), Kind::readerUnavailable)};
  }
  return AccessibilityStreamStart{std::shared_ptr<AccessibilityAnswerStream>(
      std::make_shared<DeviceSettingStream>(changes->setting, client, additional))};
}

}  // namespace AccessibilityService

}  // namespace VenmoorSupport
