// Pure rules of sessions: ids, the program and shown command, the replay
// ring and its chunk buffers, the reflow rule.
#include <gtest/gtest.h>

#include "session/chunk_pool.hpp"
#include "session/core.hpp"
#include "session/program.hpp"
#include "session/ring.hpp"
#include "session/session_id.hpp"
#include "session/settings.hpp"

namespace plaxon::session {
namespace {

// The id is the number times 0x9e3779b1, kept to 32 bits, XORed with the nanoseconds and written
// as eight hex digits. For number 3 and 999999999 ns the product is 0xdaa66d13, and XOR with
// 0x3b9ac9ff gives e13ca4ec.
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
  // The value is the part within a second, so it has to stay below one billion.
  EXPECT_LT(clock_nanos(), 1000000000u);
}

// One leading plus is accepted. Zero, a minus, a leading space and trailing text give nullopt, and
// so does 4294967296, one more than 32 bits can hold.
TEST(DaemonSettings, ANumberReplacesItsDefaultAndAnythingElseLeavesIt) {
  const std::pair<const char*, std::optional<std::uint32_t>> numbers[] = {
      {"+5", 5},
      {"1", 1},
      {"0", std::nullopt},
      {"abc", std::nullopt},
      {" 5", std::nullopt},
      {"-5", std::nullopt},
      {"5x", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"4294967296", std::nullopt},
  };
  for (const auto& [text, want] : numbers) EXPECT_EQ(setting_number(text), want) << text;
  // The second argument is an inclusive upper limit: 2000 passes, while 2001 is refused rather
  // than clamped.
  EXPECT_EQ(setting_number("2000", 2000), 2000u);
  EXPECT_EQ(setting_number("2001", 2000), std::nullopt);

  const Settings defaults;
  EXPECT_EQ(Settings::from_environment({}).stalled_client, defaults.stalled_client);
  const Settings set = Settings::from_environment({{"PLAXOND_SOCKET_WATCH_SECONDS", "1"},
                                                   {"PLAXOND_STALLED_CLIENT_SECONDS", "3"},
                                                   {"PLAXOND_WSS_SEND_STALL_SECONDS", "5"},
                                                   {"PLAXOND_HANGUP_GRACE_MS", "200"},
                                                   {"PLAXOND_KEYFRAME_EVERY", "+7"}});
  EXPECT_EQ(set.socket_watch, std::chrono::seconds(1));
  EXPECT_EQ(set.stalled_client, std::chrono::seconds(3));
  EXPECT_EQ(set.wss_send_stall, std::chrono::seconds(5));
  EXPECT_EQ(set.hangup_grace, std::chrono::milliseconds(200));
  EXPECT_EQ(set.keyframe_every, 7u);
  // A value that is too large, zero or not a number costs only its own setting, which keeps the
  // value of a default Settings.
  const Settings off = Settings::from_environment(
      {{"PLAXOND_HANGUP_GRACE_MS", "2001"}, {"PLAXOND_KEYFRAME_EVERY", "0"}, {"PLAXOND_SOCKET_WATCH_SECONDS", "x"}});
  EXPECT_EQ(off.hangup_grace, defaults.hangup_grace);
  EXPECT_EQ(off.keyframe_every, defaults.keyframe_every);
  EXPECT_EQ(off.socket_watch, defaults.socket_watch);
}

// An argv wins over a command: its first word is the program, the rest are arguments, and the
// words joined by spaces are shown. Without argv, a command runs through the first shell with
// -ilc, trimmed for running but shown as it came. A blank or absent command starts the second
// shell as a login shell, marked by the final true.
TEST(SessionProgram, ArgvCommandAndLoginShell) {
  const ProgramInputs bin{"/usr/bin/bash", "/bin/zsh", std::string("/st/bin")};
  // The PATH prefix is POSIX shell syntax that fish cannot run, so a fish command goes through
  // without it, as it does when there is no directory to add.
  const ProgramInputs fish{"/usr/bin/fish", "/bin/zsh", std::string("/st/bin")};
  // The space and the apostrophe force quoting: the path goes in single quotes, and its own quote
  // closes them, adds an escaped quote and opens them again.
  const ProgramInputs spaced{"/bin/sh", "/bin/sh", std::string("/my st/it's")};
  const ProgramInputs none{"/bin/bash", "/bin/bash", std::nullopt};
  auto spec = [](std::vector<std::string> argv, std::optional<std::string> command) {
    protocol::CreateSpec s;
    s.argv = std::move(argv);
    s.command = std::move(command);
    return s;
  };
  // In the expected PATH prefix the colon is added only when PATH is already non-empty, because an
  // empty entry in PATH stands for the current directory.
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
  // A dash before the base name is how a shell learns that it is a login shell. The path "/" has
  // no base name, so sh takes its place.
  EXPECT_EQ(login_argv0("/usr/bin/zsh"), "-zsh");
  EXPECT_EQ(login_argv0("/"), "-sh");
  EXPECT_EQ(shell_quote_path(""), "''");
}

// Which sessions' own programs are shells at their prompt, and which run a
// command (and so keep the session busy while they live).
TEST(SessionProgram, InteractiveShellArgv) {
  // A shell counts only while its arguments name neither a command nor a script. The c in -ilc has
  // to be found among other letters, yet --norc also ends in c and must not match. python3 can
  // prompt too, but it is not a shell.
  const struct {
    std::vector<std::string> argv;
    bool shell;
  } cases[] = {
      {{"-bash"}, true},
      {{"/bin/zsh"}, true},
      {{"bash", "--norc"}, true},
      {{"bash", "-il"}, true},
      {{"fish", "--login"}, true},
      {{"sh", "-c", "sleep 300"}, false},
      {{"/bin/bash", "-ilc", "make"}, false},
      {{"fish", "--command", "make"}, false},
      {{"sh", "job.sh"}, false},
      {{"sleep", "300"}, false},
      {{"python3"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::string words;
    for (const auto& w : c.argv) words += w + " ";
    EXPECT_EQ(interactive_shell_argv(c.argv), c.shell) << words;
  }
}

// The ring drops whole chunks from the front: the third 50000 bytes push out the first, and the
// length returns to 100000. From then on the start of the stream is gone, so the ring can no
// longer rebuild the screen.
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
  // stream_offset counts every appended byte, dropped ones included. first_offset is that less
  // what is still held: 200000 - 100000 = 100000.
  EXPECT_EQ(ring.stream_offset(), 200000u);
  EXPECT_EQ(ring.first_offset(), 100000u);
}

TEST(ChunkPool, AShortReadIsCopiedIntoAReusedBufferOfItsSizeClass) {
  const auto& pool = ChunkPool::shared();
  // The lengths step across 256 and 4096, where an off-by-one in class_of would pick a class too
  // small or too large.
  for (std::size_t n : {std::size_t{1}, std::size_t{255}, std::size_t{256}, std::size_t{257}, std::size_t{4095},
                        std::size_t{4096}, std::size_t{40000}, ChunkPool::kBufferBytes - 1}) {
    const std::size_t c = ChunkPool::class_of(n);
    EXPECT_GE(ChunkPool::class_bytes(c), n) << n;  // holds it, at most twice over
    EXPECT_TRUE(c == 0 || ChunkPool::class_bytes(c) < 2 * n) << n;

    auto buffer = pool->take();
    ASSERT_EQ(buffer->size(), ChunkPool::kBufferBytes);
    for (std::size_t i = 0; i < n; ++i) (*buffer)[i] = static_cast<std::uint8_t>(i * 7);
    Chunk chunk = pool->chunk_of(buffer, n);
    // Up to half a buffer is copied out. Above that chunk_of takes the buffer itself, and put_back
    // is then handed an empty pointer.
    const bool copied = n <= ChunkPool::kBufferBytes / 2;
    ASSERT_EQ(static_cast<bool>(buffer), copied) << n;  // a short read leaves the read buffer with the caller
    pool->put_back(std::move(buffer));
    ASSERT_EQ(chunk->size(), n);
    EXPECT_EQ((*chunk)[n - 1], static_cast<std::uint8_t>((n - 1) * 7));

    // The address is kept only to compare with later; the chunk that owned it is released first.
    const auto* storage = chunk->data();
    // The pool is shared, so the free count is measured here instead of assumed to be zero.
    // keep(c) caps it, hence the min below.
    const std::size_t free_before = pool->free_in(c);
    chunk.reset();  // the last holder lets go: the buffer waits in its class
    EXPECT_EQ(pool->free_in(c), std::min(free_before + 1, ChunkPool::keep(c))) << n;
    // After a copied read the storage comes back through chunk_of, which draws on class c. After a
    // longer one take() hands it out and chunk_of passes it on.
    auto again = pool->take();
    Chunk next = pool->chunk_of(again, n);
    EXPECT_EQ(next->data(), storage) << n;
    pool->put_back(std::move(again));
  }

  auto full = pool->take();  // a read of more than half is the chunk itself
  const auto* storage = full->data();
  // Half a buffer plus one byte is the shortest read that is not copied. The chunk then owns the
  // storage until reset() returns it to the pool.
  Chunk chunk = pool->chunk_of(full, ChunkPool::kBufferBytes / 2 + 1);
  EXPECT_FALSE(full);
  EXPECT_EQ(chunk->data(), storage);
  chunk.reset();
  EXPECT_EQ(pool->take()->data(), storage);
}

// The rule reads the shown command, so it must also know "/bin/zsh (login shell)", the text
// choose_program gives a session started without a command. Shells do not reflow, whether named
// with a dash or a path; vim and htop do.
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
