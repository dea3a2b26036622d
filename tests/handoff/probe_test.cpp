// The contract probe against small scripts standing in for candidate binaries.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "handoff/probe.hpp"

namespace plaxon::handoff {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs probe_handoff_contract on shell scripts that answer well, badly or not at all. Each test
// gets a directory named after the process id, script() writes an executable candidate into it,
// and the probe starts that candidate with "handoff --probe" and compares its output with kLine.
// Success yields the candidate's resolved path; a refusal is checked by how its message starts, or
// in full for the timeout.
class Probe : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("handoff-probe-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string script(const std::string& name, const std::string& body) {
    const fs::path path = dir_ / name;
    // The temporary stream is closed at the end of this statement. A script still open for writing
    // could not be executed.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
  }

  fs::path dir_;
};

const std::string kLine = "plaxond-handoff 1";

TEST_F(Probe, Outcomes) {
  const std::string good = script("good", "echo 'plaxond-handoff 1'");
  fs::create_symlink(good, dir_ / "link");
  struct Case {
    const char* name;
    std::string path;
    std::string error;  // empty: accepted
  };
  // A right answer needs both the line and exit status 0: "old" prints the line and is still
  // refused. The line end is optional, since the answer made with printf is quoted just as it
  // stands. In the last case 4095 letters precede a two-byte character, so keeping 4096 bytes
  // splits it.
  const Case cases[] = {
      {"relative path", "bin/plaxond", "bin/plaxond is not an absolute path"},
      {"missing file", (dir_ / "none").string(), "resolving " + (dir_ / "none").string() + ": "},
      {"directory", dir_.string(), dir_.string() + " is not a regular file"},
      {"good with line end", good, ""},
      {"link to good", (dir_ / "link").string(), ""},
      {"other contract", script("two", "printf 'plaxond-handoff 2'"),
       (dir_ / "two").string() + R"( speaks "plaxond-handoff 2" where this daemon speaks "plaxond-handoff 1")"},
      {"exits 2", script("old", "echo 'plaxond-handoff 1'; exit 2"),
       (dir_ / "old").string() + " does not implement the handoff contract (handoff --probe exited 2)"},
      {"arguments passed", script("args", R"([ "$1 $2" = "handoff --probe" ] && echo 'plaxond-handoff 1')"), ""},
      // Writes far more than a pipe holds before the line: it is drained,
      // exits, and is judged by what it said.
      {"chatty", script("chatty", "head -c 1000000 /dev/zero | tr '\\0' x; echo; echo 'plaxond-handoff 1'"),
       (dir_ / "chatty").string() + R"( speaks "xxxx)"},
      // The line, then more blanks than the probe keeps, then a word: the
      // answer is not the line.
      {"padded past what is kept",
       script("padded", "printf 'plaxond-handoff 1'; head -c 5000 /dev/zero | tr '\\0' ' '; echo x"),
       (dir_ / "padded").string() + R"( speaks "plaxond-handoff 1" where)"},
      {"padded with blanks only",
       script("blanks", "printf 'plaxond-handoff 1'; head -c 5000 /dev/zero | tr '\\0' ' '; echo"), ""},
      // Valid UTF-8 whose kept part ends inside a character.
      {"cut inside a character", script("cut", "head -c 4095 /dev/zero | tr '\\0' x; printf '\\303\\251 more'"),
       (dir_ / "cut").string() + R"( speaks "xxxx)"},
  };
  for (const auto& c : cases) {
    // The scripts finish quickly; the long limit keeps a busy machine from turning a slow start
    // into a failure.
    auto result = probe_handoff_contract(c.path, kLine, 20s);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().to_string();
      // The link case must return the path of the script behind it, not the link's own.
      EXPECT_EQ(*result, fs::canonical(c.path).string()) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_TRUE(result.error().to_string().starts_with(c.error)) << c.name << ": " << result.error().to_string();
    }
  }
}

TEST_F(Probe, HungCandidateIsKilledAfterTheLimit) {
  // With exec the sleep takes over the shell's process. Otherwise it would be a child that could
  // outlive a killed shell and keep the output pipe open.
  const std::string hung = script("hung", "exec sleep 1000");
  auto result = probe_handoff_contract(hung, kLine, 1s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), hung + " did not answer handoff --probe within 1s");
}

}  // namespace
}  // namespace plaxon::handoff
