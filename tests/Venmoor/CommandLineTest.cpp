// The command line: usage, the service table (what each word passes on),
// unknown words, and the repl entry with its checks on the shim's path.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "GuestLog.hpp"
#include "Venmoor/Support/CommandLine.hpp"

namespace VenmoorSupport {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

/// Records each call as one line: entry, action and what it received.
class Recording : public CommandLineServiceHandling {
 public:
  // Filled in call order. A test compares the whole vector, so a missing call and a second one
  // both show up.
  std::vector<std::string> calls;
  // An absent optional prints as "(none)", which keeps it apart from an empty string, printed as
  // nothing at all.
  static std::string text(const std::optional<std::string>& value) { return value ? *value : "(none)"; }
  static std::string text(const Strings& list) {
    std::string out = "[";
    // The opening bracket makes the size 1, so the first word gets no comma before it: t1 and t2
    // become "[t1,t2]", and an empty list stays "[]".
    for (const auto& s : list) out += (out.size() > 1 ? "," : "") + s;
    return out + "]";
  }
  // The 5 differs from both 0 and the status 1 of a rejected command, so a caller that sees 5
  // knows that the entry's own status was passed through unchanged.
  std::int32_t record(std::string line) {
    calls.push_back(std::move(line));
    return 5;
  }
  // Like the other overrides, it puts a fixed tag in front of what it received, so a call that
  // lands in the wrong entry gives a different line.
  std::int32_t contacts(const std::string& a) override { return record("contacts " + a); }
  std::int32_t health(const std::string& a, const std::optional<std::string>& b, const Strings& t) override {
    return record("health " + a + " " + text(b) + " " + text(t));
  }
  // Two entries serve the word "notifications". The tag "delivered" tells this one from the plain
  // notifications entry below.
  std::int32_t deliveredNotifications(const std::string& a, const std::optional<std::string>& b) override {
    return record("delivered " + a + " " + text(b));
  }
  std::int32_t dns(const std::string& a, const Strings& args) override { return record("dns " + a + " " + text(args)); }
  std::int32_t dynamicStore(const std::string& a, const Strings& args) override {
    return record("dynamic-store " + a + " " + text(args));
  }
  std::int32_t photos(const std::string& a) override { return record("photos " + a); }
  std::int32_t notifications(const std::string& a, const std::optional<std::string>& b) override {
    return record("notifications " + a + " " + text(b));
  }
  std::int32_t privacy(const std::string& a, const Strings& args) override {
    return record("privacy " + a + " " + text(args));
  }
  std::int32_t proxy(const std::string& a, const Strings& args) override {
    return record("proxy " + a + " " + text(args));
  }
  std::int32_t accessibility(const std::string& a, const Strings& args) override {
    return record("accessibility " + a + " " + text(args));
  }
  std::int32_t orientation(const std::string& a, const Strings& args) override {
    return record("orientation " + a + " " + text(args));
  }
  // The path is a plain string, not an optional: an entry call is made only once a path was given.
  // The word "start" is not passed on, so it does not appear in the line.
  std::int32_t repl(const std::optional<std::string>& a, const std::string& path, const Strings& more) override {
    return record("repl " + text(a) + " " + path + " " + text(more));
  }
};

TEST(CommandLine, EachServiceWordReachesItsEntry) {
  GuestLog log;
  // Each pair holds the words after the program's name and the one line they must produce. "health
  // list" has no third word, so it arrives as "(none)" with an empty list. "notifications
  // delivered com.a extra" loses its last word, since that entry takes a single optional. For repl
  // the first word after "start" is the optional, the second the path, and the rest the list.
  const std::vector<std::pair<Strings, std::string>> cases = {
      {{"contacts", "clear"}, "contacts clear"},
      {{"health", "approve", "com.a"}, "health approve com.a []"},
      {{"health", "revoke", "com.a", "t1", "t2"}, "health revoke com.a [t1,t2]"},
      {{"health", "list"}, "health list (none) []"},
      {{"notifications", "delivered", "com.a", "extra"}, "delivered delivered com.a"},
      {{"notifications", "clear-delivered"}, "delivered clear-delivered (none)"},
      {{"notifications", "list"}, "notifications list (none)"},
      {{"dns", "set", "1.1.1.1", "8.8.8.8"}, "dns set [1.1.1.1,8.8.8.8]"},
      {{"proxy", "clear"}, "proxy clear []"},
      {{"dynamic-store", "snapshot", "dns"}, "dynamic-store snapshot [dns]"},
      {{"photos", "clear"}, "photos clear"},
      {{"privacy", "approve", "com.a", "camera"}, "privacy approve [com.a,camera]"},
      {{"accessibility", "describe", "--pid", "3"}, "accessibility describe [--pid,3]"},
      {{"orientation", "get"}, "orientation get []"},
      {{"repl", "start", "x", "/shim.so", "/more.so"}, "repl x /shim.so [/more.so]"},
  };
  for (const auto& [words, call] : cases) {
    // A fresh recorder for each case, so the comparison below also proves that exactly one call
    // was made.
    Recording services;
    // The first element is the program's own path, as in argv, so the service word sits at index
    // 1.
    Strings arguments{"/guest/Venmoor"};
    arguments.insert(arguments.end(), words.begin(), words.end());
    EXPECT_EQ(BridgeCommandLine::run(arguments, services), 5) << call;
    EXPECT_EQ(services.calls, Strings{call});
  }
}

// In every case here the command line itself answers with status 1, before any service is called.
TEST(CommandLine, TooFewWordsUnknownWordsAndBadReplStartsAreLoggedWithStatusOne) {
  struct Case {
    Strings arguments;
    Strings lines;
  };
  const std::string services =
      "contacts, dns, dynamic-store, photos, notifications, health, privacy, proxy, accessibility, orientation, repl";
  // The listed lines must be among those logged, but others may be there too: the empty command
  // line checks the usage line only, where "Venmoor" stands in for the absent program path. A repl
  // path that is empty gets the same answer as one that is absent.
  const std::vector<Case> cases = {
      {{"/guest/Venmoor"},
       {"Usage: /guest/Venmoor <service> <action> [args...]", "Services: " + services,
        "Actions: clear, approve, revoke, check, set, list, delivered, clear-delivered, snapshot, restore"}},
      {{}, {"Usage: Venmoor <service> <action> [args...]"}},
      {{"/guest/Venmoor", "contacts"}, {"Usage: /guest/Venmoor <service> <action> [args...]"}},
      {{"/guest/Venmoor", "foo", "bar"}, {"Unknown service: foo", "Available services: " + services}},
      {{"/guest/Venmoor", "repl", "stop"}, {"Unknown repl action: stop"}},
      {{"/guest/Venmoor", "repl", "start", "x"}, {"repl start requires the shim's path as its second argument"}},
      {{"/guest/Venmoor", "repl", "start", "x", ""}, {"repl start requires the shim's path as its second argument"}},
  };
  for (const auto& c : cases) {
    GuestLog log;
    Recording recording;
    EXPECT_EQ(BridgeCommandLine::run(c.arguments, recording), 1);
    // A rejected command must reach no entry, so it cannot have changed anything by the time the
    // message is logged.
    EXPECT_TRUE(recording.calls.empty());
    for (const auto& line : c.lines) EXPECT_TRUE(log.contains(line)) << line;
  }
}

/// The repl entry loads only libraries inside the guest's resources
/// directory (this test program's directory).
class Repl : public ::testing::Test {
 protected:
  // Declared before the services, so it is set up before they are and is destroyed after them.
  GuestLog log;
  CommandLineServices services{std::nullopt, 0};
  // On Linux this link names the running program; canonical resolves it to the real file. Members
  // are initialised in the order of declaration, so this one has to stay above the shim's path,
  // which is built from it.
  fs::path resources = fs::canonical("/proc/self/exe").parent_path();
  fs::path shim = resources / "libvenmoor_test_shim.so";

