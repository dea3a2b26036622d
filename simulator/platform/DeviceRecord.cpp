/*
 * Stores a device's record and its injected faults as two JSON files below the device's directory.
 * The record is decoded strictly, with a reason given for what is unusable, whereas an absent or
 * unparsable faults file simply means no faults. Changes to the record take device.lock around the
 * whole read, edit and write; counted faults use a lock of their own. Both files are rebuilt from
 * the structs on every write, so a new field needs both its reading and its writing side, or the
 * next rewrite drops it.
 */
#include "platform/DeviceRecord.hpp"

#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/Files.hpp"

namespace simplat {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

std::string encode(const DeviceRecord& r) {
  ordered_json j{{"udid", r.udid},       {"name", r.name},   {"device_type", r.deviceType},
                 {"runtime", r.runtime}, {"state", r.state}, {"available", r.available}};
  // Optional values are left out when unset, so that decode finds no key and leaves them empty as
  // well.
  if (r.pid) j["pid"] = *r.pid;
  if (r.bootStatus) {
    const auto& b = *r.bootStatus;
    ordered_json status{{"status", b.status}, {"elapsed", b.elapsed}};
    if (b.migrationPhase) status["migration_phase"] = *b.migrationPhase;
    status["migration_elapsed"] = b.migrationElapsed;
    status["terminal"] = b.terminal;
    j["boot_status"] = status;
  }
  return j.dump(2) + "\n";
}

/// The record, or nothing with what is wrong in `why`.
std::optional<DeviceRecord> decode(const std::string& text, std::string& why) {
  // Parsing without exceptions gives a discarded value for bad text, which is told apart from
  // valid JSON of another type.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    why = "is not JSON";
    return std::nullopt;
  }
  if (!j.is_object()) {
    why = "is not a JSON object";
    return std::nullopt;
  }
  // Holds the key being read at each moment; the assignments inside the calls below keep it
  // current, so the handler can name the key that failed. A new field must set it too.
  const char* reading = "udid";
  try {
    DeviceRecord r;
    r.udid = j.at(reading).get<std::string>();
    r.name = j.at(reading = "name").get<std::string>();
    r.deviceType = j.at(reading = "device_type").get<std::string>();
    r.runtime = j.at(reading = "runtime").get<std::string>();
    r.state = j.at(reading = "state").get<std::uint64_t>();
    // May be absent, in which case the device counts as available; a value of the wrong type still
    // throws.
    r.available = j.value(reading = "available", true);
    if (j.contains(reading = "pid")) r.pid = j.at(reading).get<int>();
    if (j.contains(reading = "boot_status")) {
      const auto& s = j.at(reading);
      BootStatusRecord b;
      // Only "status" is required here. A failure anywhere in this block is reported against
      // "boot_status", because the key tracker is not moved to the inner names.
      b.status = s.at("status");
      b.elapsed = s.value("elapsed", 0.0);
      if (s.contains("migration_phase")) b.migrationPhase = s.at("migration_phase").get<std::string>();
      b.migrationElapsed = s.value("migration_elapsed", 0.0);
      b.terminal = s.value("terminal", false);
      r.bootStatus = b;
    }
    return r;
  } catch (const nlohmann::json::exception&) {
    // The key's presence decides the wording: with only "udid" in the file the result is lacks
    // "name", while a "name" holding a number gives has a "name" that cannot be used.
    why = std::string(j.contains(reading) ? "has a \"" : "lacks \"") + reading + "\"" +
          (j.contains(reading) ? " that cannot be used" : "");
    return std::nullopt;
  }
}

}  // namespace

std::optional<DeviceRecord> DeviceDirectory::record() const {
  std::string why;
  return readRecord(why);
}

std::optional<DeviceRecord> DeviceDirectory::readRecord(std::string& why) const {
  bool missing = false;
  why.clear();
  // Reading is capped at maximumRecordBytes. If no text comes back, any reason is already in the
  // caller's string, which was cleared beforehand so that no old reason survives.
  auto text = readWorldFile(recordFile(), maximumRecordBytes, missing, why);
  if (!text) return std::nullopt;
  return decode(*text, why);
}

