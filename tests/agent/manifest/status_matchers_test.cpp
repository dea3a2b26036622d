/*
 * Checks how status patterns are compiled and how a text is judged with them.
 * compile_status_matchers takes working and attention patterns, logs and skips those it refuses,
 * and gives no result when none is left; match_status_text then searches a text with the pair.
 * session_status_agent ties this to the catalog: it picks an agent by id or program and returns
 * separate matchers for title and screen.
 */
#include <gtest/gtest.h>

#include "agent/manifest/status_matchers.hpp"

namespace plaxon::agent {
namespace {

// The sink keeps a pointer to this object, so the object has to stay in place for as long as the
// sink is used.
struct Logged {
  std::vector<std::string> lines;
  LogSink sink() {
    return [this](std::string_view m) { lines.emplace_back(m); };
  }
};

TEST(StatusMatchers, AttentionWinsOverWorkingOverIdle) {
  Logged log;
  // The first list is working, the second attention. Patterns are searched anywhere in the text
  // and respect case, so "still busy" matches and "thinking" does not. The escaped question mark
  // is literal, which leaves "Allow" alone idle.
  auto pair = compile_status_matchers({{"busy", "Thinking"}, {"Allow\\?"}}, "a", log.sink());
  ASSERT_TRUE(pair);
  struct Case {
    const char* text;
    TextStatus status;
  };
  const Case cases[] = {{"Thinking... Allow?", TextStatus::needs_you},
                        {"still busy", TextStatus::working},
                        {"Allow", TextStatus::idle},
                        {"thinking", TextStatus::idle},
                        {"", TextStatus::idle}};
  for (const Case& c : cases) EXPECT_EQ(match_status_text(*pair, c.text), c.status) << c.text;
  EXPECT_TRUE(log.lines.empty());
}

TEST(StatusMatchers, BadPatternIsSkippedAndLogged) {
  Logged log;
  // When the only pattern is bad there is no pair at all, so a caller can tell this from a pair
  // that finds nothing.
  EXPECT_FALSE(compile_status_matchers({{"("}, {}}, "agent", log.sink()));
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(log.lines[0].starts_with("agent: ignoring status pattern /(/: ")) << log.lines[0];

  auto pair = compile_status_matchers({{"(", "ok"}, {"(?!x)", "Action Required"}}, "agent", log.sink());
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->working.size(), 1u);
  EXPECT_EQ(pair->attention.size(), 1u);
  // One line from the first call and two from the second, for "(" and "(?!x)".
  EXPECT_EQ(log.lines.size(), 3u);
}

TEST(StatusMatchers, BacktrackingConstructsAreRefusedNotRun) {
  Logged log;
  // Backreferences and lookahead call for a backtracking matcher, whose running time can explode
  // on some texts. They are refused when compiled and logged like syntax errors.
  EXPECT_FALSE(compile_status_matchers({{"(a+)\\1"}, {"(?=x)"}}, "a", log.sink()));
  EXPECT_EQ(log.lines.size(), 2u);
}

TEST(StatusMatchers, AttentionOnlyGivesEmptyWorkingList) {
  // Attention patterns alone are enough for a pair; with no working patterns the answer is either
  // needs_you or idle.
  auto pair = compile_status_matchers({{}, {"Action Required"}}, "a", [](std::string_view) {});
  ASSERT_TRUE(pair);
  EXPECT_TRUE(pair->working.empty());
  EXPECT_EQ(match_status_text(*pair, "x Action Required y"), TextStatus::needs_you);
  EXPECT_EQ(match_status_text(*pair, "action required"), TextStatus::idle);
}

TEST(SessionStatusAgent, CompilesTheBuiltinPatterns) {
  AgentCatalog catalog = load_agent_manifests(std::nullopt, [](std::string_view) {});
  Logged log;
  struct Case {
    const char* id;
    const char* title;
    TextStatus status;
  };
  // The same sign can mean different things: ✳ is idle for claudeCode but needs_you for qwen. For
  // codex the spinner has to stand apart, so "repo⠹ codex" is idle, and "Action Required" wins
  // even beside a spinner.
  const Case titles[] = {{"claudeCode", "⠂ Fixing tests", TextStatus::working},
                         {"claudeCode", "◑ Fixing tests", TextStatus::working},
                         {"claudeCode", "✳ Claude Code", TextStatus::idle},
                         {"codex", "repo ⠹ codex", TextStatus::working},
                         {"codex", "repo⠹ codex", TextStatus::idle},
                         {"codex", "⠹ Action Required", TextStatus::needs_you},
                         {"qwen", "◐ Qwen", TextStatus::working},
                         {"qwen", "✳ Qwen", TextStatus::needs_you},
                         {"grok", "Grok: Action Required", TextStatus::needs_you}};
  for (const Case& c : titles) {
    StatusMatcherSet set = session_status_agent(catalog, c.id, std::nullopt, log.sink());
    ASSERT_TRUE(set.title) << c.id;
    EXPECT_EQ(match_status_text(*set.title, c.title), c.status) << c.id << " " << c.title;
  }
  // With no id given, the last part of the program's path selects the agent.
  StatusMatcherSet crush = session_status_agent(catalog, std::nullopt, "/usr/local/bin/crush", log.sink());
  EXPECT_EQ(crush.agent_id, "crush");
  EXPECT_TRUE(crush.progress_status);
  EXPECT_FALSE(crush.title);
  ASSERT_TRUE(crush.screen);
  // Blanks around "Working!" do no harm, but letters directly before it do, as "Reworking!" shows.
  EXPECT_EQ(match_status_text(*crush.screen, "  Working!  "), TextStatus::working);
  EXPECT_EQ(match_status_text(*crush.screen, "Reworking!"), TextStatus::idle);
  EXPECT_EQ(match_status_text(*crush.screen, "Thinking... Permission Required"), TextStatus::needs_you);
  // The log is shared by the lookups above, so one refused pattern among those agents would show
  // here.
  EXPECT_TRUE(log.lines.empty()) << log.lines.front();

  // An unknown agent is no error: the set comes back empty and nothing is logged for the caller to
  // handle.
  StatusMatcherSet none = session_status_agent(catalog, "nope", "/bin/zsh", log.sink());
  EXPECT_TRUE(none.agent_id.empty());
  EXPECT_FALSE(none.title || none.screen || none.progress_status);
}

}  // namespace
}  // namespace plaxon::agent
