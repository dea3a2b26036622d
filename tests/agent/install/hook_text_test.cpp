/*
 * Pins the exact text that the hook builders produce and the markers that classify hook text
 * already present. A parameterised test compares whole command lines, so a changed space, flag
 * order or trailing tag fails it. Plain tests then cover ownership detection and the two quoting
 * helpers.
 */
#include <gtest/gtest.h>

#include "agent/install/hook_text.hpp"

namespace plaxon::agent {
namespace {

struct CommandCase {
  // GoogleTest uses name as the test's suffix, so it must be unique and hold no spaces or dashes.
  std::string name, state;
  // Filled by position: {true, "session_id", "tool_name", "prompt"} gives --transcript,
  // --conversation-from, --tool-from and --prompt-title-from in that order; nullopt drops its
  // flag.
  HookOptions options;
  HookDialect dialect;
  std::string cli, expected;
};

class HookCommand : public testing::TestWithParam<CommandCase> {};

TEST_P(HookCommand, IsTheReportVerbWithItsFlagsTailAndTag) {
  const auto& c = GetParam();
  EXPECT_EQ(build_hook_command(c.state, c.options, c.dialect, c.cli), c.expected);
}

// The dialect matters even with empty options: cursor adds --reply and falls back to printf '{}',
// where the other dialects here fall back to true.
INSTANTIATE_TEST_SUITE_P(
    Cases, HookCommand,
    testing::Values(
        CommandCase{"ClaudeTranscriptAndTool",
                    "working",
                    {true, std::nullopt, "tool_name", std::nullopt},
                    HookDialect::claude,
                    "/home/u/.local/bin/plaxon",
                    "'/home/u/.local/bin/plaxon' agent report working --transcript --tool-from tool_name "
                    "2>/dev/null || true # plaxon-hooks v1"},
        CommandCase{"AllOptionsInOrder",
                    "idle",
                    {true, "session_id", "tool_name", "prompt"},
                    HookDialect::copilot,
                    "plaxon",
                    "'plaxon' agent report idle --transcript --conversation-from session_id --tool-from tool_name "
                    "--prompt-title-from prompt 2>/dev/null || true # plaxon-hooks v1"},
        CommandCase{"CursorReplies",
                    "done",
                    {},
                    HookDialect::cursor,
                    "/x/plaxon",
                    "'/x/plaxon' agent report done --reply 2>/dev/null || printf '{}' # plaxon-hooks v1"},
        CommandCase{"QuoteInPath",
                    "done",
                    {},
                    HookDialect::cline,
                    "/home/o'neil/.local/bin/plaxon",
                    "'/home/o'\\''neil/.local/bin/plaxon' agent report done 2>/dev/null || true # plaxon-hooks v1"}),
    [](const auto& info) { return info.param.name; });

TEST(HookMarks, OwnAndOtherToolTextsAreRecognised) {
  EXPECT_TRUE(is_own_hook_text("x agent report working"));
  // Own text need not contain "agent report"; the socket marker, or the set-status call below, is
  // enough.
  EXPECT_TRUE(is_own_hook_text("// Socket marker: agent-status.sock"));
  EXPECT_TRUE(is_own_hook_text("plaxon set-status \"$PLAXOND_SESSION_ID\" busy"));
  EXPECT_FALSE(is_own_hook_text("echo my own hook"));
  EXPECT_TRUE(mentions_other_tool("talven report $TALVEN_AGENT_ID"));
  EXPECT_TRUE(mentions_other_tool("cd $TALVEN_HOME_DIR"));
  EXPECT_FALSE(mentions_other_tool("agent report working"));
}

TEST(ScriptString, EscapesSlashesQuotesAndControls) {
  EXPECT_EQ(script_string("/opt/x"), R"("\/opt\/x")");
  EXPECT_EQ(script_string("a\"b\\c\n\x01"), R"("a\"b\\c\n\u0001")");
  // A single quote closes the quoted run, adds an escaped quote and reopens it.
  EXPECT_EQ(shell_quote("it's"), R"('it'\''s')");
}

}  // namespace
}  // namespace plaxon::agent
