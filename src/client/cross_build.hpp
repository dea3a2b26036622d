// Building the daemon and the client for another machine's target from the
// source checkout this client was built from: CMake with a toolchain file
// for the target triple and the target's C++ cross compiler, both looked up
// on the login shell's PATH, the process's PATH and two fixed directories.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "paths/environment.hpp"

namespace plaxon::client {

struct BuiltPrograms {
  std::filesystem::path daemon;
  std::filesystem::path client;
};

struct CrossBuildSetup {
  std::filesystem::path source_dir;       ///< the checkout's top directory, only read
  std::filesystem::path build_root;       ///< where the builds go, one directory per triple
  std::optional<std::string> login_path;  ///< none when the login shell told nothing
  std::optional<std::string> process_path;
  std::vector<std::string> fixed_dirs;
};

/// The fixed directories package managers put cross compilers in.
std::vector<std::string> cross_fixed_dirs();

/// The login PATH entries, then the process's, then the fixed directories,
/// each once, at its first place; empty entries skipped.
std::vector<std::string> cross_search_dirs(const CrossBuildSetup& setup);

/// The first `<dir>/<name>` that is a regular file with an execute bit.
std::optional<std::filesystem::path> find_tool(const std::vector<std::string>& dirs, std::string_view name);

/// The C++ cross compiler's program name for a triple:
/// "aarch64-unknown-linux-musl" → "aarch64-linux-gnu-g++"; other triples
/// append "-g++".
std::string cross_compiler_name(std::string_view triple);

/// The build directory of a triple: <build_root>/<triple>; the programs
/// land in its "bin".
std::filesystem::path cross_build_dir(const std::filesystem::path& build_root, std::string_view triple);

/// The build root of this user: $XDG_CACHE_HOME/plaxon/cross, else
/// $HOME/.cache/plaxon/cross; none without either.
std::optional<std::filesystem::path> cross_build_root(const paths::Environment& env);

/// Configures and builds both programs; progress and the build's output go
/// to standard error / the terminal.
Result<BuiltPrograms> cross_build_programs(std::string_view triple, const CrossBuildSetup& setup);

/// The same with this client's checkout, this user's build root, the login
/// shell's PATH (asked once per process) and this process's PATH.
Result<BuiltPrograms> cross_build_programs(std::string_view triple);

}  // namespace plaxon::client