void DeviceDirectory::create(const DeviceRecord& record) const {
  // Creating data/ also creates the device directory above it, which the lock file needs.
  fs::create_directories(dataPath());
  FileLock lock(path_ + "/device.lock");
  // An existing record is replaced without being read, unlike in update().
  writeAtomically(recordFile(), encode(record));
}

DeviceRecord DeviceDirectory::update(const std::function<void(DeviceRecord&)>& edit) const {
  FileLock lock(path_ + "/device.lock");
  // Read only once the lock is held; a record read earlier could miss another process's change and
  // overwrite it.
  auto current = record();
  if (!current) throw std::runtime_error("No device at " + path_);
  // If the edit throws, nothing is written and the lock is released on the way out.
  edit(*current);
  writeAtomically(recordFile(), encode(*current));
  return *current;
}

// Starts from the struct's defaults and overrides only what the file supplies. Lists, texts and
// numbers are checked for their type first, and an entry that does not fit is passed over without
// losing the rest.
DeviceFaults DeviceDirectory::faults() const {
  DeviceFaults faults;
  auto text = readFile(simplatDirectory() + "/faults.json");
  if (!text) return faults;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return faults;
  faults.stuckBooting = j.value("stuck_booting", false);
  if (j.contains("boot_error") && j.at("boot_error").is_string())
    faults.bootError = j.at("boot_error").get<std::string>();
  if (j.contains("silent_services") && j.at("silent_services").is_array()) {
    for (const auto& name : j.at("silent_services")) {
      if (name.is_string()) faults.silentServices.insert(name.get<std::string>());
    }
  }
  if (j.contains("refused_services") && j.at("refused_services").is_array()) {
    for (const auto& name : j.at("refused_services")) {
      if (name.is_string()) faults.refusedServices.insert(name.get<std::string>());
    }
  }
  faults.screensNeverReported = j.value("screens_never_reported", false);
  if (j.contains("missing_services") && j.at("missing_services").is_array()) {
    for (const auto& name : j.at("missing_services")) {
      if (name.is_string()) faults.missingServices.insert(name.get<std::string>());
    }
  }
  if (j.contains("hid_missed_probes") && j.at("hid_missed_probes").is_number_integer()) {
    faults.hidMissedProbes = j.at("hid_missed_probes").get<int>();
  }
  faults.purpleStalled = j.value("purple_stalled", false);
  faults.listedAfterDelete = j.value("listed_after_delete", false);
  faults.guestNoThreads = j.value("guest_no_threads", false);
  if (j.contains("info_plist_install_failures") && j.at("info_plist_install_failures").is_number_integer()) {
    faults.infoPlistInstallFailures = j.at("info_plist_install_failures").get<int>();
  }
  if (j.contains("slow_paint_ms") && j.at("slow_paint_ms").is_number_integer()) {
    faults.slowPaintMilliseconds = j.at("slow_paint_ms").get<int>();
  }
  if (j.contains("surface_change_hold_ms") && j.at("surface_change_hold_ms").is_number_integer()) {
    faults.surfaceChangeHoldMilliseconds = j.at("surface_change_hold_ms").get<int>();
  }
  // Accepts any number, not just an integer, since the time may carry fractions of a second.
  if (j.contains("main_display_missing_until") && j.at("main_display_missing_until").is_number()) {
    faults.mainDisplayMissingUntil = j.at("main_display_missing_until").get<double>();
  }
  if (j.contains("device_motion_state") && j.at("device_motion_state").is_boolean()) {
    faults.deviceMotionState = j.at("device_motion_state").get<bool>();
  }
  // Pairs each key with the set it fills, so these four lists share one loop; the pointers refer
  // to the local result and are not kept.
  for (auto [key, list] : {std::pair{"guest_missing_frameworks", &faults.guestMissingFrameworks},
                           std::pair{"guest_missing_classes", &faults.guestMissingClasses},
                           std::pair{"guest_missing_selectors", &faults.guestMissingSelectors},
                           std::pair{"guest_missing_symbols", &faults.guestMissingSymbols}}) {
    if (!j.contains(key) || !j.at(key).is_array()) continue;
    for (const auto& name : j.at(key))
      if (name.is_string()) list->insert(name.get<std::string>());
  }
  if (j.contains("guest_nil_answers") && j.at("guest_nil_answers").is_array())
    for (const auto& name : j.at("guest_nil_answers"))
      if (name.is_string()) faults.guestNilAnswers.insert(name.get<std::string>());
  // The service lists are sets, but here each function name carries its own error number, so the
  // JSON is an object and items with non-integer values are skipped.
  if (j.contains("guest_ax_errors") && j.at("guest_ax_errors").is_object())
    for (const auto& [name, number] : j.at("guest_ax_errors").items())
      if (number.is_number_integer()) faults.guestAXErrors[name] = number.get<std::int32_t>();
  if (j.contains("guest_raises") && j.at("guest_raises").is_object())
    for (const auto& [name, reason] : j.at("guest_raises").items())
      if (reason.is_string()) faults.guestRaises[name] = reason.get<std::string>();
  return faults;
}

