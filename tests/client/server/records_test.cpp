// The server reports as another client reads them back, and the lines that
// `server logs` prints.
#include <gtest/gtest.h>

#include "client/server_records.hpp"
#include "client/server_verbs.hpp"

namespace plaxon::client {
namespace {

// Checks that the JSON one client writes is read back unchanged by another, and how strict the
// readers are. Most tests build a record, write it, read it and compare the two, while others feed
// hand-written JSON with a field missing, doubled or unknown. Sessions come from this helper,
// which varies only the status and the two flags that decide whether a session is busy. The log
// test is separate and works on plain strings.
lifecycle::SessionSummary session(std::string status, bool running, bool alive = true) {
  return {"id1", "one", "sleep 9", std::nullopt, std::move(status), 1, running, alive};
}

TEST(ServerRecords, BusyMeansAliveAndRunningOrWorkingOrNeedingTheUser) {
  EXPECT_TRUE(session_is_busy(session("idle", true)));
  EXPECT_TRUE(session_is_busy(session("working", false)));
  EXPECT_TRUE(session_is_busy(session("needs_you", false)));
  EXPECT_FALSE(session_is_busy(session("idle", false)));
  // Being dead outweighs both other signs: this session is marked working and running, yet it is
  // not busy.
  EXPECT_FALSE(session_is_busy(session("working", true, false)));
}

TEST(ServerRecords, StopOutcomeRoundTripsThroughItsJson) {
  const StopOutcome outcome{false, {session("working", false)}, "1 session is still working"};
  const auto text = stop_outcome_json(outcome);
  // The start of the text is checked on its own, because a round trip alone would not notice a
  // change in layout or key order.
  EXPECT_TRUE(text.starts_with("{\n  \"stopped\": false,\n  \"busy\": [")) << text;
  auto read = read_stop_outcome(text);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, outcome);
}

TEST(ServerRecords, HandoffOutcomeWithoutDaemonIsOneCompactLineWithNulls) {
  // The three fields left unset must appear as null, and the whole record must stay on one line
  // that ends in a newline.
  HandoffOutcome outcome;
  outcome.message = "no daemon is running";
  EXPECT_EQ(handoff_outcome_json(outcome),
            "{\"pid\":null,\"from\":null,\"to\":null,\"sessions\":0,\"message\":\"no daemon is running\"}\n");
  auto read = read_handoff_outcome(handoff_outcome_json(outcome));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, outcome);
}

TEST(ServerRecords, SessionSummaryReaderRules) {
  // The text stops inside the session object, so each case below can add or omit the last fields
  // and then close the brackets itself.
  const std::string base =
      R"({"stopped":true,"message":"m","busy":[{"id":"a","name":"n","command":"c","status":"idle","attached":0)";
  // A missing running flag reads as false, and an unknown key is ignored, so reports with fewer or
  // more fields than expected can still be read.
  auto without_running = read_stop_outcome(base + R"(,"alive":true}],"extra":1})");
  ASSERT_TRUE(without_running) << without_running.error().to_string();
  EXPECT_FALSE(without_running->busy.at(0).running);

  // The alive flag has no such default, and its absence fails the whole read. The message gives
  // only the outer step, while to_string also holds the cause.
  auto without_alive = read_stop_outcome(base + "}]}");
  ASSERT_FALSE(without_alive);
  EXPECT_EQ(without_alive.error().message(), "reading the daemon's answer to stop");
  EXPECT_NE(without_alive.error().to_string().find("missing field `alive`"), std::string::npos);

  // A repeated key is refused; letting either value win could turn a refused stop into a
  // successful one.
  auto twice = read_stop_outcome(R"({"stopped":true,"stopped":false,"busy":[],"message":"m"})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().to_string().find("duplicate field `stopped`"), std::string::npos);
}

TEST(ServerRecords, NodeStatusReadsBackWhatStatusWrites) {
  // The writer belongs to the lifecycle code and the reader to the client, so this round trip
  // holds the two sides together.
  lifecycle::NodeStatus status;
  status.binary = {"1.2.3+4", "/opt/plaxond"};
  status.daemon = {true, std::nullopt, std::nullopt, 42, "/run/p.sock"};
  status.sessions = {session("idle", false)};
  status.supervisor = lifecycle::Supervisor::systemd_user;
  auto read = read_node_status(lifecycle::node_status_json(status));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, status);

  // The shared start leaves the object open for the fields that differ. A null host id and a
  // missing one must read as equal.
  const std::string doc =
      R"({"binary":{"version":"","path":""},"daemon":{"running":false,"socket":"s"},"sessions":[],)";
  auto with_null = read_node_status(doc + R"("host_id":null,"supervisor":"none"})");
  auto without = read_node_status(doc + R"("supervisor":"none"})");
  ASSERT_TRUE(with_null && without);
  EXPECT_EQ(*with_null, *without);
  // A supervisor name outside the known set fails the read and is not taken as none.
  auto bad = read_node_status(doc + R"("supervisor":"cron"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "reading the node's status report");
}

TEST(ServerLogs, LastLines) {
  // A count of 0 means every line, and a count above the number of lines gives all of them. A
  // final newline does not start another line, but text after it counts as one. A blank line
  // counts too: the last two of the fourth text are the empty line and b.
  struct Case {
    std::string text;
    std::uint64_t count;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\nb\n", 0, {"a", "b"}},
      {"a\nb\n", 3, {"a", "b"}},
      {"a\nb\nc", 2, {"b", "c"}},
      {"a\r\n\nb\n", 2, {"", "b"}},
      {"", 5, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(last_lines(c.text, c.count), c.lines) << c.text;
}

}  // namespace
}  // namespace plaxon::client
