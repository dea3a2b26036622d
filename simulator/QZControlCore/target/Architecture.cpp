/*
 * Thins an executable to its arm64 slice with lipo and derives loader search paths from the run
 * paths otool lists. thinExecutable() drives the sequence: check both architecture sets, verify
 * the slice, extract it under a fresh name, then read the run paths of the original. The tools go
 * through runTool(), which accepts every ending, so each helper tests the status itself and throws
 * its own ArchitectureAdapterError for anything but exit code 0.
 */
#include "QZControlCore/target/Architecture.hpp"

#include "QZControlCore/runtime/CollectionInformation.hpp"
#include "QZControlCore/runtime/ControlCoreGlobalConfiguration.hpp"
#include "QZControlCore/subprocess/HostSubprocess.hpp"
#include "QZControlCore/subprocess/ToolPaths.hpp"

namespace QZControlCore {

const Architecture Architecture::i386{"i386"}, Architecture::x86_64{"x86_64"}, Architecture::armv7{"armv7"},
    Architecture::armv7s{"armv7s"}, Architecture::arm64{"arm64"}, Architecture::arm64e{"arm64e"};
const BinaryArchitecture BinaryArchitecture::i386{"i386"}, BinaryArchitecture::x86_64{"x86_64"},
    BinaryArchitecture::arm64{"arm64"}, BinaryArchitecture::arm{"arm"};

ArchitectureAdapterError ArchitectureAdapterError::noCompatibleArchitecture(const std::vector<std::string>& requested,
                                                                            const std::vector<std::string>& host) {
  return {Kind::noCompatibleArchitecture, "Could not select an architecture from " +
                                              CollectionInformation::oneLineDescription(requested) +
                                              " compatible with " + CollectionInformation::oneLineDescription(host)};
}
ArchitectureAdapterError ArchitectureAdapterError::verificationFailed(const std::string& architecture,
                                                                      const std::string& binary) {
  return {Kind::verificationFailed, "Desired architecture " + architecture + " not found in " + binary + " binary"};
}
ArchitectureAdapterError ArchitectureAdapterError::extractionFailed(const std::string& architecture,
                                                                    const std::string& binary) {
  return {Kind::extractionFailed, "Failed to thin " + architecture + " architecture out from " + binary + " binary"};
}
ArchitectureAdapterError ArchitectureAdapterError::otoolFailed(const std::string& binary) {
  return {Kind::otoolFailed, "Failed query otool -l from " + binary};
}

namespace ArchitectureProcessAdapter {

namespace {

// Every single space ends a piece, so empty pieces are kept: "  cmd LC_RPATH" gives "", "", "cmd"
// and "LC_RPATH", and an empty line gives one empty piece. Callers therefore look for a piece by
// its content, not by its position.
std::vector<std::string> splitAtSpaces(const std::string& line) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    auto end = line.find(' ', start);
    pieces.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return pieces;
    start = end + 1;
  }
}

std::vector<std::string> rawValues(const std::set<Architecture>& set) {
  std::vector<std::string> values;
  for (const auto& a : set) values.push_back(a.rawValue);
  return values;
}

// Runs a tool with a limit; the termination status when it ended in time.
template <class T, class U>
Subprocess::Completed<T, U> runTool(const std::string& tool, std::vector<std::string> arguments, const Output<T>& out,
                                    const Output<U>& err, double limit) {
  HostSubprocessLauncher launcher;
  Subprocess subprocess{tool, std::move(arguments), Subprocess::Environment::zdxDefault()};
  return subprocess.run(launcher, out, err, Input::closed(), ExitPolicy::any(), limit);
}

void verifyArchitectureAvailable(const std::string& binary, const std::string& architecture) {
  auto done = runTool(ToolPaths::current().lipo, {binary, "-verify_arch", architecture},
                      Output<std::monostate>::closed(), Output<std::monostate>::closed(), 20.0);
  if (!done.terminationStatus.isCleanExit()) throw ArchitectureAdapterError::verificationFailed(architecture, binary);
}

void extractArchitecture(const std::string& architecture, const std::string& launchPath, const std::string& output) {
  auto logLine = [](const std::string& line) {
    ControlCoreGlobalConfiguration::defaultLogger()->log("LINE " + line + "\n");
  };
  // Error lines from lipo go to the default logger as they are read, because the exception thrown
  // below names only the architecture and the binary, not the tool's reason.
  auto done = runTool(ToolPaths::current().lipo, {launchPath, "-extract", architecture, "-output", output},
                      Output<std::monostate>::closed(), Output<std::monostate>::lines(logLine), 10.0);
  if (!done.terminationStatus.isCleanExit()) throw ArchitectureAdapterError::extractionFailed(architecture, launchPath);
}

std::string getOtoolInfo(const std::string& binary) {
  auto done = runTool(ToolPaths::current().otool, {"-l", binary}, Output<std::string>::string(),
                      Output<std::monostate>::closed(), 10.0);
  if (!done.terminationStatus.isCleanExit()) throw ArchitectureAdapterError::otoolFailed(binary);
  return done.standardOutput;
}

}  // namespace

