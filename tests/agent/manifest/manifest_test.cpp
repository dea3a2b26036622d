/*
 * Checks parse_agent_manifest, which turns JSON text into a record without judging what the values
 * mean. Absent and null members stay empty, unknown ones are ignored, and strings keep their
 * spelling, so "CLAUDE" is not lower-cased here. Text of the wrong shape gives an error whose
 * message carries a line and a column.
 */
#include <gtest/gtest.h>

#include "agent/manifest/manifest.hpp"

namespace plaxon::agent {
namespace {

TEST(ParseAgentManifest, OnlyIdAndNameLeavesEverythingElseAbsent) {
  auto m = parse_agent_manifest(R"({"id": "x", "name": "X", "unknown": {"deep": [1]}})");
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->id, "x");
  EXPECT_EQ(m->name, "X");
  // One field that is set makes the whole condition true. For progress_status this asks whether a
  // value is there, not whether it is true.
  EXPECT_FALSE(m->order || m->wire || m->command || m->resume || m->icon || m->hooks || m->progress_status ||
               m->config_home || m->skills || m->install);
}

TEST(ParseAgentManifest, ReadsNestedRecordsAndKeepsValuesAsWritten) {
  auto m = parse_agent_manifest(R"({
    "id": "x", "name": "X", "order": -3, "resume": "CLAUDE", "installURL": "https://a",
    "icon": {"vector": "Claude", "tint": "abc"}, "progressStatus": null,
    "hooks": {"type": "JSON", "file": "~/.x/s.json", "events": [
      {"event": "Stop", "state": "done", "unknown": 1}]}})");
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(*m->order, -3);
  // resume holds either a string naming a preset or a record of fields; std::get throws if the
  // variant holds the other one.
  EXPECT_EQ(std::get<std::string>(m->resume->value), "CLAUDE");
  EXPECT_EQ(*m->install_url, "https://a");
  EXPECT_EQ(*m->icon->vector, "Claude");
  // An explicit null reads as absent and is no type error.
  EXPECT_FALSE(m->progress_status);
  ASSERT_EQ(m->hooks->events.size(), 1u);
  // on and event stay separate fields at this stage, so an event given only by "event" has no on
  // yet.
  EXPECT_FALSE(m->hooks->events[0].on);
  EXPECT_EQ(*m->hooks->events[0].event, "Stop");
  EXPECT_TRUE(m->hooks->events.size() == 1 && !m->hooks->captures_transcript);
}

TEST(ParseAgentManifest, ReadsResumeFieldsWithDiscover) {
  auto m = parse_agent_manifest(R"({"id": "x", "name": "X", "resume": {
    "resume": "r {id}", "discover": {"root": "~/s", "format": "jsonl", "id": "a.b", "cwd": "c"}}})");
  ASSERT_TRUE(m) << m.error().to_string();
  const auto& f = std::get<ResumeFields>(m->resume->value);
  EXPECT_EQ(*f.resume, "r {id}");
  // The key path is kept as one string and not split at the dot.
  EXPECT_EQ(f.discover->id, "a.b");
}

struct BadCase {
  const char* name;
  const char* text;
  const char* expected;  // a part of the message
};

class ParseAgentManifestErrors : public testing::TestWithParam<BadCase> {};

// Only a fragment of the message is compared, and the position only has to be present; its numbers
// are checked in SyntaxErrorPositionCountsLinesFromOne.
TEST_P(ParseAgentManifestErrors, NamesTheProblemAndItsPosition) {
  auto m = parse_agent_manifest(GetParam().text);
  ASSERT_FALSE(m);
  std::string message = m.error().to_string();
  EXPECT_NE(message.find(GetParam().expected), std::string::npos) << message;
  EXPECT_NE(message.find(" at line "), std::string::npos) << message;
  EXPECT_NE(message.find(" column "), std::string::npos) << message;
}

// Numbers are not converted: both 1.5 and "1" fail as an order. A fault inside resume fits neither
// of its two forms, so the message speaks of the variants and does not name the absent cwd. A
// repeated key is an error and does not let the last one win.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseAgentManifestErrors,
    testing::Values(
        BadCase{"MissingName", R"({"id": "x"})", "missing field `name`"},
        BadCase{"FractionOrder", R"({"id": "x", "name": "X", "order": 1.5})", "expected i64"},
        BadCase{"StringOrder", R"({"id": "x", "name": "X", "order": "1"})", "expected i64"},
        BadCase{"NumberResume", R"({"id": "x", "name": "X", "resume": 3})",
                "data did not match any variant of untagged enum ResumeConfig"},
        BadCase{"DiscoverWithoutCwd",
                R"({"id": "x", "name": "X", "resume": {"discover": {"root": "r", "format": "json", "id": "i"}}})",
                "data did not match any variant of untagged enum ResumeConfig"},
        BadCase{"HooksWithoutEvents", R"({"id": "x", "name": "X", "hooks": {"type": "json"}})",
                "missing field `events`"},
        BadCase{"DuplicateKey", R"({"id": "x", "name": "X", "name": "Y"})", "duplicate field `name`"},
        BadCase{"WrongType", R"({"id": "x", "name": "X", "progressStatus": "yes"})",
                "invalid type: string \"yes\", expected a boolean"},
        BadCase{"TrailingText", "{\"id\": \"x\", \"name\": \"X\"}\n x", "trailing characters"},
        BadCase{"Truncated", R"({"id": "x", )", "EOF"}),
    [](const auto& info) { return info.param.name; });

TEST(ParseAgentManifest, SyntaxErrorPositionCountsLinesFromOne) {
  auto m = parse_agent_manifest("{\n  \"id\": \"x\",\n  \"name\": ?\n}");
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().to_string().find("at line 3 column 11"), std::string::npos) << m.error().to_string();
}

// The counterpart of the TrailingText case: after the closing brace, blanks, tabs and newlines are
// fine, other text is not.
TEST(ParseAgentManifest, TrailingWhiteSpaceIsAccepted) {
  EXPECT_TRUE(parse_agent_manifest("{\"id\": \"x\", \"name\": \"X\"}\n\t \n"));
}

}  // namespace
}  // namespace plaxon::agent
