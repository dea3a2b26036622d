// Cross-building both programs with CMake and the target's C++ cross
// compiler. The tools are found before anything runs; the build's own
// output goes straight to the user's terminal.
#include "client/cross_build.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>

#include <fmt/core.h>

#include "client/capture.hpp"
#include "client/text.hpp"

#ifndef PLAXON_SOURCE_DIR
#define PLAXON_SOURCE_DIR ""
#endif

namespace plaxon::client {
namespace fs = std::filesystem;
namespace {

// Printed by the shell just before its PATH, so that login_shell_path can find the value among
// whatever the user's startup files print.
constexpr std::string_view kProbeMarker = "__plaxon_probe__";
// Begins with "or " to finish a sentence. The failed-build message cuts those three characters off
// with substr(3), so the opening has to keep that length.
constexpr std::string_view kHostAlternative =
    "or build plaxond and plaxon on the host itself and deploy them with `plaxon -H <host> server deploy --bin "
    "<path>`";

// aarch64-unknown-linux-gnu gives aarch64. Without a dash, find returns npos and the whole text
// comes back.
std::string arch_of(std::string_view triple) { return std::string(triple.substr(0, triple.find('-'))); }

bool linux_triple(std::string_view triple) { return triple.find("-linux") != std::string_view::npos; }

// Debian's name for the architecture, for the install hints.
std::string debian_arch(std::string_view arch) {
  if (arch == "aarch64") return "arm64";
  if (arch == "x86_64") return "amd64";
  return std::string(arch);
}

// The account's passwd entry wins over $SHELL, and /bin/sh is used when neither names a shell.
std::string login_shell() {
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_shell && *pw->pw_shell) return pw->pw_shell;
  if (auto shell = paths::Environment::current().get("SHELL")) return *shell;
  return "/bin/sh";
}

// The login shell's PATH, asked once per process.
std::optional<std::string> login_shell_path() {
  static std::once_flag once;
  static std::optional<std::string> path;
  // A failed probe is kept as well: the shell runs once, the notice is printed once, and later
  // calls return nullopt.
  std::call_once(once, [] {
    // An interactive login shell reads the user's startup files, where PATH is often extended.
    // printf repeats its format for each argument, which puts the marker on one line and PATH on
    // the next. The time limit is there for a startup file that hangs.
    const auto run =
        capture_command({login_shell(), "-ilc", fmt::format("printf '%s\\n' {} \"${{PATH-}}\"", kProbeMarker)},
                        std::chrono::seconds(5));
    if (run && run->status && run->status->code == 0) {
      const std::string& out = run->out;
      // rfind takes the last marker, so earlier output does no harm. If no newline follows the
      // value, the count passed to substr is huge and is cut at the end of the output.
      if (const auto at = out.rfind(std::string(kProbeMarker) + "\n"); at != std::string::npos) {
        const auto start = at + kProbeMarker.size() + 1;
        const std::string value = out.substr(start, out.find('\n', start) - start);
        if (!value.empty()) path = value;
      }
    }
    if (!path) fmt::print(stderr, "plaxon: the login shell did not report its PATH; using this process's\n");
  });
  return path;
}

// Derives the C compiler's name from the C++ one in the same directory: aarch64-linux-gnu-g++
// gives aarch64-linux-gnu-gcc. Setting CMAKE_SYSTEM_NAME puts CMake in cross-compiling mode, and
// the NEVER line makes it look for programs on this machine and not under a target root.
std::string toolchain_text(std::string_view triple, const fs::path& cxx) {
  std::string c_name = cxx.filename().string();
  if (const auto at = c_name.rfind("g++"); at != std::string::npos) c_name.replace(at, 3, "gcc");
  return fmt::format(
      "set(CMAKE_SYSTEM_NAME {})\nset(CMAKE_SYSTEM_PROCESSOR {})\nset(CMAKE_CXX_COMPILER \"{}\")\n"
      "set(CMAKE_C_COMPILER \"{}\")\nset(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)\n",
      linux_triple(triple) ? "Linux" : "Darwin", arch_of(triple), cxx.string(), (cxx.parent_path() / c_name).string());
}

// Runs a build command with the terminal's streams; the exit code.
Result<int> run_build_step(const std::vector<std::string>& argv, const std::string& path, const fs::path& cwd) {
  proc::SpawnOptions options;
  options.program = argv.front();
  options.argv = argv;
  options.env = environment_entries();
  // The inherited PATH is removed first, so the child sees just the one given here.
  std::erase_if(options.env, [](const std::string& e) { return e.starts_with("PATH="); });
  options.env.push_back("PATH=" + path);
  options.cwd = cwd.string();
  options.group = proc::ProcessGroup::inherit;
  options.fds = {{0, 0}, {1, 1}, {2, 2}};
  auto child = proc::spawn(options);
  if (!child) return fail(std::move(child.error()).context(fmt::format("running {}", join_words(argv))));
  PLAXON_TRY_ASSIGN(const auto status, proc::wait_blocking(child->pid));
  // A child that left no exit code counts as failed.
  return status.code.value_or(1);
}

}  // namespace

