// The agent requests on the daemon's socket: the hello grants "agents",
// probe_agents lists catalogue agents, install_agents is gated and answers
// agents_installed.
#include <gtest/gtest.h>

#include "daemon_fixture.hpp"

namespace plaxon::e2e {
namespace {

namespace ctl = protocol::control;
using protocol::Control;

// Checks the daemon's agent requests over its socket, with the daemon already started by SetUp. A
// first client without the agents capability has its install refused; a second one negotiates it,
// probes with an empty and a mixed selection, and then installs for an empty selection. The same
// install message is reused with a new selection and seq, and each reply is found by the seq it
// answers.
class DaemonAgents : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    start();
  }
};

TEST_F(DaemonAgents, ProbeListsTheSelectedAgentsAndInstallNeedsTheCapability) {
  Client without = client({"events"});
  ctl::InstallAgents install;
  install.hooks = protocol::HookAction::install;
  install.reporter = protocol::Reporter::device;
  install.seq = 3;
  auto refused = without.request(Control(install), 3);
  ASSERT_TRUE(refused.is<ctl::Error>());
  EXPECT_EQ(refused.get_if<ctl::Error>()->message, "the agents capability was not negotiated");

  Client c = connect();
  EXPECT_EQ(c.hello({"agents"}).caps, std::vector<std::string>{"agents"});
  ctl::ProbeAgents none;
  // An empty list is a selection of nothing, which differs from leaving the optional field unset.
  none.agents = std::vector<std::string>{};
  none.seq = 4;
  auto empty = c.request(Control(none), 4);
  ASSERT_TRUE(empty.is<ctl::AgentsProbed>());
  EXPECT_TRUE(empty.get_if<ctl::AgentsProbed>()->agents.empty());

  ctl::ProbeAgents some;
  // The unknown id is dropped from the answer without an error, so two names give one result.
  some.agents = std::vector<std::string>{"terminal", "unknown"};
  some.seq = 5;
  auto probed = c.request(Control(some), 5);
  ASSERT_TRUE(probed.is<ctl::AgentsProbed>());
  const auto& agents = probed.get_if<ctl::AgentsProbed>()->agents;
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].id, "terminal");
  EXPECT_TRUE(agents[0].present);

  // Nothing selected: no results, but the terminal is always present.
  install.agents = std::vector<std::string>{};
  install.seq = 6;
  auto installed = c.request(Control(install), 6);
  ASSERT_TRUE(installed.is<ctl::AgentsInstalled>());
  EXPECT_TRUE(installed.get_if<ctl::AgentsInstalled>()->results.empty());
  const auto& present = installed.get_if<ctl::AgentsInstalled>()->present;
  // present is independent of the selection: terminal is listed although no agent was chosen.
  EXPECT_NE(std::find(present.begin(), present.end(), "terminal"), present.end());
  EXPECT_TRUE(std::is_sorted(present.begin(), present.end()));
}

}  // namespace
}  // namespace plaxon::e2e
