// Pure rules of sessions: ids, the program and shown command, the replay
// ring, the reflow rule.
#include <gtest/gtest.h>

#include "session/core.hpp"
#include "session/program.hpp"
#include "session/ring.hpp"
#include "session/session_id.hpp"

namespace plaxon::session {
namespace {

TEST(SessionId, MixesNumberAndClock) {
  struct Case {
    std::uint32_t number, nanos;
    const char* id;
  } cases[] = {
      {1, 0, "9e3779b1"},          {2, 0, "3c6ef362"},  // wraps at 32 bits
      {1, 0x9e3779b1, "00000000"}, {0, 5, "00000005"},  // zero-padded
      {3, 999999999, "e13ca4ec"},
  };
  for (const auto& c : cases) EXPECT_EQ(session_id_from(c.number, c.nanos), c.id) << c.number;
  EXPECT_LT(clock_nanos(), 1000000000u);
}

TEST(SessionProgram, ArgvCommandAndLoginShell) {
  const ProgramInputs bin{"/usr/bin/bash", "/bin/zsh", std::string("/st/bin")};
  const ProgramInputs fish{"/usr/bin/fish", "/bin/zsh", std::string("/st/bin")};
  const ProgramInputs spaced{"/bin/sh", "/bin/sh", std::string("/my st/it's")};
  const ProgramInputs none{"/bin/bash", "/bin/bash", std::nullopt};
  auto spec = [](std::vector<std::string> argv, std::optional<std::string> command) {
    protocol::CreateSpec s;
    s.argv = std::move(argv);
    s.command = std::move(command);
    return s;
  };
  struct Case {
    protocol::CreateSpec spec;
    ProgramInputs inputs;
    SessionProgram expected;
  } cases[] = {
      {spec({"vim", "-u", "x"}, "ignored"), bin, {"vim", {"-u", "x"}, "vim -u x", false}},
      {spec({}, "  ls -l "),
       bin,
       {"/usr/bin/bash", {"-ilc", "PATH=/st/bin${PATH:+\":$PATH\"}; export PATH; ls -l"}, "  ls -l ", false}},
      {spec({}, "ls"), fish, {"/usr/bin/fish", {"-ilc", "ls"}, "ls", false}},
      {spec({}, "ls"),
       spaced,
       {"/bin/sh", {"-ilc", "PATH='/my st/it'\\''s'${PATH:+\":$PATH\"}; export PATH; ls"}, "ls", false}},
      {spec({}, "ls"), none, {"/bin/bash", {"-ilc", "ls"}, "ls", false}},
      {spec({}, " \t"), bin, {"/bin/zsh", {}, " \t", true}},
      {spec({}, std::nullopt), bin, {"/bin/zsh", {}, "/bin/zsh (login shell)", true}},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_program(c.spec, c.inputs), c.expected) << c.expected.shown;
  EXPECT_EQ(login_argv0("/usr/bin/zsh"), "-zsh");
  EXPECT_EQ(login_argv0("/"), "-sh");
  EXPECT_EQ(shell_quote_path(""), "''");
}

TEST(ReplayRing, FourChunksOfFiftyThousand) {
  ReplayRing ring;
  auto chunk = [] { return std::make_shared<const std::vector<std::uint8_t>>(50000, 'x'); };
  ring.append(chunk());
  ring.append(chunk());
  EXPECT_EQ(ring.length(), 100000u);
  EXPECT_TRUE(ring.reconstructs_screen());
  ring.append(chunk());
  EXPECT_EQ(ring.length(), 100000u);
  EXPECT_FALSE(ring.reconstructs_screen());
  ring.append(chunk());
  EXPECT_EQ(ring.length(), 100000u);
  EXPECT_EQ(ring.chunks().size(), 2u);
  EXPECT_EQ(ring.stream_offset(), 200000u);
  EXPECT_EQ(ring.first_offset(), 100000u);
}

TEST(SizeRule, ReflowFollowsTheProgram) {
  struct Case {
    const char* command;
    bool reflow;
  } cases[] = {{"-bash", false},   {"/bin/zsh", false},    {"", false}, {"/bin/zsh (login shell)", false},
               {"vim file", true}, {"/usr/bin/htop", true}};
  for (const auto& c : cases) EXPECT_EQ(SizeArbiter::reflow_for(c.command), c.reflow) << c.command;
}

}  // namespace
}  // namespace plaxon::session