std::set<Architecture> hostMachineSupportedArchitectures() { return {Architecture::arm64}; }

// Returns the first piece with the prefix, without the text around it: "path
// @executable_path/Frameworks (offset 12)" gives "@executable_path/Frameworks". Run paths of
// another form, such as "@loader_path/..." or an absolute path, give nullopt.
std::optional<std::string> extractRpathValue(const std::string& line) {
  for (const auto& piece : splitAtSpaces(line)) {
    if (piece.starts_with("@executable_path")) return piece;
  }
  return std::nullopt;
}

std::set<std::string> extractRpaths(const std::string& otoolOutput) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    auto end = otoolOutput.find('\n', start);
    lines.push_back(otoolOutput.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // A set, so a run path that occurs more than once in the listing is returned once, and the
  // values come out in text order rather than in load-command order.
  std::set<std::string> rpaths;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto pieces = splitAtSpaces(lines[i]);
    bool cmd = std::find(pieces.begin(), pieces.end(), "cmd") != pieces.end();
    bool rpath = std::find(pieces.begin(), pieces.end(), "LC_RPATH") != pieces.end();
    // In the otool listing the path stands two lines below "cmd LC_RPATH", after the cmdsize line.
    // The bound check drops a command whose path line is missing at the end of the text.
    if (cmd && rpath && i + 2 < lines.size()) {
      if (auto value = extractRpathValue(lines[i + 2])) rpaths.insert(*value);
    }
  }
  return rpaths;
}

// With a binary at /tmp/Demo.app/Demo that resolves to itself, "@executable_path/Frameworks"
// becomes "/tmp/Demo.app/Frameworks". Symbolic links are resolved first, so the directory is that
// of the real file; if resolving fails, the path is used as given. Without matching run paths the
// result is empty.
std::string getFixedupDyldFrameworkPath(const std::string& originalBinary) {
  std::error_code error;
  auto real = std::filesystem::weakly_canonical(originalBinary, error);
  std::string directory = (error ? std::filesystem::path(originalBinary) : real).parent_path().string();
  std::string joined;
  for (auto value : extractRpaths(getOtoolInfo(originalBinary))) {
    if (!value.starts_with("@executable_path")) continue;
    static const std::string prefix = "@executable_path";
    // The search resumes after the inserted directory, so a directory whose own name contains the
    // prefix is not replaced again and cannot keep the loop going.
    for (auto at = value.find(prefix); at != std::string::npos; at = value.find(prefix, at + directory.size())) {
      value.replace(at, prefix.size(), directory);
    }
    if (!joined.empty()) joined += ":";
    joined += value;
  }
  return joined;
}

ThinnedExecutable thinExecutable(const std::string& path, const std::set<Architecture>& accepted,
                                 const std::set<Architecture>& host, const std::filesystem::path& temporaryDirectory) {
  // Only arm64 is ever selected, so it must be in both sets. An accepted set of just x86_64 throws
  // here, before a tool runs or a file is written.
  if (!accepted.contains(Architecture::arm64) || !host.contains(Architecture::arm64)) {
    throw ArchitectureAdapterError::noCompatibleArchitecture(rawValues(accepted), rawValues(host));
  }
  verifyArchitectureAvailable(path, "arm64");
  // The UUID keeps copies apart when executables with the same file name are thinned into one
  // directory; "Demo" becomes "Demo", the UUID and ".arm64".
  auto output =
      (temporaryDirectory / (std::filesystem::path(path).filename().string() + makeUuidString() + ".arm64")).string();
  extractArchitecture("arm64", path, output);
  // Takes the original path, not the copy: "@executable_path" must stand for the directory the
  // executable came from, since only the binary itself is written to the temporary directory.
  auto searchPath = getFixedupDyldFrameworkPath(path);
  return {output, {{"DYLD_FRAMEWORK_PATH", searchPath}, {"DYLD_LIBRARY_PATH", searchPath}}};
}

}  // namespace ArchitectureProcessAdapter

}  // namespace QZControlCore