std::vector<std::string> cross_fixed_dirs() { return {"/usr/local/bin", "/opt/homebrew/bin"}; }

// The order decides which tool wins: the login PATH, this process's PATH, then the fixed
// directories, each directory kept at its first place. /a:/b and /b:/c give /a, /b, /c. Empty
// entries, which a shell reads as the current directory, are dropped.
std::vector<std::string> cross_search_dirs(const CrossBuildSetup& setup) {
  std::vector<std::string> dirs;
  const auto add = [&](std::string_view dir) {
    if (!dir.empty() && std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.emplace_back(dir);
  };
  for (const auto& path : {setup.login_path, setup.process_path}) {
    if (!path) continue;
    std::string_view rest = *path;
    for (;;) {
      const auto colon = rest.find(':');
      add(rest.substr(0, colon));
      // The loop must end before remove_prefix: npos + 1 wraps to 0, and the same entry would be
      // taken for ever.
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const auto& dir : setup.fixed_dirs) add(dir);
  return dirs;
}

std::optional<fs::path> find_tool(const std::vector<std::string>& dirs, std::string_view name) {
  for (const auto& dir : dirs) {
    const fs::path candidate = fs::path(dir) / name;
    std::error_code ec;
    // status follows symlinks, so a linked tool counts, while a directory of that name does not. A
    // failed lookup moves on to the next directory.
    const auto st = fs::status(candidate, ec);
    if (ec || !fs::is_regular_file(st)) continue;
    if ((st.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) !=
        fs::perms::none)
      return candidate;
  }
  return std::nullopt;
}

std::string cross_compiler_name(std::string_view triple) {
  // The vendor part is dropped: aarch64-unknown-linux-gnu gives aarch64-linux-gnu-g++.
  if (linux_triple(triple)) return arch_of(triple) + "-linux-gnu-g++";
  return std::string(triple) + "-g++";
}

// One directory per triple keeps each target's CMake cache and toolchain file apart.
fs::path cross_build_dir(const fs::path& build_root, std::string_view triple) { return build_root / triple; }

std::optional<fs::path> cross_build_root(const paths::Environment& env) {
  // A relative XDG_CACHE_HOME is passed over, as the XDG rules ask, and HOME is tried next.
  if (auto cache = env.get_nonempty("XDG_CACHE_HOME"); cache && fs::path(*cache).is_absolute())
    return fs::path(*cache) / "plaxon" / "cross";
  if (auto home = env.get_nonempty("HOME")) return fs::path(*home) / ".cache" / "plaxon" / "cross";
  return std::nullopt;
}

Result<BuiltPrograms> cross_build_programs(std::string_view triple, const CrossBuildSetup& setup) {
  const auto dirs = cross_search_dirs(setup);
  const auto cmake = find_tool(dirs, "cmake");
  if (!cmake)
    return fail(
        "cross-compiling plaxond for {} needs cmake, which is not installed on this machine. Install it "
        "(on Debian: apt-get install cmake), {}",
        triple, kHostAlternative);
  const std::string compiler = cross_compiler_name(triple);
  const auto cxx = find_tool(dirs, compiler);
  if (!cxx) {
    const std::string how =
        linux_triple(triple) ? fmt::format("on Debian: apt-get install g++-{}", compiler.substr(0, compiler.size() - 4))
                             : std::string("a cross toolchain that provides it");
    return fail(
        "cross-compiling plaxond for {} needs the C++ cross compiler {}: the daemon and the terminal engine "
        "it embeds are C++ compiled for the target's processor, and no {} is on this machine. Install it "
        "({}), {}",
        triple, compiler, compiler, how, kHostAlternative);
  }

  fmt::print(stderr, "[deploy] cross-compiling for {}…\n", triple);
  std::fflush(stderr);
  const fs::path build = cross_build_dir(setup.build_root, triple);
  std::error_code ec;
  fs::create_directories(build, ec);
  const fs::path toolchain = build / "toolchain.cmake";
  // `out` lives only for this if statement, so the file is closed before cmake reads it.
  if (std::ofstream out(toolchain); !(out << toolchain_text(triple, *cxx)))
    return fail("writing {}", toolchain.string());

  std::string path;
  // The build's PATH is the same list the tools were searched in, so cmake can find its own
  // helpers there.
  for (const auto& dir : dirs) path += (path.empty() ? "" : ":") + dir;
  // Configure, then build; the first failing step ends the run. The directory is kept between
  // calls, so a later build can reuse what has not changed.
  const std::vector<std::vector<std::string>> steps = {
      {cmake->string(), "-S", setup.source_dir.string(), "-B", build.string(), "-DCMAKE_BUILD_TYPE=Release",
       "-DCMAKE_TOOLCHAIN_FILE=" + toolchain.string()},
      {cmake->string(), "--build", build.string(), "--target", "plaxond", "plaxon"},
  };
  for (const auto& step : steps) {
    PLAXON_TRY_ASSIGN(const int code, run_build_step(step, path, build));
    if (code != 0) {
      const std::string arch = debian_arch(arch_of(triple));
      return fail(
          "cross-compiling for {} failed. The usual cause is that the target's C++ standard library and "
          "the libraries plaxon links are not installed for {} (the cross compiler alone does not bring "
          "them); add them with `dpkg --add-architecture {} && apt-get update` and the packages of "
          "scripts/install-deps with the suffix :{}. Or {}",
          triple, arch, arch, arch, kHostAlternative.substr(3));
    }
  }
  const BuiltPrograms built{build / "bin" / "plaxond", build / "bin" / "plaxon"};
  for (const auto& program : {built.daemon, built.client})
    if (!fs::exists(program, ec)) return fail("expected built binary at {} but it is missing", program.string());
  return built;
}

Result<BuiltPrograms> cross_build_programs(std::string_view triple) {
  CrossBuildSetup setup;
  setup.source_dir = PLAXON_SOURCE_DIR;
  const auto env = paths::Environment::current();
  // The build root is settled before the login shell is asked, so a missing HOME fails without
  // waiting for the probe.
  auto root = cross_build_root(env);
  if (!root)
    return fail("cross-compiling for {} needs a build directory: neither XDG_CACHE_HOME nor HOME is set", triple);
  setup.build_root = std::move(*root);
  setup.login_path = login_shell_path();
  setup.process_path = env.get("PATH");
  setup.fixed_dirs = cross_fixed_dirs();
  return cross_build_programs(triple, setup);
}

}  // namespace plaxon::client