// Takes no lock itself. A caller that reads, changes and writes back has to hold one around all
// three steps, as takeCountedFault does.
void DeviceDirectory::writeFaults(const DeviceFaults& faults) const {
  fs::create_directories(simplatDirectory());
  // This flag is written even when false; the others appear only when they differ from their
  // defaults, which keeps the file short and reads back the same.
  ordered_json j{{"stuck_booting", faults.stuckBooting}};
  if (faults.bootError) j["boot_error"] = *faults.bootError;
  if (!faults.silentServices.empty()) j["silent_services"] = faults.silentServices;
  if (!faults.refusedServices.empty()) j["refused_services"] = faults.refusedServices;
  if (faults.screensNeverReported) j["screens_never_reported"] = true;
  if (!faults.missingServices.empty()) j["missing_services"] = faults.missingServices;
  // A counter that has run down to 0 disappears from the file and reads back as 0.
  if (faults.hidMissedProbes > 0) j["hid_missed_probes"] = faults.hidMissedProbes;
  if (faults.purpleStalled) j["purple_stalled"] = true;
  if (faults.listedAfterDelete) j["listed_after_delete"] = true;
  if (faults.infoPlistInstallFailures > 0) j["info_plist_install_failures"] = faults.infoPlistInstallFailures;
  if (faults.slowPaintMilliseconds > 0) j["slow_paint_ms"] = faults.slowPaintMilliseconds;
  if (faults.surfaceChangeHoldMilliseconds > 0) j["surface_change_hold_ms"] = faults.surfaceChangeHoldMilliseconds;
  if (faults.mainDisplayMissingUntil) j["main_display_missing_until"] = *faults.mainDisplayMissingUntil;
  // Tested for presence, not truth: an explicit false is an override and must be kept, unlike no
  // value.
  if (faults.deviceMotionState) j["device_motion_state"] = *faults.deviceMotionState;
  if (!faults.guestMissingFrameworks.empty()) j["guest_missing_frameworks"] = faults.guestMissingFrameworks;
  if (!faults.guestMissingClasses.empty()) j["guest_missing_classes"] = faults.guestMissingClasses;
  if (!faults.guestMissingSelectors.empty()) j["guest_missing_selectors"] = faults.guestMissingSelectors;
  if (!faults.guestMissingSymbols.empty()) j["guest_missing_symbols"] = faults.guestMissingSymbols;
  if (faults.guestNoThreads) j["guest_no_threads"] = true;
  if (!faults.guestNilAnswers.empty()) j["guest_nil_answers"] = faults.guestNilAnswers;
  if (!faults.guestAXErrors.empty()) j["guest_ax_errors"] = faults.guestAXErrors;
  if (!faults.guestRaises.empty()) j["guest_raises"] = faults.guestRaises;
  writeAtomically(simplatDirectory() + "/faults.json", j.dump(2) + "\n");
}

// The member pointer selects which counter to use up. With hidMissedProbes at 2, two calls return
// true and leave 1 and then 0; the third returns false and writes nothing.
bool DeviceDirectory::takeCountedFault(int DeviceFaults::*count) const {
  // Held over both the read and the write, so two processes cannot take the same last count.
  FileLock lock(simplatDirectory() + "/faults.json.lock");
  auto current = faults();
  if (current.*count <= 0) return false;
  --(current.*count);
  writeFaults(current);
  return true;
}

}  // namespace simplat
