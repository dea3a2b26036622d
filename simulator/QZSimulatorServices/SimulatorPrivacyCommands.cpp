#include "QZSimulatorServices/SimulatorPrivacyCommands.hpp"

#include <plist/plist.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "QZSimulatorControl/device/Simulator.hpp"
#include "platform/Files.hpp"

namespace QZSimulatorControl {

namespace fs = std::filesystem;

namespace {

/// One lock per device data directory, for the read-modify-write.
std::mutex& editLock(const std::string& dataDirectory) {
  static std::mutex tableLock;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard guard(tableLock);
  auto& lock = locks[dataDirectory];
  if (!lock) lock = std::make_unique<std::mutex>();
  return *lock;
}

struct Plist {
  plist_t node = nullptr;
  ~Plist() {
    if (node) plist_free(node);
  }
};

/// The file's dictionary, an empty one when there is no file.
void readApprovals(const std::string& path, Plist& plist) {
  std::error_code error;
  if (!fs::exists(path, error)) {
    plist.node = plist_new_dict();
    return;
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) throw SimulatorPrivacyError::schemeApprovalPlistUnreadable(path);
  if (!bytes.empty()) plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &plist.node);
  if (!plist.node || plist_get_node_type(plist.node) != PLIST_DICT) {
    throw SimulatorPrivacyError::schemeApprovalPlistUnreadable(path);
  }
}

void writeApprovals(const std::string& path, const Plist& plist) {
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(plist.node, &xml, &length);
  if (!xml) throw SimulatorPrivacyError::schemeApprovalPlistWriteFailed();
  std::string text(xml, length);
  plist_to_xml_free(xml);
  try {
    simplat::writeAtomically(path, text);
  } catch (const std::exception&) {
    throw SimulatorPrivacyError::schemeApprovalPlistWriteFailed();
  }
}

}  // namespace

SimulatorPrivacyError SimulatorPrivacyError::emptyScheme(const std::string& operation) {
  return {Kind::emptyScheme, "Empty scheme provided to " + operation};
}
SimulatorPrivacyError SimulatorPrivacyError::emptyBundleIDs(const std::string& operation) {
  return {Kind::emptyBundleIDs, "Empty bundleID set provided to " + operation};
}
SimulatorPrivacyError SimulatorPrivacyError::multipleBundleIDsForScheme(const std::string& operation,
                                                                        std::size_t count) {
  return {Kind::multipleBundleIDsForScheme,
          "A scheme is approved for one bundleID, but " + std::to_string(count) + " were provided to " + operation};
}
SimulatorPrivacyError SimulatorPrivacyError::schemeApprovalPlistUnreadable(const std::string& path) {
  return {Kind::schemeApprovalPlistUnreadable, "Failed to read the file at " + path};
}
SimulatorPrivacyError SimulatorPrivacyError::schemeApprovalDirectoryCreationFailed(const std::string&) {
  return {Kind::schemeApprovalDirectoryCreationFailed, "Failed to create folders for scheme approval plist"};
}
SimulatorPrivacyError SimulatorPrivacyError::noDataDirectoryForPlists() {
  return {Kind::noDataDirectoryForPlists, "The Simulator has no data directory, so its plists cannot be located"};
}
SimulatorPrivacyError SimulatorPrivacyError::schemeApprovalPlistWriteFailed() {
  return {Kind::schemeApprovalPlistWriteFailed, "Failed to write scheme approval plist"};
}

void SimulatorPrivacyCommands::grantAccessToDeeplink(const std::set<std::string>& bundleIDs,
                                                     const std::string& scheme) {
  const std::string operation = "url approve";
  if (scheme.empty()) throw SimulatorPrivacyError::emptyScheme(operation);
  if (bundleIDs.empty()) throw SimulatorPrivacyError::emptyBundleIDs(operation);
  if (bundleIDs.size() > 1) throw SimulatorPrivacyError::multipleBundleIDsForScheme(operation, bundleIDs.size());
  auto data = simulator_->dataDirectory();
  if (!data) throw SimulatorPrivacyError::noDataDirectoryForPlists();
  auto directory = *data + "/Library/Preferences";
  auto path = directory + "/" + schemeApprovalFile;
  std::lock_guard guard(editLock(*data));
  Plist approvals;
  readApprovals(path, approvals);
  plist_dict_set_item(approvals.node, (schemeKeyPrefix + scheme).c_str(), plist_new_string(bundleIDs.begin()->c_str()));
  std::error_code error;
  fs::create_directories(directory, error);
  if (error) throw SimulatorPrivacyError::schemeApprovalDirectoryCreationFailed(error.message());
  writeApprovals(path, approvals);
}

void SimulatorPrivacyCommands::revokeAccessToDeeplink(const std::set<std::string>& bundleIDs,
                                                      const std::string& scheme) {
  const std::string operation = "url revoke";
  if (scheme.empty()) throw SimulatorPrivacyError::emptyScheme(operation);
  if (bundleIDs.empty()) throw SimulatorPrivacyError::emptyBundleIDs(operation);
  auto data = simulator_->dataDirectory();
  if (!data) throw SimulatorPrivacyError::noDataDirectoryForPlists();
  auto path = *data + "/Library/Preferences/" + schemeApprovalFile;
  std::lock_guard guard(editLock(*data));
  std::error_code error;
  if (!fs::exists(path, error)) return;
  Plist approvals;
  readApprovals(path, approvals);
  plist_dict_remove_item(approvals.node, (schemeKeyPrefix + scheme).c_str());
  writeApprovals(path, approvals);
}

}  // namespace QZSimulatorControl
