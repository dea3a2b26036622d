/*
 * Checks the JSON text of the session records in both directions: the exact keys and order that
 * writing gives, the values that reading fills in for absent or null keys, and the message for
 * refused input. The tests build records directly or from bare_session, then pass them through
 * expect_round_trip, reread and read_error and compare whole strings. Key order, a written null
 * and a left-out key therefore all count. The tests share no state, and a changed member default
 * shows up here as a changed text.
 */
#include <gtest/gtest.h>

#include <functional>

#include "protocol/session_records.hpp"
#include "records_support.hpp"

namespace plaxon::protocol {
namespace {

using testing::expect_round_trip;
using testing::read_error;
using testing::reread;

// Leaves the status, agent, project, title, writer, foreground and child members at their
// defaults, so that a test can set just the ones it wants to see appear in the text.
SessionInfo bare_session() {
  SessionInfo s;
  s.id = "s1";
  s.name = "main";
  s.cwd = "/w";
  s.command = "zsh";
  s.pid = 4242;
  s.rows = 24;
  s.cols = 80;
  s.clients = 1;
  s.created_unix = 1700000000;
  s.alive = true;
  // Reading puts 0 here when the key is absent, so a 1 proves in the round trip that the key is
  // really read.
  s.attached_clients = 1;
  return s;
}

TEST(SessionRecords, WriteExactKeysAndReadBack) {
  SessionInfo bare = bare_session();
  // Unset members go two ways in this text: agent_id, project, title and writer_client_id are
  // written as null, while the foreground and child keys are left out altogether.
  expect_round_trip(bare, R"({"id":"s1","name":"main","cwd":"/w","command":"zsh","pid":4242,"rows":24,)"
                          R"("cols":80,"clients":1,"created_unix":1700000000,"alive":true,)"
                          R"("status":"unknown","agent_id":null,"project":null,"title":null,)"
                          R"("attached_clients":1,"writer_client_id":null})");

  SessionInfo probed = bare_session();
  probed.status = "needs_you";
  probed.agent_id = "claude";
  probed.writer_client_id = "c_3";
  probed.foreground_pid = -1;
  // An empty list that has been set is written as `[]`, while the bare session has no such key, so
  // "set but empty" and "not set" stay distinct after a round trip.
  probed.foreground_argv = std::vector<std::string>{};
  probed.foreground_job = true;
  probed.child_cwd = "/w/sub";
  probed.child_executable = "/bin/zsh";
  // A session shows this key here because it is true; the bare session leaves it out. A Tombstone
  // writes the same key even when it is false, as the texts below show.
  probed.child_executable_replaced = true;
  expect_round_trip(probed, R"({"id":"s1","name":"main","cwd":"/w","command":"zsh","pid":4242,"rows":24,)"
                            R"("cols":80,"clients":1,"created_unix":1700000000,"alive":true,)"
                            R"("status":"needs_you","agent_id":"claude","project":null,"title":null,)"
                            R"("attached_clients":1,"writer_client_id":"c_3","foreground_pid":-1,)"
                            R"("foreground_argv":[],"foreground_job":true,"child_cwd":"/w/sub",)"
                            R"("child_executable":"/bin/zsh","child_executable_replaced":true})");

  // Designated initialisers must follow the order in which the members are declared, so moving a
  // member of Tombstone breaks this. The exit status, agent and title left out here are written as
  // null and the status as an empty string; none of these keys is dropped.
  Tombstone killed{.id = "s1",
                   .name = "main",
                   .cwd = "/w",
                   .command = "zsh",
                   .reason = EndReason::killed,
                   .created_unix = 5,
                   .ended_unix = 9};
  expect_round_trip(killed, R"({"id":"s1","name":"main","cwd":"/w","command":"zsh","reason":"killed",)"
                            R"("exit_status":null,"created_unix":5,"ended_unix":9,"agent_id":null,)"
                            R"("title":null,"status":"","child_executable_replaced":false})");
  Tombstone exited = killed;
  exited.reason = EndReason::daemon_lost;
  // A negative exit status is kept as a number and so stays different from the null that an unset
  // one gives.
  exited.exit_status = -1;
  exited.title = "vim";
  exited.status = "failed";
  expect_round_trip(exited, R"({"id":"s1","name":"main","cwd":"/w","command":"zsh",)"
                            R"("reason":"daemon_lost","exit_status":-1,"created_unix":5,"ended_unix":9,)"
                            R"("agent_id":null,"title":"vim","status":"failed",)"
                            R"("child_executable_replaced":false})");

  CreateSpec spec;
  spec.name = "n";
  spec.argv = {"vim", "x"};
  spec.command = "vim x";
  // The environment is a list of pairs and not a map: both entries for `A` must survive, in this
  // order. A container with unique keys would lose one of them.
  spec.env = {{"A", "1"}, {"A", "2"}};
  // Rows 0 and columns 65535 are the two ends of the u16 range. Both are read back unchanged,
  // while -1 and 65536 are refused in RefusalsNameTheFault. The 0 must be written, since an absent
  // key would read as 24.
  spec.rows = 0;
  spec.cols = 65535;
  // The empty project is written as an empty string, because the reader refuses a workstream
  // without that key.
  spec.workstream = WorkstreamSpec{"claude", ""};
  spec.place = Place{"p1", true};
  expect_round_trip(spec, R"({"name":"n","cwd":null,"argv":["vim","x"],"command":"vim x",)"
                          R"("env":[["A","1"],["A","2"]],"rows":0,"cols":65535,)"
                          R"("workstream":{"agent_id":"claude","project":""},)"
                          R"("place":{"project":"p1","loose":true}})");
  // Both members are left out at their defaults, so a default Place is an empty object.
  expect_round_trip(Place{}, "{}");

  // xtversion is written even when empty; the other keys are left out until they are set.
  expect_round_trip(AnswersSpec{}, R"({"xtversion":""})");
  // `dark` is false here and unset in the check above. The false is written, so the two cases can
  // be told apart.
  expect_round_trip(AnswersSpec{"kitty 0.3", "#ffffff", "rgb:0/0/0", "#00ff00", {"#000", "#111"}, false},
                    R"({"xtversion":"kitty 0.3","foreground":"#ffffff","background":"rgb:0/0/0",)"
                    R"("cursor":"#00ff00","palette":["#000","#111"],"dark":false})");
  // The offset is the largest u64, 2^64 - 1. A codec that passed integers through a double would
  // round it to 2^64 and fail here.
  expect_round_trip(ResumeSpec{1, 18446744073709551615u, 0},
                    R"({"epoch":1,"offset":18446744073709551615,"markers":0})");
  // A Reporter is an enum value, yet its text is an object with the single key `kind` and not a
  // bare string.
  expect_round_trip(Reporter::this_mac, R"({"kind":"this_mac"})");
  expect_round_trip(Reporter::device, R"({"kind":"device"})");

  RosterEntry entry{"s1", "main", "/w", "zsh", 7, "claude", std::nullopt, "idle"};
  expect_round_trip(entry, R"({"id":"s1","name":"main","cwd":"/w","command":"zsh","created_unix":7,)"
                           R"("agent_id":"claude","title":null,"status":"idle"})");
}

TEST(SessionRecords, AbsentKeysTakeTheirStatedDefaults) {
  // An empty object is a whole CreateSpec: 24 by 80, nothing else set.
  EXPECT_EQ(reread<CreateSpec>("{}"), R"({"name":null,"cwd":null,"argv":[],"env":[],"rows":24,"cols":80})");
  // Null counts as absent for these three keys. That does not hold for every key: `argv` set to
  // null is refused below.
  EXPECT_EQ(reread<CreateSpec>(R"({"workstream":null,"place":null,"name":null})"),
            R"({"name":null,"cwd":null,"argv":[],"env":[],"rows":24,"cols":80})");

  // The keys come in another order than the writer's, and the unknown key holds a nested object
  // and array, which the reader has to skip as a whole.
  auto info = json::from_text<SessionInfo>(
      R"({"alive":false,"id":"s","name":"n","cwd":"/","command":"c","pid":1,"rows":1,"cols":1,)"
      R"("clients":0,"created_unix":0,"future_key":{"x":[1]}})");
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_EQ(info->status, "unknown");
  EXPECT_EQ(info->attached_clients, 0u);
  EXPECT_FALSE(info->foreground_job);

  auto tomb =
      json::from_text<Tombstone>(R"({"id":"s","name":"n","cwd":"/","command":"c","reason":"exited","created_unix":1,)"
                                 R"("ended_unix":2})");
  ASSERT_TRUE(tomb) << tomb.error().to_string();
  // An absent status reads as an empty string in a Tombstone but as "unknown" in a SessionInfo.
  EXPECT_EQ(tomb->status, "");
  EXPECT_FALSE(tomb->exit_status);

  // A null `dark` and an empty palette give the same record as leaving both keys out.
  auto answers = json::from_text<AnswersSpec>(R"({"dark":null,"palette":[]})");
  ASSERT_TRUE(answers);
  EXPECT_EQ(*answers, AnswersSpec{});

  // roster.json elements may also be arrays of the values in key order.
  auto entry = json::from_text<RosterEntry>(R"(["s1","main","/w","zsh",7,null,"t"])");
  ASSERT_TRUE(entry) << entry.error().to_string();
  // Seven values are given for eight members. The missing last one, the status, takes its default,
  // whereas the array of four values is refused in the next test.
  EXPECT_EQ(*entry, (RosterEntry{"s1", "main", "/w", "zsh", 7, std::nullopt, "t", ""}));
}

TEST(SessionRecords, RefusalsNameTheFault) {
  // Holds the session keys except `pid`, without the braces, so that a case can append its own
  // `pid` and one faulty key, or close the object at once to provoke the missing field.
  const std::string info_keys = R"("id":"s","name":"n","cwd":"/","command":"c","rows":1,"cols":1,"clients":0,)"
                                R"("created_unix":0,"alive":true)";
  struct Case {
    // Wrapping the helper in std::function lets one table mix instantiations for different record
    // types.
    std::function<std::string(std::string_view)> read;
    std::string json;
    std::string error;
  } cases[] = {
      {read_error<CreateSpec>, R"({"env":[["A"]]})", "invalid length 1, expected a tuple of size 2"},
      {read_error<CreateSpec>, R"({"env":[["A","1","2"]]})", "invalid length 3, expected a tuple of size 2"},
      {read_error<CreateSpec>, R"({"env":{"A":"1"}})", "invalid type: map, expected a sequence"},
      {read_error<CreateSpec>, R"({"rows":-1})", "invalid value: integer `-1`, expected u16"},
      {read_error<CreateSpec>, R"({"cols":65536})", "invalid value: integer `65536`, expected u16"},
      {read_error<CreateSpec>, R"({"argv":null})", "invalid type: null, expected a sequence"},
      {read_error<CreateSpec>, R"({"cwd":"a","cwd":"b"})", "duplicate field `cwd`"},
      {read_error<CreateSpec>, "[]", "invalid type: sequence, expected struct CreateSpec"},
      {read_error<CreateSpec>, R"({"place":"p"})", "invalid type: string \"p\", expected struct Place"},
      {read_error<CreateSpec>, R"({"workstream":{"agent_id":"a"}})", "missing field `project`"},
      {read_error<CreateSpec>, R"({"workstream":5})", "invalid type: integer `5`, expected struct WorkstreamSpec"},
      {read_error<SessionInfo>, "{" + info_keys + R"(,"pid":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {read_error<SessionInfo>, "{" + info_keys + "}", "missing field `pid`"},
      {read_error<SessionInfo>, "{" + info_keys + R"(,"pid":1,"status":null})",
       "invalid type: null, expected a string"},
      {read_error<SessionInfo>, "{" + info_keys + R"(,"pid":1,"foreground_job":null})",
       "invalid type: null, expected a boolean"},
      {read_error<Tombstone>,
       R"({"id":"s","name":"n","cwd":"/","command":"c","reason":"vanished","created_unix":1,)"
       R"("ended_unix":2})",
       "unknown variant `vanished`, expected one of `exited`, `killed`, `daemon_stopped`, "
       "`daemon_lost`"},
      {read_error<Tombstone>, R"({"id":"s","name":"n","cwd":"/","command":"c","created_unix":1,"ended_unix":2})",
       "missing field `reason`"},
      {read_error<ResumeSpec>, R"({"epoch":1,"offset":2})", "missing field `markers`"},
      {read_error<ResumeSpec>, R"({"epoch":1,"offset":2,"markers":1.0})",
       "invalid type: floating point `1.0`, expected u64"},
      {read_error<Reporter>, R"({"kind":"this"})", "unknown variant `this`, expected `this_mac` or `device`"},
      {read_error<Reporter>, R"({"reporter":"device"})", "missing field `kind`"},
      {read_error<Reporter>, R"({"kind":"device","kind":"device"})", "duplicate field `kind`"},
      {read_error<RosterEntry>, R"(["s1","main","/w","zsh"])",
       "invalid length 4, expected struct RosterEntry with 8 elements"},
      {read_error<RosterEntry>, R"({"id":"s1","name":"main","cwd":"/w","command":"zsh"})",
       "missing field `created_unix`"},
  };
  // read_error gives an empty string for accepted input, and no case expects one, so wrongly
  // accepted input fails too. The input is printed because all cases share this line.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.error) << c.json;
}

TEST(SessionRecords, FilesArePrettyArraysWithTwoSpaceIndent) {
  // The entry created later stands first, and the text must keep that order: writing does not
  // sort. An exit status of 0 is written as 0, the unset one in the second entry as null.
  std::vector<Tombstone> tombstones = {
      {.id = "b",
       .name = "two",
       .cwd = "/w",
       .command = "zsh",
       .reason = EndReason::exited,
       .exit_status = 0,
       .created_unix = 3,
       .ended_unix = 4,
       .status = "done"},
      {.id = "a",
       .name = "one",
       .cwd = "/",
       .command = "sh",
       .reason = EndReason::daemon_lost,
       .created_unix = 1,
       .ended_unix = 2,
       .agent_id = "claude"},
  };
  EXPECT_EQ(json::to_text(tombstones, true),
            "[\n"
            "  {\n"
            "    \"id\": \"b\",\n    \"name\": \"two\",\n    \"cwd\": \"/w\",\n"
            "    \"command\": \"zsh\",\n    \"reason\": \"exited\",\n    \"exit_status\": 0,\n"
            "    \"created_unix\": 3,\n    \"ended_unix\": 4,\n    \"agent_id\": null,\n"
            "    \"title\": null,\n    \"status\": \"done\",\n"
            "    \"child_executable_replaced\": false\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"a\",\n    \"name\": \"one\",\n    \"cwd\": \"/\",\n"
            "    \"command\": \"sh\",\n    \"reason\": \"daemon_lost\",\n"
            "    \"exit_status\": null,\n    \"created_unix\": 1,\n    \"ended_unix\": 2,\n"
            "    \"agent_id\": \"claude\",\n    \"title\": null,\n    \"status\": \"\",\n"
            "    \"child_executable_replaced\": false\n"
            "  }\n"
            "]");
  // The quote inside the id must come out escaped with a backslash.
  std::vector<RosterEntry> roster = {{"s\"1", "main", "/w", "zsh", 7, std::nullopt, "t", "idle"}};
  EXPECT_EQ(json::to_text(roster, true),
            "[\n  {\n    \"id\": \"s\\\"1\",\n    \"name\": \"main\",\n    \"cwd\": \"/w\",\n"
            "    \"command\": \"zsh\",\n    \"created_unix\": 7,\n    \"agent_id\": null,\n"
            "    \"title\": \"t\",\n    \"status\": \"idle\"\n  }\n]");
  // An empty list stays `[]` in the indented form, with no line break inside.
  EXPECT_EQ(json::to_text(std::vector<RosterEntry>{}, true), "[]");
}

}  // namespace
}  // namespace plaxon::protocol
