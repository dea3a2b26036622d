/*
 * Finds the bundled guest for a simulator, prepares it for a launch and names the sockets guests
 * serve on. SimulatorBridgeGuestLauncher runs the guest directly, or, given a bundle identity,
 * from a temporary application bundle built by stagedExecutablePath(). The socket functions
 * combine one per-user or temporary directory with either a name derived from the simulator, which
 * separate hosts can compute alike, or a random one.
 */
#include "QZSimulatorServices/bridge/VenmoorStaging.hpp"

#include <plist/plist.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "QZControlCore/artefacts/BundleDescriptor.hpp"
#include "QZSimulatorBridgeProtocol/BridgeEnvelope.hpp"
#include "QZSimulatorServices/bridge/VenmoorError.hpp"
#include "SimulatorIPC/IPC.hpp"

namespace QZSimulatorServices {

namespace fs = std::filesystem;

// Families other than Apple TV and Apple Watch fall to the iOS guest.
std::string venmoorFileName(QZControlCore::ProductFamily family) {
  switch (family) {
    case QZControlCore::ProductFamily::appleTV:
      return "Venmoor-tvOS";
    case QZControlCore::ProductFamily::appleWatch:
      return "Venmoor-watchOS";
    default:
      return "Venmoor-iOS";
  }
}

std::optional<std::string> venmoorPath(const QZSimulatorControl::Simulator& simulator) {
  return QZControlCore::BundledResources::path(venmoorFileName(simulator.productFamily()), true);
}

namespace VenmoorStaging {

// Returns the text unchanged if it can serve as a single directory name, else nothing.
// "com.example.app" passes and "com.example/app" fails on the slash; "." and ".." consist of
// allowed characters but name existing directories, so they are refused separately.
std::optional<std::string> bundleIdentity(const std::string& text) {
  // Checked character by character: a recursive regular-expression engine
  // overflows its stack on long texts.
  auto allowed = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  };
  if (text.empty() || !std::all_of(text.begin(), text.end(), allowed) || text == "." || text == "..")
    return std::nullopt;
  return text;
}

// Builds <staging>/<identity>/ with the executable and an Info.plist, and returns the executable's
// path. The identity becomes a path component as given, so it must already have the form
// bundleIdentity() accepts.
std::string stagedExecutablePath(const std::string& bundledGuestPath, const std::string& bundleIdentity,
                                 const fs::path& stagingDirectory) {
  fs::path source(bundledGuestPath);
  fs::path bundle = stagingDirectory / bundleIdentity;
  fs::path target = bundle / source.filename();
  fs::create_directories(bundle);
  std::error_code linkError;
  // A hard link avoids copying the binary but cannot cross file systems, so a failure falls back
  // to a copy; if that fails too, copy_file() throws.
  fs::create_hard_link(source, target, linkError);
  if (linkError) fs::copy_file(source, target, fs::copy_options::overwrite_existing);

  plist_t dict = plist_new_dict();
  // The dictionary takes ownership of each node set into it, so the single plist_free() below
  // releases them all. CFBundleExecutable must match the target's file name, which is why both
  // come from source.filename().
  plist_dict_set_item(dict, "CFBundleExecutable", plist_new_string(source.filename().c_str()));
  plist_dict_set_item(dict, "CFBundleIdentifier", plist_new_string(bundleIdentity.c_str()));
  plist_dict_set_item(dict, "CFBundlePackageType", plist_new_string("APPL"));
  plist_dict_set_item(dict, "CFBundleVersion", plist_new_string("1"));
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(dict, &xml, &length);
  plist_free(dict);
  std::ofstream out(bundle / "Info.plist", std::ios::binary | std::ios::trunc);
  out.write(xml, length);
  free(xml);
  // Closing flushes the buffer, so the stream is tested afterwards; a full disk might otherwise go
  // unnoticed.
  out.close();
  if (!out)
    throw std::filesystem::filesystem_error("could not write Info.plist", bundle / "Info.plist",
                                            std::make_error_code(std::errc::io_error));
  return target.string();
}

}  // namespace VenmoorStaging

namespace VenmoorSocket {

// Takes the first of XDG_RUNTIME_DIR and TMPDIR that is set and not empty, else /tmp. The result
// is computed once, so later changes to the environment have no effect. The protocol version in
// the name keeps hosts and guests of different versions apart.
const std::string& directory() {
  static const std::string path = [] {
    std::string base = "/tmp";
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
      const char* value = std::getenv(name);
      if (value && *value) {
        base = value;
        break;
      }
    }
    // "/run/user/1000/" becomes "/run/user/1000", while a lone "/" is kept.
    if (base.size() > 1 && base.back() == '/') base.pop_back();
    return base + "/zdx-vmr-v" + std::to_string(QZSimulatorBridgeProtocol::bridgeProtocolVersion);
  }();
  return path;
}

void prepare(const std::string& directory) {
  SimulatorIPC::IPCSocket::prepareDirectory(directory);
  SimulatorIPC::IPCSocket::requirePrivateDirectory(directory, false);
}

// Depends on nothing but its arguments, so that hosts find each other's guest. Dropping hyphens
// and raising case maps "ab-12" and "AB12" to the same "AB12.sock", and saves bytes in a path
// whose length is limited.
std::string sharedPath(const std::string& directory, const std::string& udid) {
  std::string name;
  for (char c : udid)
    if (c != '-') name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return directory + "/" + name + ".sock";
}

// Each call gives a new name, so the caller must keep the result to reach the guest it starts.
std::string privatePath(const std::string& directory) {
  return directory + "/" + QZSimulatorBridgeProtocol::makeBridgeUUID() + ".sock";
}

}  // namespace VenmoorSocket

InSimulatorToolOutput SimulatorBridgeGuestLauncher::launch(const std::vector<std::string>& arguments) {
  auto guest = venmoorPath(*simulator_);
  if (!guest) throw VenmoorError::binaryMissing();
  SimulatorRuntimeToolCommands tools(simulator_);
  if (!bundleIdentity_) return tools.run(*guest, arguments, {});
  // The guest has to run inside the callback, because the staged bundle lives in a directory that
  // is temporary to it.
  return simulator_->temporaryDirectory().withTemporaryDirectory([&](const fs::path& staging) {
    auto staged = VenmoorStaging::stagedExecutablePath(*guest, *bundleIdentity_, staging);
    return tools.run(staged, arguments, {});
  });
}

}  // namespace QZSimulatorServices
