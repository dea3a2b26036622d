// The deploy report: its JSON keys and their order, the one text message,
// the exit status of each state, and errors turned into reports.
#include <gtest/gtest.h>

#include "client/deploy_report.hpp"
#include "client/ssh.hpp"

namespace plaxon::client {
namespace {

// Compares deploy reports with their exact text, JSON and exit status. Each case wraps one
// alternative of DeployState in a report through on_box and hands it to the formatting functions,
// so the host and the desired version stay the same and only the state varies. The last test goes
// the other way and turns errors into reports. This helper supplies a live, running session for
// the staged state, whose text lists the work in progress.
lifecycle::SessionSummary titled_session(std::string name, std::optional<std::string> title) {
  lifecycle::SessionSummary s;
  s.id = "s1";
  s.name = std::move(name);
  s.command = "sleep 300";
  s.title = std::move(title);
  s.status = "running";
  s.running = true;
  s.alive = true;
  return s;
}

// The desired version is fixed here, so a case with a different version in its state shows which
// of the two a line prints.
DeployReport on_box(DeployState state) { return DeployReport{"box", "1.4.0+120", std::move(state)}; }

TEST(DeployReport, TextAndExitStatusOfEveryState) {
  struct Case {
    DeployState state;
    std::string text;
    int status;
  };
  // Status 0 stands for a daemon that is current, 3 for one that is only staged, and 1 for the
  // failures. The second case also gives 1 although its daemon is running: it is newer and has
  // client_failed set. The staged text depends on the session list: when empty it says that the
  // daemon takes over once the old one is stopped, otherwise it names each session, by its title
  // if there is one and by its name if not.
  const Case cases[] = {
      {DeployCurrent{"1.4.0+120", "h_1", 1u, false, std::nullopt, false},
       "box: plaxond 1.4.0+120 is running (host h_1)\n", 0},
      {DeployCurrent{"1.5.0+1", "h_1", std::nullopt, true, "client note", true},
       "box: plaxond 1.5.0+1 is running (host h_1) — newer than this build, left alone\nclient note\n", 1},
      {DeployStaged{"1.4.0+120", std::nullopt, {}, std::nullopt},
       "box: plaxond 1.4.0+120 is staged; the running daemon (no version) takes over once it is stopped\n", 3},
      {DeployStaged{
           "1.4.0+120", "1.3.0+5", {titled_session("shell", std::nullopt), titled_session("b", "build")}, "note"},
       "box: plaxond 1.4.0+120 is staged, but the daemon still running there has work in progress:\n"
       "  • shell — sleep 300 (running)\n  • build — sleep 300 (running)\n"
       "Run this again once it finishes, or pass --force to stop it now.\nnote\n",
       3},
      {DeployUnhealthy{"no daemon answered", true},
       "box: the new plaxond did not come up — no daemon answered\nThe previous binary is back in place.\n", 1},
      {DeployUnhealthy{"no daemon answered", false}, "box: the new plaxond did not come up — no daemon answered\n", 1},
      {DeployUnreachable{"Connection refused"}, "box: unreachable — Connection refused\n", 1},
      {DeployFailed{"installing: disk full"}, "box: installing: disk full\n", 1},
  };
  for (const auto& c : cases) {
    const auto report = on_box(c.state);
    // The text is compared whole, so the final newline and the place of the client note count too.
    EXPECT_EQ(deploy_report_text(report), c.text);
    EXPECT_EQ(deploy_exit_status(report), c.status) << c.text;
  }
}

TEST(DeployReport, JsonKeepsItsKeyOrderAndLeavesOutWhatIsAbsent) {
  // Absent proto and client fields are left out and not written as null, and client_failed appears
  // only when true. The newer field is written even when false.
  EXPECT_EQ(deploy_report_json(on_box(DeployCurrent{"1.4.0+120", "h_1", std::nullopt, false, std::nullopt, false})),
            "{\n  \"node\": \"box\",\n  \"desired\": \"1.4.0+120\",\n  \"state\": \"current\",\n"
            "  \"version\": \"1.4.0+120\",\n  \"host_id\": \"h_1\",\n  \"newer\": false\n}\n");
  // With every optional field set, proto comes before newer, and the client fields close the
  // object.
  EXPECT_EQ(deploy_report_json(on_box(DeployCurrent{"1.4.0+120", "h_1", 1u, true, "c", true})),
            "{\n  \"node\": \"box\",\n  \"desired\": \"1.4.0+120\",\n  \"state\": \"current\",\n"
            "  \"version\": \"1.4.0+120\",\n  \"host_id\": \"h_1\",\n  \"proto\": 1,\n  \"newer\": true,\n"
            "  \"client\": \"c\",\n  \"client_failed\": true\n}\n");
  // Here absence is written out: a daemon without a version becomes null and an empty session list
  // stays an empty array, so a reader finds both keys in either case.
  const auto staged = deploy_report_json(on_box(DeployStaged{"1.4.0+120", std::nullopt, {}, std::nullopt}));
  EXPECT_EQ(staged,
            "{\n  \"node\": \"box\",\n  \"desired\": \"1.4.0+120\",\n  \"state\": \"staged\",\n"
            "  \"version\": \"1.4.0+120\",\n  \"daemon\": null,\n  \"busy\": []\n}\n");
  // A false rolled_back is written as well, unlike a false client_failed.
  EXPECT_EQ(deploy_report_json(on_box(DeployUnhealthy{"m", false})),
            "{\n  \"node\": \"box\",\n  \"desired\": \"1.4.0+120\",\n  \"state\": \"unhealthy\",\n"
            "  \"message\": \"m\",\n  \"rolled_back\": false\n}\n");
}

TEST(DeployReport, ErrorsBecomeUnreachableOrFailed) {
  // The context added on the way up is dropped: the state already says that the host was
  // unreachable, so only ssh's own words remain. The kind of the error has to survive the added
  // context for this to work.
  const auto unreachable = report_from_error(
      "box", "1.0.0+1",
      Error(unreachable_error("ssh: connect to host box port 22: refused")).context("installing the binary on box"));
  const auto* u = std::get_if<DeployUnreachable>(&unreachable.state);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->message, "ssh: connect to host box port 22: refused");

  // An ordinary error keeps its context, joined in front of the cause, because the step that
  // failed is what the user needs to know.
  const auto other = report_from_error("box", "1.0.0+1", Error("disk full").context("copying the binary"));
  const auto* f = std::get_if<DeployFailed>(&other.state);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->message, "copying the binary: disk full");
}

}  // namespace
}  // namespace plaxon::client
