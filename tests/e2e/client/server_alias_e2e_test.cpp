// The hidden `server` session verbs and `server watch` against the real
// daemon.
#include <gtest/gtest.h>

#include <fstream>

#include "client_fixture.hpp"

namespace plaxon::e2e_client {
namespace {

class ServerAliases : public ::testing::Test {
 protected:
  Sandbox sandbox;
};

TEST_F(ServerAliases, CreateListSendAndKillOnTheDaemon) {
  const auto created = sandbox.plaxon({"server", "create", "--name", "alias-one"});
  ASSERT_EQ(created.status, 0) << created.out << created.err;
  const std::string id = created.out.substr(0, created.out.find('\n'));

  // A bare indented array, not the wrapped object of `tab ls --json`.
  const auto json = sandbox.plaxon({"server", "ls", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_TRUE(json.out.starts_with("[\n  {")) << json.out;
  EXPECT_NE(json.out.find("\"alias-one\""), std::string::npos) << json.out;
  const auto table = sandbox.plaxon({"server", "list"});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find(id), std::string::npos) << table.out;

  // The words travel joined by one space; --no-enter leaves the line open,
  // so the next send completes the same command.
  ASSERT_EQ(sandbox.plaxon({"server", "send", "alias-one", "echo", "'x", "y'"}).status, 0);
  const auto open = sandbox.plaxon({"server", "send", "alias-one", "--no-enter", "echo", "par"});
  ASSERT_EQ(open.status, 0) << open.out << open.err;
  EXPECT_EQ(open.out, "sent to " + id + "\n");
  ASSERT_EQ(sandbox.plaxon({"server", "send", "alias-one", "t-two"}).status, 0);
  std::string screen;
  EXPECT_TRUE(wait_until([&] {
    screen = sandbox.plaxon({"tab", "read", "alias-one"}).out;
    return has_line(screen, "x y") && has_line(screen, "part-two");
  })) << screen;
  EXPECT_FALSE(has_line(screen, "par")) << screen;

  const auto killed = sandbox.plaxon({"server", "kill", "alias-one"});
  EXPECT_EQ(killed.status, 0) << killed.out << killed.err;
  EXPECT_TRUE(wait_until([&] { return sandbox.plaxon({"server", "ls"}).out.find(id) == std::string::npos; }));
  EXPECT_EQ(sandbox.plaxon({"server", "kill", "alias-one"}).status, 1);
}

TEST_F(ServerAliases, WatchPrintsTheSubscription) {
  const auto out = sandbox.dir() / "watch.out";
  // The watch runs until the connection ends: it is stopped once it has
  // printed its subscription (or after 20 s).
  const std::string script = "'" + (bin_dir() / "plaxon").string() + "' server watch status: > '" + out.string() +
                             "' 2>&1 & pid=$!\n"
                             "n=0; until grep -q '^subscribed' '" +
                             out.string() +
                             "' || [ $n -ge 400 ]; do sleep 0.05; n=$((n+1)); done\n"
                             "kill $pid\n";
  ASSERT_EQ(sandbox.program({"/bin/sh", "-c", script}).status, 0) << read_file(out);
  const std::string text = read_file(out);
  EXPECT_TRUE(text.starts_with("subscribed status: seq=0 gap=")) << text;

  // The daemon's refusal is the verb's failure.
  const auto missing = sandbox.plaxon({"server", "watch", (sandbox.dir() / "nowhere").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("nowhere"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace plaxon::e2e_client