  // Calling back() on an empty vector is undefined, so an empty log gives an empty string and the
  // expectation fails with a readable message.
  std::string lastLine() const {
    auto lines = log.lines();
    return lines.empty() ? "" : lines.back();
  }
};

TEST_F(Repl, RunsTheShimsEntryAndReturnsItsStatus) {
  // Ends the test at once when the shim was not built beside the test program, rather than letting
  // the load fail for a less obvious reason.
  ASSERT_TRUE(fs::exists(shim));
  // The test shim answers 7 to "seven" and 3 when there is no first value, so the two statuses
  // show that the optional reaches it in both forms.
  EXPECT_EQ(services.repl("seven", shim.string(), {}), 7);
  // Every further library is loaded, each one itself.
  auto further = resources / ("venmoor-test-further-" + std::to_string(::getpid()) + ".so");
  // A copy is a file of its own, so the loader cannot take it for a library it already holds. The
  // pid in the name keeps parallel runs apart, and overwriting copes with a leftover of the same
  // name.
  fs::copy_file(resources / "libvenmoor_test_plain.so", further, fs::copy_options::overwrite_existing);
  EXPECT_EQ(services.repl(std::nullopt, shim.string(), {further.string()}), 3);
  // RTLD_NOLOAD loads nothing and gives a handle only for a library that is already resident, so a
  // non-null result proves that repl loaded the file and left it open.
  EXPECT_NE(::dlopen(further.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
  fs::remove(further);
}

TEST_F(Repl, RefusesLibrariesFromOutsideOrWritableByOthers) {
  // A copy outside the resources directory, and a link to it from inside.
  auto outside = log.home() / "shim.so";
  fs::copy_file(shim, outside);
  auto link = resources / ("venmoor-test-link-" + std::to_string(::getpid()) + ".so");
  // The link's own path lies inside the resources directory and only its target lies outside.
  // Refusing it takes a check of the resolved path; comparing the text of the given path would let
  // it through.
  fs::create_symlink(outside, link);
  EXPECT_EQ(services.repl("seven", outside.string(), {}), 1);
  EXPECT_TRUE(lastLine().starts_with("Failed to load the shim at " + outside.string() + ": not inside")) << lastLine();
  EXPECT_EQ(services.repl("seven", link.string(), {}), 1);
  EXPECT_TRUE(lastLine().starts_with("Failed to load the shim at " + link.string() + ": not inside")) << lastLine();
  fs::remove(link);

  auto shared = resources / ("venmoor-test-shared-" + std::to_string(::getpid()) + ".so");
  // The mode is changed on a copy, because the other tests need the real shim to stay acceptable.
  fs::copy_file(shim, shared);
  ::chmod(shared.c_str(), 0664);
  // Mode 0664 lets the group write. The file is in the right directory and belongs to this user,
  // so the write bit alone is what gets it refused.
  EXPECT_EQ(services.repl("seven", shared.string(), {}), 1);
  EXPECT_EQ(lastLine(), "Failed to load the shim at " + shared.string() +
                            ": not a regular file of this user that only its owner may write");
  // A further library is checked the same way.
  EXPECT_EQ(services.repl("seven", shim.string(), {shared.string()}), 1);
  // The shim passes its checks in this call, so the status 1 comes from the second library. Its
  // message names the file without the words "the shim at".
  EXPECT_TRUE(lastLine().starts_with("Failed to load " + shared.string() + ": ")) << lastLine();
  fs::remove(shared);
}

TEST_F(Repl, AShimWithoutTheEntryIsReported) {
  // Any library of this user in the resources directory without the entry.
  auto plain = resources / ("venmoor-test-plain-" + std::to_string(::getpid()) + ".so");
  // The copy meets the rules on place, owner and mode, so loading succeeds and the search for the
  // entry is the step that fails.
  fs::copy_file(resources / "libvenmoor_test_plain.so", plain);
  EXPECT_EQ(services.repl("seven", plain.string(), {}), 1);
  EXPECT_TRUE(lastLine().starts_with("The shim is missing QZReplServeSocket: ")) << lastLine();
  fs::remove(plain);
}

}  // namespace
}  // namespace VenmoorSupport
