// The deploy target's status probe judgement and the local command words.
#include <gtest/gtest.h>

#include "client/deploy_target.hpp"

namespace plaxon::client {
namespace {

// Checks how the answer of a remote status command is judged. classify_probe takes the exit code
// and both output streams and returns a node status, one of two expected conditions, or an error.
// The tests feed it made-up outputs, so no remote host is needed. The rest covers the local side:
// the words of the client command, the label of a target, and a shell run whose exit code is data
// and not a failure.
TEST(DeployTarget, ProbeFailuresAreClassifiedByCodeAndStandardError) {
  struct Case {
    int code;
    const char* err;
    int kind;  // 0 not installed, 1 unsupported, 2 error
  };
  // Code 127 is enough by itself, while the not-found texts count with another code and in any
  // letter case. An unrecognized subcommand means unsupported only with code 2; the same text with
  // code 1 is an error.
  const Case cases[] = {
      {127, "", 0},
      {1, "sh: 1: /x/plaxond: No such file or directory\n", 0},
      {1, "bash: plaxond: command NOT FOUND\n", 0},
      {2, "error: Unrecognized subcommand 'status'\n", 1},
      {2, "error: unexpected argument '--json'\n", 1},
      {1, "error: unrecognized subcommand 'status'\n", 2},
      {3, "first\n  cannot read the socket  \n\n", 2},
  };
  for (const auto& c : cases) {
    auto probe = classify_probe("box", SshOutput{"", c.err, c.code});
    if (c.kind == 2) {
      ASSERT_FALSE(probe) << c.err;
      // The error quotes the last line that is not blank, trimmed: of the three lines given with
      // code 3, the second is used.
      EXPECT_EQ(probe.error().message(),
                "plaxond on box could not report its status: " +
                    std::string(c.code == 3 ? "cannot read the socket" : "error: unrecognized subcommand 'status'"));
    } else {
      ASSERT_TRUE(probe) << c.err;
      // Kinds 0 and 1 are also the positions of these alternatives in the variant, so reordering
      // its types would break this check.
      EXPECT_EQ(probe->index(), static_cast<std::size_t>(c.kind)) << c.err;
    }
  }
  auto empty = classify_probe("this machine", SshOutput{"", "", 1});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "plaxond on this machine could not report its status: no output");
}

TEST(DeployTarget, ProbeAnswerMustBeANodeStatus) {
  lifecycle::NodeStatus status;
  status.binary = {"1.2.3", "/opt/plaxond"};
  // Blank lines around the JSON are tolerated, and the parsed status must equal the one written.
  auto good = classify_probe("box", SshOutput{"\n" + lifecycle::node_status_json(status) + "\n", "", 0});
  ASSERT_TRUE(good) << good.error().to_string();
  EXPECT_EQ(std::get<lifecycle::NodeStatus>(*good), status);
  // Code 0 does not make the answer valid: text that cannot be parsed is still an error.
  auto bad = classify_probe("box", SshOutput{"{not json", "", 0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "reading the node's status report");
}

TEST(DeployTarget, LocalClientCommandCarriesTheChannel) {
  EXPECT_TRUE(local_client_command(paths::Environment{{"PLAXON_CHANNEL", "beta 2"}})
                  .starts_with("PLAXON_SESSION_CHANNEL='beta 2' "));
  // An empty channel counts as unset, so the variable is left out and not passed on empty.
  EXPECT_EQ(local_client_command(paths::Environment{{"PLAXON_CHANNEL", ""}}).find("PLAXON_SESSION_CHANNEL"),
            std::string::npos);
  // A target without a host means the local machine.
  EXPECT_EQ(DeployTarget{}.label(), "this machine");
  EXPECT_EQ(DeployTarget{"me@box"}.label(), "me@box");
}

TEST(DeployTarget, RunShReportsTheExitCodeWithoutFailing) {
  // The two streams are kept apart with their final newlines, and exit code 7 arrives in a
  // successful result.
  auto run = run_sh("echo out; echo err >&2; exit 7");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "out\n");
  EXPECT_EQ(run->err, "err\n");
  EXPECT_EQ(run->code, 7);
}

}  // namespace
}  // namespace plaxon::client
