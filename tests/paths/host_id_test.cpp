// Host id reading and creation, and state-file adoption between the socket's
// directory and the state directory.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "paths/host_id.hpp"
#include "paths/paths.hpp"
#include "temp_dir.hpp"

namespace plaxon::paths {
namespace {

using testing::TempDir;

// Exercises the host id file and the adoption of state files against scratch directories, steering
// the code by an injected Environment instead of the process's own variables. The id tests go
// through read_host_id and ensure_host_id and then look at the bytes and mode on disk. The
// adoption tests share a fixture that puts the socket's directory and the state directory under
// one root, and compare both sides after adopt_state_file. write and read work in binary mode, so
// a stray line end shows up in a comparison.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The prefix and 32 hex digits make 34 characters. Both letter cases occur, so reading is shown to
// take upper case although created ids hold lower case alone.
const std::string kId = "h_0123456789abcdef0123456789ABCDEF";

TEST(HostId, ReadingAcceptsOnlyWellFormedIds) {
  TempDir tmp;
  const fs::path file = tmp / "host.id";
  struct Case {
    std::string content;
    bool ok;
  };
  // Blanks and line ends around the id are dropped, and what is left must fit exactly: 33 or 35
  // characters, another prefix, a last digit of g and an empty file are each refused.
  for (const Case& c : {Case{kId, true}, Case{kId + "\n", true}, Case{"  " + kId + "\r\n", true},
                        Case{kId.substr(0, 33), false}, Case{kId + "0", false}, Case{"x_" + kId.substr(2), false},
                        Case{"h_0123456789abcdef0123456789ABCDEg", false}, Case{"", false}}) {
    write(file, c.content);
    auto id = read_host_id(file);
    EXPECT_EQ(id.has_value(), c.ok) << c.content;
    if (c.ok)
      EXPECT_EQ(*id, kId);
    else
      EXPECT_EQ(id.error().to_string(), "invalid host id in " + file.string());
  }
  // A missing file gives a different error from a malformed one. Just the start of the text is
  // compared, up to the colon before the cause.
  fs::remove(file);
  auto missing = read_host_id(file);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("reading host id " + file.string() + ": "));
}

TEST(HostId, CreatedOncePrivateAndThenKept) {
  TempDir tmp;
  // XDG_RUNTIME_DIR keeps the socket's directory inside the scratch tree; without it the path
  // would fall back to the shared temporary directory.
  const Environment env{{"HOME", tmp.path().string()}, {"XDG_RUNTIME_DIR", (tmp / "run").string()}};
  auto first = ensure_host_id(env);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->size(), 34u);
  // The search starts at index 2 to skip the prefix, whose h and underscore are not in the set;
  // npos means the other 32 characters are lower-case hex.
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef", 2), std::string::npos);
  const auto path = *host_id_path(env);
  EXPECT_EQ(read(path), *first);  // no line end
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ensure_host_id(env).value_or(""), *first);

  write(path, "garbage");
  auto corrupt = ensure_host_id(env);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(read(path), "garbage");  // never replaced
}

