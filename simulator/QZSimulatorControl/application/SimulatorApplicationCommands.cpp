/*
 * Answers which applications a simulator has installed or running, and terminates them. Install
 * data comes from the CoreSimulator device as loosely typed dictionaries, which are checked and
 * turned into InstalledApplication; process identifiers come from launchctl service labels.
 * Listing skips entries it can't convert, while looking up a single application throws. Platform
 * failures become CoreSimulatorError.
 */
#include "QZSimulatorControl/application/SimulatorApplicationCommands.hpp"

#include <fmt/format.h>

#include "QZControlCore/runtime/CollectionInformation.hpp"
#include "QZSimulatorControl/application/SimulatorLaunchCtlCommands.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "platform/CoreSimulator.hpp"

namespace QZSimulatorControl {

namespace {

// Declared ahead because textForm and dictionaryText call each other for nested dictionaries.
std::string textForm(const std::any& value);

std::string dictionaryText(const std::map<std::string, std::any>& info) {
  std::map<std::string, std::string> printable;
  for (const auto& [key, value] : info) printable[key] = textForm(value);
  return QZControlCore::CollectionInformation::oneLineDescription(printable);
}

std::string textForm(const std::any& value) {
  if (auto text = std::any_cast<std::string>(&value)) return *text;
  if (auto url = std::any_cast<simplat::FileURL>(&value)) return "file://" + url->path;
  if (auto number = std::any_cast<std::int64_t>(&value)) return std::to_string(*number);
  if (auto number = std::any_cast<int>(&value)) return std::to_string(*number);
  if (auto flag = std::any_cast<bool>(&value)) return *flag ? "1" : "0";
  if (auto dictionary = std::any_cast<std::map<std::string, std::any>>(&value)) return dictionaryText(*dictionary);
  return "<value>";
}

}  // namespace

// Throws on both paths, and callers rely on that: they dereference their result straight after
// calling it under a null check. A null error becomes a generic one with code 0.
void throwPlatformError(const std::shared_ptr<simplat::PlatformError>& error) {
  if (!error) throw CoreSimulatorError("QZSimulatorControl", 0, "The operation couldn't be completed");
  throw CoreSimulatorError(error->domain, error->code, error->localizedDescription);
}

// A CoreSimulatorError with domain D, code 5 and description "failed" reads: Error Domain=D Code=5
// "failed". Other exceptions give their what() text.
std::string platformErrorText(const std::exception& error) {
  if (auto platform = dynamic_cast<const CoreSimulatorError*>(&error)) {
    return fmt::format("Error Domain={} Code={} \"{}\"", platform->domain(), platform->code(), platform->description());
  }
  return error.what();
}

QZControlCore::InstalledApplication SimulatorApplicationCommands::installedApplication(
    const std::map<std::string, std::any>& info) {
  static const std::pair<const char*, const char*> fields[] = {{"Bundle Name", "CFBundleName"},
                                                               {"Bundle Identifier", "CFBundleIdentifier"},
                                                               {"App Path", "Path"},
                                                               {"Install Type", "ApplicationType"}};
  // All four keys must hold strings, although only Path and ApplicationType are read directly
  // below. Checking first means the later at() and any_cast calls can't throw for those two. The
  // pointer form of any_cast returns null on a wrong type, so a missing key (shown as "nil") and a
  // mistyped value end in the same descriptive error.
  for (const auto& [field, key] : fields) {
    auto found = info.find(key);
    if (found == info.end() || !std::any_cast<std::string>(&found->second)) {
      throw SimulatorApplicationLookupError::installInfoFieldNotAString(
          field, found == info.end() ? "nil" : textForm(found->second), key, dictionaryText(info));
    }
  }
  std::optional<std::string> dataContainer;
  // The data container is optional: an absent key leaves it empty, but a present value that is not
  // a FileURL is an error.
  if (auto found = info.find("DataContainer"); found != info.end()) {
    auto url = std::any_cast<simplat::FileURL>(&found->second);
    if (!url)
      throw SimulatorApplicationLookupError::dataContainerNotAURL(textForm(found->second), "DataContainer",
                                                                  dictionaryText(info));
    dataContainer = url->path;
  }
  QZControlCore::BundleDescriptor bundle(std::any_cast<std::string>(info.at("Path")), false);
  return QZControlCore::InstalledApplication(std::move(bundle), std::any_cast<std::string>(info.at("ApplicationType")),
                                             std::nullopt, std::move(dataContainer));
}

std::vector<QZControlCore::InstalledApplication> SimulatorApplicationCommands::installed() {
  simplat::ErrorPtr error;
  auto apps = simulator_->device()->installedAppsWithError(&error);
  if (!apps) throwPlatformError(error);
  std::vector<QZControlCore::InstalledApplication> result;
  for (const auto& [bundleID, value] : *apps) {
    auto info = std::any_cast<std::map<std::string, std::any>>(&value);
    if (!info) continue;
    // An entry that fails conversion is left out, so one malformed application doesn't lose the
    // rest of the list. The result can therefore be shorter than the platform's answer.
    try {
      result.push_back(installedApplication(*info));
    } catch (const std::exception&) {}
  }
  return result;
}

QZControlCore::InstalledApplication SimulatorApplicationCommands::fetchInstalledApplication(
    const std::string& bundleID) const {
  simplat::ErrorPtr error;
  std::string type;
  // Asked first so that an application that isn't installed is reported before its properties are
  // requested. The type output is not used further; the install type comes from the properties.
  if (!simulator_->device()->applicationIsInstalled(bundleID, &type, &error)) throwPlatformError(error);
  auto info = simulator_->device()->propertiesOfApplication(bundleID, &error);
  if (!info) throwPlatformError(error);
  return installedApplication(*info);
}

QZControlCore::InstalledApplication SimulatorApplicationCommands::installed(const std::string& bundleID) {
  return fetchInstalledApplication(bundleID);
}

std::map<std::string, std::int32_t> SimulatorApplicationCommands::running() {
  auto pattern = RegularExpression::make("UIKitApplication:");
  if (!pattern) throw SimulatorApplicationLookupError::servicePatternConstructionFailed();
  std::map<std::string, std::int32_t> result;
  for (const auto& [label, pid] : simulator_->launchCtl()->serviceNamesAndProcessIdentifiers(*pattern)) {
    // Labels that yield no bundle identifier are dropped. If two labels yield the same one, the
    // pid visited last replaces the earlier one.
    if (auto bundleID = SimulatorLaunchCtlCommands::extractApplicationBundleIdentifier(label)) result[*bundleID] = pid;
  }
  return result;
}

std::int32_t SimulatorApplicationCommands::processID(const std::string& bundleID) {
  // Escaping makes the dots in the identifier literal, and the ending demands "[" or the end of
  // the label. So com.example.App matches "UIKitApplication:com.example.App[1]" but not
  // "UIKitApplication:com.example.AppTwo[1]".
  auto pattern = RegularExpression::make("UIKitApplication:" + RegularExpression::escapedPattern(bundleID) + "(\\[|$)");
  if (!pattern) throw SimulatorApplicationLookupError::searchPatternConstructionFailed(bundleID);
  return simulator_->launchCtl()->firstServiceNameAndProcessIdentifier(*pattern).second;
}

void SimulatorApplicationCommands::kill(const std::string& bundleID) {
  simplat::ErrorPtr error;
  // Termination goes through the device with the bundle identifier, so no pid lookup is needed
  // beforehand.
  if (!simulator_->device()->terminateApplicationWithID(bundleID, &error)) throwPlatformError(error);
}

}  // namespace QZSimulatorControl
