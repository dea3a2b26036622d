/*
 * Runs the runtime's defaults tool for plain preferences and for edits of the location daemon's
 * client list. Every tool call goes through run, which finds the binary, checks the exit code and
 * trims the output. Preference calls use it directly, whereas the two location methods pass a
 * callback to editLocationClients, which checks the state, takes the lock and stops a booted
 * device's daemon before the callback runs. One lock therefore covers all the tool calls of an
 * edit.
 */
#include "QZSimulatorControl/data/SimulatorDefaults.hpp"

#include <plist/plist.h>

#include <filesystem>
#include <map>

#include "QZControlCore/artefacts/BinaryDescriptor.hpp"
#include "QZControlCore/runtime/Text.hpp"
#include "QZControlCore/subprocess/ToolPaths.hpp"
#include "QZSimulatorControl/application/SimulatorLaunchCtlCommands.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/process/SimulatorRuntimeToolCommands.hpp"
#include "platform/CoreSimulator.hpp"
#include "platform/Files.hpp"

namespace QZSimulatorControl {

namespace fs = std::filesystem;

namespace {

// Builds text for messages and logs only. Words are not quoted, so the domain "Apple Global
// Domain" reads as three words; the tool itself gets the argument vector.
std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

std::string utf8OrEmpty(const QZControlCore::Data& data) {
  // Bytes that are not valid UTF-8 give an empty string, which a caller cannot tell from no
  // output.
  std::string text(bytesView(data));
  return QZControlCore::isValidUtf8(text) ? text : std::string();
}

/// The text without newline characters at either end.
std::string withoutOuterNewlines(std::string text) {
  // Only CR and LF are trimmed; spaces stay. For "\n42\r\n" first is 1 and the last kept index is
  // 2, so substr takes 2 - 1 + 1 = 2 characters, "42".
  auto first = text.find_first_not_of("\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of("\r\n") - first + 1);
}

/// A location client entry for the bundle.
plist_t clientEntry(const std::string& bundleID) {
  plist_t entry = plist_new_dict();
  plist_dict_set_item(entry, "Whitelisted", plist_new_bool(0));
  plist_dict_set_item(entry, "BundleId", plist_new_string(bundleID.c_str()));
  plist_dict_set_item(entry, "SupportedAuthorizationMask", plist_new_uint(3));
  plist_dict_set_item(entry, "Authorization", plist_new_uint(2));
  plist_dict_set_item(entry, "Authorized", plist_new_bool(1));
  plist_dict_set_item(entry, "Executable", plist_new_string(""));
  plist_dict_set_item(entry, "Registered", plist_new_string(""));
  return entry;
}

std::string clientListXML(const std::vector<std::string>& bundleIDs) {
  plist_t clients = plist_new_dict();
  // The dictionary takes ownership of each entry, so the one plist_free below releases them all. A
  // bundle listed twice replaces its first entry and appears once.
  for (const auto& bundleID : bundleIDs) plist_dict_set_item(clients, bundleID.c_str(), clientEntry(bundleID));
  char* xml = nullptr;
  uint32_t length = 0;
  // xml stays null if the conversion fails, which gives an empty string that the caller treats as
  // an error. An empty bundle list still gives a non-empty document.
  plist_to_xml(clients, &xml, &length);
  plist_free(clients);
  std::string text = xml ? std::string(xml, length) : std::string();
  plist_to_xml_free(xml);
  return text;
}

/// Removes the staged list however the edit ends.
struct StagedFile {
  std::string path;
  ~StagedFile() {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

}  // namespace

SimulatorDefaultsError SimulatorDefaultsError::couldNotCreateDirectory(const std::string& plist,
                                                                       const std::string& underlying) {
  return {Kind::couldNotCreateDirectory,
          "Could not create intermediate directories for temporary plist " + plist + ": " + underlying};
}
SimulatorDefaultsError SimulatorDefaultsError::couldNotWritePlist(const std::string& plist) {
  return {Kind::couldNotWritePlist, "Failed to write out defaults to temporary file " + plist};
}
SimulatorDefaultsError SimulatorDefaultsError::invalidState(QZControlCore::TargetState state,
                                                            const std::string& action) {
  using QZControlCore::TargetStateString;
  return {Kind::invalidState, "Cannot " + action + " a plist when the Simulator state is " +
                                  rawValue(QZControlCore::targetStateString(state)) + ", should be " +
                                  rawValue(TargetStateString::shutdown) + " or " + rawValue(TargetStateString::booted)};
}
SimulatorDefaultsError SimulatorDefaultsError::commandFailed(const std::string& command, std::int32_t exitCode,
                                                             const std::string& stderrText) {
  return {Kind::commandFailed,
          "defaults " + command + " failed with exit code " + std::to_string(exitCode) + ": " + stderrText};
}
SimulatorDefaultsError SimulatorDefaultsError::noDataDirectory() {
  return {Kind::noDataDirectory, "The Simulator has no data directory, so its plists cannot be located"};
}
SimulatorDefaultsError SimulatorDefaultsError::defaultsUnavailable(const std::string& text) {
  return {Kind::defaultsUnavailable, text};
}

std::string SimulatorDefaults::defaultsBinary() const {
  auto runtime = simulator_->device()->runtime();
  if (!runtime || runtime->root().empty())
    throw SimulatorDefaultsError::defaultsUnavailable("Could not locate defaults as the Simulator runtime has no root");
  auto path = (fs::path(runtime->root()) / "usr" / "bin" / "defaults").string();
  try {
    // Any standard exception from the descriptor becomes defaultsUnavailable, so a failed lookup
    // has one kind and is thrown before the tool starts.
    return QZControlCore::BinaryDescriptor(path).path();
  } catch (const std::exception& error) {
    throw SimulatorDefaultsError::defaultsUnavailable("Could not locate defaults at expected location '" + path +
                                                      "', error " + error.what());
  }
}

std::string SimulatorDefaults::run(const Command& command) const {
  auto output = SimulatorRuntimeToolCommands(simulator_).run(defaultsBinary(), command.arguments, {});
  if (output.exitCode != 0) {
    auto stderrText = utf8OrEmpty(output.standardError);
    if (!command.acceptsAnyExitCode)
      throw SimulatorDefaultsError::commandFailed(joined(command.arguments), output.exitCode, stderrText);
    // With acceptsAnyExitCode the failure is only logged, if there is a logger, and the function
    // goes on to return whatever was printed to standard output.
    if (auto logger = simulator_->logger())
      logger->log("defaults " + joined(command.arguments) + " exited with code " + std::to_string(output.exitCode) +
                  ": " + stderrText);
  }
  return withoutOuterNewlines(utf8OrEmpty(output.standardOutput));
}

void SimulatorDefaults::setPreference(const std::string& name, const std::string& value,
                                      const std::optional<std::string>& type,
                                      const std::optional<std::string>& domain) const {
  // With no type or domain given, setting K to v passes the arguments write, "Apple Global
  // Domain", K, -string and v.
  run({{"write", domain.value_or(defaultDomain), name, "-" + type.value_or(defaultType), value}, false});
}

std::string SimulatorDefaults::currentPreference(const std::string& name, const std::string& domain) const {
  return run({{"read", domain, name}, true});
}

void SimulatorDefaults::editLocationClients(const std::string& action,
                                            const std::function<void(const std::string&)>& edit) const {
  using QZControlCore::TargetState;
  auto state = simulator_->state();
  if (state != TargetState::booted && state != TargetState::shutdown)
    throw SimulatorDefaultsError::invalidState(state, action);
  auto data = simulator_->dataDirectory();
  if (!data) throw SimulatorDefaultsError::noDataDirectory();
  auto auxiliary = simulator_->auxillaryDirectory();
  std::error_code failure;
  // The lock file lives in this directory, so it must exist before the lock is taken.
  // create_directories reports no error when it is already there.
  fs::create_directories(auxiliary, failure);
  if (failure) throw SimulatorDefaultsError::couldNotCreateDirectory(auxiliary, failure.message());
  // Declared outside the try block so that it is held until the function returns or throws, past
  // the daemon's restart; otherwise another edit could stop or start the daemon in the middle of
  // this one.
  simplat::FileLock serialised(auxiliary + "/location-clients.lock");
  bool booted = state == TargetState::booted;
  auto launchCtl = simulator_->launchCtl();
  if (booted) launchCtl->stopService(locationService);
  try {
    edit((fs::path(*data) / locationClients).string());
  } catch (...) {
    // The daemon comes back whatever happened to the list; the edit's own
    // failure is the one reported.
    if (booted) {
      try {
        launchCtl->startService(locationService);
      } catch (const std::exception& error) {
        if (auto logger = simulator_->logger())
          logger->log(std::string("Restarting locationd failed: ") + error.what());
      }
    }
    throw;
  }
  // With no earlier failure to preserve, an exception from the restart reaches the caller here,
  // unlike in the handler above.
  if (booted) launchCtl->startService(locationService);
}

void SimulatorDefaults::approveLocationServices(const std::vector<std::string>& bundleIDs) const {
  editLocationClients("amend", [&](const std::string& clientList) {
    auto auxiliary = simulator_->auxillaryDirectory();
    // The guard exists before the file is written, so its destructor also removes the list when
    // the write or the import throws. It must outlive the import below, which reads the file.
    StagedFile staged{auxiliary + "/temporary-" + QZControlCore::makeUuidString() + ".plist"};
    auto xml = clientListXML(bundleIDs);
    try {
      if (xml.empty()) throw std::runtime_error("no property list");
      simplat::writeAtomically(staged.path, xml);
    } catch (const std::exception&) {
      throw SimulatorDefaultsError::couldNotWritePlist(staged.path);
    }
    run({{"import", clientList, staged.path}, false});
  });
}

void SimulatorDefaults::revokeLocationServices(const std::vector<std::string>& bundleIDs) const {
  editLocationClients("modify", [&](const std::string& clientList) {
    // Each bundle is a separate delete. Accepting any exit code lets the loop go on past a bundle
    // that has no entry.
    for (const auto& bundleID : bundleIDs) run({{"delete", clientList, bundleID}, true});
  });
}

}  // namespace QZSimulatorControl