// A creation that fails names its step, and leaves no partial id behind, so
// the next start creates one instead of refusing a torn file for good: the
// file cannot be created (the state directory is a regular file), or the
// write is cut short (a file-size limit below the id's 34 bytes).
TEST(HostId, AFailedCreationNamesItsStepAndLeavesNoId) {
  struct Case {
    // The verb the error text has to begin with.
    const char* step;
    // Runs once the state directory exists. The closure it returns must run before the second
    // creation is tried.
    std::function<std::function<void()>(const fs::path& state)> fault;  // returns the mend
  };
  const Case cases[] = {
      {"creating",
       [](const fs::path& state) {
         // The directory was already created by state_dir, so it has to go before a regular file
         // can take its name.
         fs::remove_all(state);
         write(state, "");
         return std::function<void()>([state] { fs::remove(state); });
       }},
      {"writing",
       [](const fs::path&) {
         struct rlimit old_limit {};
         ::getrlimit(RLIMIT_FSIZE, &old_limit);
         // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
         // ignored, the write fails with EFBIG instead.
         auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
         // Just the soft limit is lowered. The hard limit stays, so an unprivileged process can
         // raise the soft one again afterwards.
         struct rlimit small = old_limit;
         small.rlim_cur = 16;
         EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
         // Captures by value, because the closure runs after this lambda's locals are gone.
         return std::function<void()>([old_limit, old_handler] {
           ::setrlimit(RLIMIT_FSIZE, &old_limit);
           ::signal(SIGXFSZ, old_handler);
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    TempDir tmp;
    const Environment env{{"HOME", tmp.path().string()}, {"XDG_RUNTIME_DIR", (tmp / "run").string()}};
    // Both paths are taken before the fault is set: state_dir creates the directory, and once a
    // regular file stands in its place there would be no value to dereference.
    const auto state = *state_dir(env);
    const auto path = *host_id_path(env);
    auto mend = c.fault(state);
    auto failed = ensure_host_id(env);
    // Mended ahead of the assertions, since a failing ASSERT returns from the test at once and
    // would leave the file-size limit on the whole process.
    mend();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().to_string().starts_with(fmt::format("{} host id {}: ", c.step, path.string())))
        << failed.error().to_string();
    EXPECT_FALSE(fs::exists(path));
    // The same environment must now succeed, which a leftover partial id would prevent, as a
    // malformed file is refused and not replaced.
    auto next = ensure_host_id(env);
    ASSERT_TRUE(next) << next.error().to_string();
    EXPECT_EQ(read(path), *next);
  }
}

// XDG_RUNTIME_DIR is the scratch directory itself, so the socket's directory resolves to plaxond
// inside it, while HOME leads to .local/state/plaxon. tmp has to stay the first member: members
// are initialised in order of declaration and the others are built from it.
struct Adoption : ::testing::Test {
  TempDir tmp;
  Environment env{{"HOME", tmp.path().string()}, {"XDG_RUNTIME_DIR", tmp.path().string()}};
  fs::path socket_dir = tmp / "plaxond";
  fs::path state = tmp / ".local/state/plaxon";

  void SetUp() override {
    fs::create_directories(socket_dir);
    fs::create_directories(state);
  }
  // Directory iteration has no set order, so the names are sorted; a leading dot sorts before
  // letters, which puts .adopt.lock first. Hidden names are listed too, so a leftover temporary
  // would show.
  std::vector<std::string> state_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(state)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(Adoption, MovesAFileTheStateDirectoryLacks) {
  write(socket_dir / "pair.token", "secret");
  adopt_state_file("pair.token", env);
  EXPECT_EQ(read(state / "pair.token"), "secret");
  EXPECT_FALSE(fs::exists(socket_dir / "pair.token"));
  // The lock file stays in the state directory after the move, so it belongs in the exact listing.
  EXPECT_EQ(state_entries(), (std::vector<std::string>{".adopt.lock", "pair.token"}));
}

TEST_F(Adoption, LeavesBothWhenTheTargetExistsAndDoesNothingWithoutASource) {
  write(socket_dir / "wss.bind", "old");
  write(state / "wss.bind", "new");
  adopt_state_file("wss.bind", env);
  EXPECT_EQ(read(socket_dir / "wss.bind"), "old");
  EXPECT_EQ(read(state / "wss.bind"), "new");

  // roster.json is in neither directory, and the call must not leave an empty target behind.
  adopt_state_file("roster.json", env);
  EXPECT_EQ(state_entries(), (std::vector<std::string>{".adopt.lock", "wss.bind"}));  // no temporary left
}

TEST_F(Adoption, NothingMovesWhenTheSocketIsOverridden) {
  // With PLAXOND_SOCK set, the state directory is the socket's own directory, so source and target
  // would be one and the same file.
  const Environment overridden{{"HOME", tmp.path().string()}, {"PLAXOND_SOCK", (socket_dir / "s.sock").string()}};
  write(socket_dir / "host.id", kId);
  adopt_state_file("host.id", overridden);
  EXPECT_TRUE(fs::exists(socket_dir / "host.id"));
  EXPECT_EQ(ensure_host_id(overridden).value_or(""), kId);  // state dir is the socket's directory
}

TEST_F(Adoption, RacingAdoptersEndWithOneTargetAndNoSource) {
  write(socket_dir / "tombstones.json", "[]");
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) {
    // Separate processes make the adopters contend as different daemons would, sharing nothing but
    // the file system.
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The child leaves through _exit, so neither the fixture's destructor, which would remove
      // the scratch directory under the others, nor the rest of the test program runs in it.
      adopt_state_file("tombstones.json", env);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  // Every adopter has to be finished before the directories are inspected.
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(read(state / "tombstones.json"), "[]");
  EXPECT_FALSE(fs::exists(socket_dir / "tombstones.json"));
  EXPECT_EQ(state_entries(), (std::vector<std::string>{".adopt.lock", "tombstones.json"}));
}

}  // namespace
}  // namespace plaxon::paths
