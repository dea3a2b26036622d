// plaxond under a low open-file limit: it starts only the lanes that leave
// descriptors for connections and sessions, so it stays reachable, and a
// connection it has no descriptor for is refused in words at once.
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "daemon_fixture.hpp"
#include "protocol/control.hpp"

namespace plaxon::e2e {
namespace {

namespace ctl = protocol::control;
using protocol::Control;

// Below what a lane per processor of a many-core machine takes with the
// rest of a start.
constexpr int kLimit = 24;

using DescriptorLimit = DaemonTest;

TEST_F(DescriptorLimit, AFreshStartServesAndRefusesInWordsWhatItHasNoDescriptorFor) {
  start({"prlimit", fmt::format("--nofile={0}:{0}", kLimit)});
  ASSERT_FALSE(HasFailure()) << daemon_stderr();
  const std::string id = create({"/bin/sh", "-c", "exec sleep 1000"});
  ASSERT_FALSE(id.empty()) << daemon_stderr();
  EXPECT_NE(daemon_stderr().find("plaxond: serving with fewer lanes: "), std::string::npos) << daemon_stderr();

  // Connections held open, each taking a descriptor, until a client is
  // refused: at once, in the daemon's words.
  std::vector<Client> held;
  std::optional<RunResult> turned_away;
  for (int i = 0; i < kLimit && !turned_away; ++i) {
    if (RunResult listed = run_plaxon({"tab", "list"}); listed.status != 0) {
      turned_away = std::move(listed);
      break;
    }
    ASSERT_FALSE(HasFailure());
    Client c = connect();
    ctl::Hello hello;
    hello.client = "e2e/1";
    c.send(Control(hello));
    const auto reply = c.expect_control([](const Control&) { return true; });
    ASSERT_TRUE(reply) << "connection " << i << " was not answered: " << daemon_stderr();
    if (const auto* error = reply->get_if<ctl::Error>())
      EXPECT_TRUE(
          error->message.starts_with("plaxond has no descriptor free for this connection (the open-file "
                                     "limit is 24); its sessions serve on"))
          << error->message;
    else
      held.push_back(std::move(c));
  }
  ASSERT_TRUE(turned_away) << daemon_stderr();
  EXPECT_NE((turned_away->out + turned_away->err).find("error: plaxond has no descriptor free"), std::string::npos)
      << turned_away->out << turned_away->err << daemon_stderr();
  EXPECT_NE(daemon_stderr().find("plaxond: refusing connections: no descriptor is free (the open-file limit is 24); "
                                 "the sessions serve on"),
            std::string::npos)
      << daemon_stderr();

  held.clear();
  EXPECT_TRUE(eventually([&] {
    return run_plaxon({"tab", "list"}).out.find(id) != std::string::npos;
  })) << daemon_stderr();
}

}  // namespace
}  // namespace plaxon::e2e
