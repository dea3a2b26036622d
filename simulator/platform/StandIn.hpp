// Stand-in executables of the simulated platform: a thin arm64 Mach-O
// header (so the binary checks of the real code accept the file) followed
// by one line naming the host program that runs in its place. Tools of a
// runtime root and the executables of fixture apps are such files.
#pragma once

#include <optional>
#include <string>

namespace simplat {

/// Writes the stand-in (mode 0755), creating its directory.
void writeStandInExecutable(const std::string& path, const std::string& hostProgram);
/// The host program a stand-in names; nothing for any other file.
std::optional<std::string> standInHostProgram(const std::string& path);

/// The runtime tools the platform puts under every runtime root, relative
/// to the root: "bin/launchctl", "usr/bin/defaults", "usr/bin/log".
const char* const* runtimeToolPaths();
/// simruntime-tool: SIMPLAT_RUNTIME_TOOL, else the one built with the platform.
std::string runtimeToolProgram();

}  // namespace simplat
