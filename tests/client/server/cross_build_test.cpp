// The development cross-build with stand-in cmake and cross compiler
// programs: where the tools are looked for, each explanatory failure, and
// a build that leaves out a program.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "client/cross_build.hpp"

namespace plaxon::client {
namespace {

namespace fs = std::filesystem;

// Drives the cross build end to end with shell scripts posing as cmake and the compiler, inside a
// scratch tree named after the process. A fixture test writes its scripts with tool() or cmake(),
// passes setup() to cross_build_programs, and then judges the returned error text, the built
// paths, the argument log or the generated toolchain file. The tools and login directories stand
// for two sources of the program search, so a test decides what can be found by where it puts a
// script. The last test needs no files and derives the cache root from an environment map.
constexpr const char* kTriple = "aarch64-unknown-linux-musl";

class CrossBuild : public ::testing::Test {
 protected:
  // The process id keeps test programs running side by side apart, and the first remove_all clears
  // what an interrupted run with the same id left. No cache directory is made, so a build starts
  // without one.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("plaxon-cross-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    for (const char* sub : {"src", "tools", "login"}) fs::create_directories(dir_ / sub);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream is closed at the end of its statement, so the script is complete before
  // its mode is set and before anything runs it. A caller passes another mode to get a file that
  // exists but cannot run.
  void tool(const char* dir, const char* name, const std::string& body, fs::perms mode = fs::perms::owner_all) {
    std::ofstream(dir_ / dir / name) << "#!/bin/sh\n" << body;
    fs::permissions(dir_ / dir / name, mode);
  }
  // A cmake that logs its arguments and PATH; `--build` creates the named
  // programs and exits with `status`.
  void cmake(const std::string& programs, int status = 0) {
    // The configure call has -S as its first argument and so is only logged; on --build the second
    // argument is the build directory. The names are spliced in unquoted so that the shell splits
    // them, and an empty string makes the loop run zero times. mkdir needs its full path because
    // PATH holds only scratch directories. The exit status applies to both calls.
    tool("tools", "cmake",
         "echo \"$PATH|$*\" >> " + (dir_ / "cmake.log").string() + "\n" +
             "if [ \"$1\" = --build ]; then /bin/mkdir -p \"$2/bin\"; for p in " + programs +
             "; do : > \"$2/bin/$p\"; done; fi\nexit " + std::to_string(status) + "\n");
  }
  // The search path holds an empty entry and repeats the login directory, so every build here also
  // exercises the cleaning of that list.
  CrossBuildSetup setup() const {
    return {dir_ / "src",
            dir_ / "cache",
            (dir_ / "login").string(),
            (dir_ / "tools").string() + "::" + (dir_ / "login").string(),
            {}};
  }
  std::string read(const fs::path& path) const {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A build that succeeds against expectation yields a text that matches none of the expected
  // messages, so the check fails without reading an error that is not there.
  std::string error_of(const Result<BuiltPrograms>& built) const {
    return built ? std::string("(built)") : built.error().to_string();
  }

  fs::path dir_;
};

TEST_F(CrossBuild, SearchesEachDirectoryOnceInOrderAndSkipsWhatCannotRun) {
  // The first list gives /a and /b, dropping the empty entry and the second /a; the next adds only
  // /c, and the last adds only /d. Where a directory first appears decides its rank.
  const CrossBuildSetup s{{}, {}, "/a:/b::/a", "/b:/c", {"/c", "/d"}};
  EXPECT_EQ(cross_search_dirs(s), (std::vector<std::string>{"/a", "/b", "/c", "/d"}));
  EXPECT_EQ(cross_search_dirs({{}, {}, std::nullopt, "/p", {"/d"}}), (std::vector<std::string>{"/p", "/d"}));

  // Both earlier directories hold a cmake that must be passed over, so the hit can only come from
  // the third. A directory normally carries execute bits, so the mode alone would not rule it out.
  fs::create_directories(dir_ / "login" / "cmake");                            // a directory of that name
  tool("tools", "cmake", "", fs::perms::owner_read | fs::perms::owner_write);  // no execute bit
  tool("src", "cmake", "");
  const std::vector<std::string> dirs{(dir_ / "login").string(), (dir_ / "tools").string(), (dir_ / "src").string()};
  EXPECT_EQ(find_tool(dirs, "cmake"), dir_ / "src" / "cmake");
  EXPECT_EQ(find_tool(dirs, "ninja"), std::nullopt);
}

TEST_F(CrossBuild, ExplainsEachMissingToolAndAFailedBuild) {
  // The musl triple maps to the GNU prefix aarch64-linux-gnu, while the Apple triple is kept whole
  // and only gains the -g++ suffix.
  EXPECT_EQ(cross_compiler_name(kTriple), "aarch64-linux-gnu-g++");
  EXPECT_EQ(cross_compiler_name("x86_64-apple-darwin"), "x86_64-apple-darwin-g++");

  // With the compiler in place, cmake is the one tool missing, so the message has to name it. The
  // next step reverses the two.
  tool("login", "aarch64-linux-gnu-g++", "");
  auto no_cmake = error_of(cross_build_programs(kTriple, setup()));
  EXPECT_TRUE(no_cmake.starts_with("cross-compiling plaxond for aarch64-unknown-linux-musl needs cmake")) << no_cmake;
  EXPECT_NE(no_cmake.find("server deploy --bin <path>"), std::string::npos) << no_cmake;

  fs::remove(dir_ / "login" / "aarch64-linux-gnu-g++");
  cmake("plaxond plaxon");
  auto no_compiler = error_of(cross_build_programs(kTriple, setup()));
  EXPECT_NE(no_compiler.find("needs the C++ cross compiler aarch64-linux-gnu-g++"), std::string::npos) << no_compiler;
  EXPECT_NE(no_compiler.find("apt-get install g++-aarch64-linux-gnu"), std::string::npos) << no_compiler;
  EXPECT_NE(no_compiler.find("server deploy --bin <path>"), std::string::npos) << no_compiler;
  EXPECT_FALSE(fs::exists(dir_ / "cmake.log")) << "nothing runs before both tools are found";

  tool("login", "aarch64-linux-gnu-g++", "");
  cmake("", 1);
  auto failed = error_of(cross_build_programs(kTriple, setup()));
  EXPECT_TRUE(failed.starts_with("cross-compiling for aarch64-unknown-linux-musl failed.")) << failed;
  EXPECT_NE(failed.find("dpkg --add-architecture arm64"), std::string::npos) << failed;
  EXPECT_NE(failed.find("server deploy --bin <path>"), std::string::npos) << failed;
}

// The build goes into a directory of its own; the source tree is only read.
TEST_F(CrossBuild, BuildsBothProgramsWithTheToolchainOrNamesTheMissingOne) {
  tool("login", "aarch64-linux-gnu-g++", "");
  // This cmake exits with 0 but leaves out plaxon, so the error has to come from looking for the
  // files after the build and not from an exit status.
  cmake("plaxond");
  const fs::path build = dir_ / "cache" / kTriple;
  const fs::path out = build / "bin";
  EXPECT_EQ(error_of(cross_build_programs(kTriple, setup())),
            "expected built binary at " + (out / "plaxon").string() + " but it is missing");

  // The script appends to its log, so the lines of the first build must go before the log is
  // compared as a whole.
  fs::remove(dir_ / "cmake.log");
  cmake("plaxond plaxon");
  const auto built = cross_build_programs(kTriple, setup());
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_EQ(built->daemon, out / "plaxond");
  EXPECT_EQ(built->client, out / "plaxon");
  EXPECT_TRUE(fs::is_empty(dir_ / "src"));

  // The cleaned search list is also the PATH that cmake receives: login first, then tools, with
  // the empty entry and the repeat gone.
  const std::string path = (dir_ / "login").string() + ":" + (dir_ / "tools").string();
  const fs::path toolchain = build / "toolchain.cmake";
  // Two lines in this order prove that configuring comes before building, and that both calls use
  // the same build directory and PATH.
  EXPECT_EQ(read(dir_ / "cmake.log"), path + "|-S " + (dir_ / "src").string() + " -B " + build.string() +
                                          " -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=" + toolchain.string() +
                                          "\n" + path + "|--build " + build.string() + " --target plaxond plaxon\n");
  const auto chain = read(toolchain);
  EXPECT_NE(chain.find("set(CMAKE_SYSTEM_NAME Linux)\nset(CMAKE_SYSTEM_PROCESSOR aarch64)\n"), std::string::npos);
  // The compiler is written with the full path where the search found it, so cmake need not look
  // it up again.
  EXPECT_NE(chain.find("set(CMAKE_CXX_COMPILER \"" + (dir_ / "login" / "aarch64-linux-gnu-g++").string() + "\")"),
            std::string::npos)
      << chain;
}

TEST(CrossBuildRoot, TheCacheDirectoryElseHomes) {
  EXPECT_EQ(cross_build_root(paths::Environment{{"XDG_CACHE_HOME", "/c"}, {"HOME", "/h"}}),
            fs::path("/c/plaxon/cross"));
  // A relative XDG_CACHE_HOME is ignored, as the XDG base directory rules ask, and .cache under
  // HOME is used.
  EXPECT_EQ(cross_build_root(paths::Environment{{"XDG_CACHE_HOME", "rel"}, {"HOME", "/h"}}),
            fs::path("/h/.cache/plaxon/cross"));
  // With neither variable set there is no root to offer, and the caller gets an empty optional.
  EXPECT_EQ(cross_build_root(paths::Environment{}), std::nullopt);
}

}  // namespace
}  // namespace plaxon::client
