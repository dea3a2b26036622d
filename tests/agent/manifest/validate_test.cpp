/*
 * Checks the rules a manifest must meet beyond its JSON shape, using read_agent_manifest, which
 * gives either a finished AgentEntry or a single message. A table of faulty manifests comes first,
 * each with the exact message it must produce. The tests after it take accepted manifests and look
 * at what became of them: defaults filled in, values trimmed or lower-cased, presets expanded, and
 * some unusable parts dropped without an error. with() builds most of the texts, and valid()
 * unwraps the accepted results.
 */
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "agent/manifest/catalog.hpp"
#include "agent/manifest/text.hpp"

namespace plaxon::agent {
namespace {

// A manifest text with id "a", name "A" and the given extra members.
std::string with(std::string_view members) {
  // In a fmt string a doubled brace prints as one. The comma goes in only when there are members,
  // since JSON allows none before the closing brace; with("") gives just the id and the name.
  return fmt::format(R"({{"id": "a", "name": "A"{}{}}})", members.empty() ? "" : ", ", members);
}

AgentEntry valid(std::string_view text) {
  auto entry = read_agent_manifest(text);
  // A rejected manifest marks the test as failed but does not stop it: the caller gets a default
  // AgentEntry. A test that goes on to dereference an optional field therefore needs its own
  // ASSERT first if it is not to read an empty one.
  EXPECT_TRUE(entry) << entry.error();
  return entry ? *entry : AgentEntry{};
}

// One row of the table. The name becomes part of the test's name, where GoogleTest accepts only
// letters, digits and underscores. The text is an owned string because with() returns a temporary,
// and a plain pointer into it would dangle once the table is built.
struct RuleCase {
  const char* name;
  std::string text;
  // The complete message. It starts with the agent id as written, unless the id itself is empty:
  // the id " " gives " : name is empty", which also shows that a blank id is neither trimmed nor
  // refused.
  std::string message;
};

// Only the first failing rule is reported, so rows that break two rules fix the order of the
// checks: id before name, icon before hooks, the hook file before the skills directory, and an
// unknown seed before the clash of create and discover. Moving a check changes which message those
// rows get.
class ValidationMessages : public testing::TestWithParam<RuleCase> {};

// The messages also show which values are normalised first. Hook type, dialect and preset are
// lower-cased, so INI is reported as 'ini' and Gemini as 'gemini'. Hook states and the prefix of
// storeMatch are compared as written, so Done and FILE: fail. A conversation is trimmed, and " a-b
// " is reported as 'a-b'.
TEST_P(ValidationMessages, FirstFailingRuleGivesItsMessage) {
  // Stops here if the manifest was accepted, because error() below needs a failed result.
  auto entry = read_agent_manifest(GetParam().text);
  ASSERT_FALSE(entry) << GetParam().text;
  EXPECT_EQ(entry.error(), GetParam().message);
}

const std::string kJsonHooks = R"("hooks": {"file": "~/.a/s.json", "events": []})";

// Paths may not climb out with "..", and "~//etc/cron.d" fails as well, since what follows "~/" is
// absolute. Script events and transcript names must be plain file names. Containment goes by whole
// components, so ~/.claude does not contain ~/.claudex/skills. What conversation may hold depends
// on the dialect: one field name for JSON hooks, a dot path without empty parts for opencode, the
// word 'context' for pi, and nothing for toml hooks.
INSTANTIATE_TEST_SUITE_P(
    Rules, ValidationMessages,
    testing::Values(
        RuleCase{"EmptyIdBeforeEmptyName", R"({"id": "", "name": ""})", "agent id is empty"},
        RuleCase{"EmptyName", R"({"id": " ", "name": ""})", " : name is empty"},
        RuleCase{"UnknownVector", with(R"("icon": {"vector": "Robot"})"), "a: unknown icon vector 'Robot'"},
        RuleCase{"IconBeforeHooks", with(R"("icon": {"vector": "x"}, "hooks": {"type": "ini", "events": []})"),
                 "a: unknown icon vector 'x'"},
        RuleCase{"UnknownHookType", with(R"("hooks": {"type": "INI", "events": []})"), "a: unknown hook type 'ini'"},
        RuleCase{"PluginNeedsDialect", with(R"("hooks": {"type": "plugin", "dir": "d", "events": []})"),
                 "a: hook dialect '' does not match type 'plugin'"},
        RuleCase{"DialectOfOtherType",
                 with(R"("hooks": {"type": "toml", "dialect": "Claude", "file": "f", "events": []})"),
                 "a: hook dialect 'claude' does not match type 'toml'"},
        RuleCase{"JsonNeedsFile", with(R"("hooks": {"type": "JSON", "file": "", "events": []})"),
                 "a: json hooks require 'file'"},
        RuleCase{"ScriptsNeedDir", with(R"("hooks": {"type": "scripts", "file": "f", "events": []})"),
                 "a: scripts hooks require 'dir'"},
        RuleCase{"HookPathClimbsOut", with(R"("hooks": {"file": "~/.a/../.bashrc", "events": []})"),
                 "a: hook path must not leave its directory, not '~/.a/../.bashrc'"},
        RuleCase{"HookDirAbsoluteAfterTilde",
                 with(R"("hooks": {"type": "scripts", "dir": "~//etc/cron.d", "events": []})"),
                 "a: hook path must not leave its directory, not '~//etc/cron.d'"},
        RuleCase{"ConversationNotField", with(R"("hooks": {"file": "f", "conversation": " a-b ", "events": []})"),
                 "a: hook conversation must name a stdin JSON field, not 'a-b'"},
        RuleCase{
            "ConversationKeyPathEmptyPart",
            with(
                R"("hooks": {"type": "plugin", "dialect": "opencode", "dir": "d", "conversation": "a..b", "events": []})"),
            "a: hook conversation must be a dot key path, not 'a..b'"},
        RuleCase{
            "ConversationKeyPathLeadingDot",
            with(
                R"("hooks": {"type": "plugin", "dialect": "opencode2", "dir": "d", "conversation": ".a", "events": []})"),
            "a: hook conversation must be a dot key path, not '.a'"},
        RuleCase{
            "ConversationPi",
            with(R"("hooks": {"type": "plugin", "dialect": "pi", "dir": "d", "conversation": "ctx", "events": []})"),
            "a: hook conversation for this dialect must be 'context', not 'ctx'"},
        RuleCase{"ConversationKimi",
                 with(R"("hooks": {"type": "toml", "file": "f", "conversation": "id", "events": []})"),
                 "a: hook conversation is not supported for this dialect"},
        RuleCase{"ToolWithHyphen", with(R"("hooks": {"file": "f", "tool": "tool-name", "events": []})"),
                 "a: hook tool must name a stdin JSON field, not 'tool-name'"},
        RuleCase{"ToolForKimi", with(R"("hooks": {"type": "toml", "file": "f", "tool": "t", "events": []})"),
                 "a: hook tool is not supported for this dialect"},
        RuleCase{"PromptTitleForAmp",
                 with(R"("hooks": {"type": "plugin", "dialect": "amp", "dir": "d", "promptTitle": "p", "events": []})"),
                 "a: hook promptTitle is not supported for this dialect"},
        RuleCase{"PromptTitleNotField", with(R"("hooks": {"file": "f", "promptTitle": "1p", "events": []})"),
                 "a: hook promptTitle must name a stdin JSON field, not '1p'"},
        RuleCase{"EmptyOnDespiteEvent",
                 with(R"("hooks": {"file": "f", "events": [{"on": "", "event": "E", "state": "done"}]})"),
                 "a: hook event is missing 'on'"},
        RuleCase{"StateCaseMatters", with(R"("hooks": {"file": "f", "events": [{"on": "E", "state": "Done"}]})"),
                 "a: invalid hook state 'Done'"},
        RuleCase{"ScriptEventAsPath",
                 with(R"("hooks": {"type": "scripts", "dir": "d", "events": [{"on": "../../x", "state": "done"}]})"),
                 "a: hook event '../../x' cannot name a script file"},
        RuleCase{"ScriptEventDotDot",
                 with(R"("hooks": {"type": "scripts", "dir": "d", "events": [{"on": "..", "state": "done"}]})"),
                 "a: hook event '..' cannot name a script file"},
        RuleCase{"SkillsNeedDir", with(R"("skills": {"dir": "  "})"), "a: skills require 'dir'"},
        RuleCase{"SkillsClimbOut", with(R"("skills": {"dir": "~/.a/skills/../../x"})"),
                 "a: skills dir must not leave its directory, not '~/.a/skills/../../x'"},
        RuleCase{"HomeNeedsEnv", with(R"("configHome": {"path": "~/.a"})"), "a: configHome requires 'env'"},
        RuleCase{"HomeNeedsPath", with(R"("configHome": {"env": "A", "path": " "})"), "a: configHome requires 'path'"},
        RuleCase{"HomeEnvLowerCase", with(R"("configHome": {"env": "a_home", "path": "x"})"),
                 "a: configHome env must name an environment variable, not 'a_home'"},
        RuleCase{"HomePathNotTilde", with(R"("configHome": {"env": "A", "path": "/etc/a"})"),
                 "a: configHome path must start with '~/', not '/etc/a'"},
        RuleCase{"HomePathClimbsOut", with(R"("configHome": {"env": "A", "path": "~/.a/.."})"),
                 "a: configHome path must not leave the home directory, not '~/.a/..'"},
        RuleCase{"HomeSiblingPrefix",
                 with(R"("configHome": {"env": "A", "path": "~/.claude"}, "skills": {"dir": "~/.claudex/skills"})"),
                 "a: configHome path '~/.claude' does not contain '~/.claudex/skills'"},
        RuleCase{
            "HookFileCheckedBeforeSkills",
            with(
                R"("configHome": {"env": "A", "path": "~/.a"}, "skills": {"dir": "~/.b"}, "hooks": {"file": "~/.c/s.json", "events": []})"),
            "a: configHome path '~/.a' does not contain '~/.c/s.json'"},
        RuleCase{"UnknownPreset", with(R"("resume": "Gemini")"), "a: unknown resume preset 'gemini'"},
        RuleCase{"StoreRootAlone", with(R"("resume": {"storeRoot": "~/s"})"),
                 "a: storeRoot and storeMatch must be set together"},
        RuleCase{"StoreMatchEmptyPattern", with(R"("resume": {"storeRoot": "~/s", "storeMatch": "file:"})"),
                 "a: storeMatch must be 'dir:<pattern>' or 'file:<pattern>'"},
        RuleCase{"StoreMatchCapitalPrefix", with(R"("resume": {"storeRoot": "~/s", "storeMatch": "FILE:{id}"})"),
                 "a: storeMatch must start with 'dir:' or 'file:'"},
        RuleCase{"StoreMatchWithoutId", with(R"("resume": {"storeRoot": "~/s", "storeMatch": "dir:x"})"),
                 "a: storeMatch pattern must contain '{id}'"},
        RuleCase{"StoreRootClimbsOut", with(R"("resume": {"storeRoot": "~/s/../..", "storeMatch": "file:{id}"})"),
                 "a: storeRoot must not leave its directory, not '~/s/../..'"},
        RuleCase{"StorePatternClimbsOut", with(R"("resume": {"storeRoot": "~/s", "storeMatch": "file:../{id}"})"),
                 "a: storeMatch pattern must stay inside storeRoot, not '../{id}'"},
        RuleCase{"StorePatternAbsolute", with(R"("resume": {"storeRoot": "~/s", "storeMatch": "dir:/etc/{id}"})"),
                 "a: storeMatch pattern must stay inside storeRoot, not '/etc/{id}'"},
        RuleCase{"TranscriptNameIsAPath",
                 with(R"("resume": {"storeRoot": "~/s", "storeMatch": "dir:{id}", "transcriptName": "../x"})"),
                 "a: transcriptName must be a file name, not '../x'"},
        RuleCase{"TranscriptNameDotDot",
                 with(R"("resume": {"storeRoot": "~/s", "storeMatch": "dir:{id}", "transcriptName": ".."})"),
                 "a: transcriptName must be a file name, not '..'"},
        RuleCase{"DiscoverRootClimbsOut",
                 with(R"("resume": {"discover": {"root": "~/../x", "format": "json", "id": "i", "cwd": "c"}})"),
                 "a: discover root must not leave its directory, not '~/../x'"},
        RuleCase{"DiscoverFormat",
                 with(R"("resume": {"discover": {"root": "r", "format": "XML", "id": "i", "cwd": "c"}})"),
                 "a: discover format must be 'jsonl' or 'json', not 'XML'"},
        RuleCase{"DiscoverEmptyRoot",
                 with(R"("resume": {"discover": {"root": "", "format": "JSON", "id": "i", "cwd": "c"}})"),
                 "a: discover requires root, format, id, cwd"},
        RuleCase{
            "SeedBeforeExclusive",
            with(
                R"("resume": {"create": "c", "seed": "x", "discover": {"root": "r", "format": "json", "id": "i", "cwd": "c"}})"),
            "a: unknown resume seed mechanism 'x'"},
        RuleCase{
            "CreateAndDiscover",
            with(R"("resume": {"create": "c", "discover": {"root": "r", "format": "json", "id": "i", "cwd": "c"}})"),
            "a: resume 'create' (pinned id) and 'discover' (found id) are mutually exclusive"}),
    [](const auto& info) { return info.param.name; });

TEST(ValidateAgentManifest, AppliesDefaultsAndCopiesAsWritten) {
  AgentEntry e = valid(R"({"id": "a", "name": "A", "command": " run "})");
  EXPECT_EQ(e.order, DEFAULT_AGENT_ORDER);
  EXPECT_FALSE(e.progress_status);
  EXPECT_EQ(e.wire, "a");
  // The command is stored with its blanks; a reader that wants the program has to cut them off
  // itself.
  EXPECT_EQ(*e.command, " run ");
  EXPECT_EQ(e.icon.kind, IconKind::none);
  EXPECT_FALSE(e.tint || e.resume || e.hooks || e.install_url);
  // An absent wire falls back to the id, but an empty one is kept, so the two are not the same.
  EXPECT_EQ(valid(with(R"("wire": "")")).wire, "");
}

TEST(ValidateAgentManifest, IconKindAndTint) {
  struct Case {
    std::string icon;
    IconKind kind;
    std::string name;
    std::optional<std::string> tint;
  };
  // An empty vector gives way to the asset, and a path wins over a symbol. A tint needs six hex
  // digits after at most one #, and is stored in upper case with the #. "abc" is too short and
  // "##a1b2c3" has one # too many; both count as no tint, so the claude vector supplies its own
  // colour and the symbol is left without one. A tint stays even when there is no icon.
  const Case cases[] = {
      {R"({"vector": "CLAUDE"})", IconKind::vector, "claude", "#D97757"},
      {R"({"vector": "claude", "tint": "abc"})", IconKind::vector, "claude", "#D97757"},
      {R"({"vector": "codex", "tint": "#a1b2c3"})", IconKind::vector, "codex", "#A1B2C3"},
      {R"({"vector": "", "asset": "logo", "tint": "a1b2c3"})", IconKind::asset, "logo", "#A1B2C3"},
      {R"({"symbol": "star", "path": "/p.png"})", IconKind::path, "/p.png", std::nullopt},
      {R"({"symbol": "star", "tint": "##a1b2c3"})", IconKind::symbol, "star", std::nullopt},
      {R"({"tint": "a1b2c3"})", IconKind::none, "", "#A1B2C3"},
  };
  for (const Case& c : cases) {
    AgentEntry e = valid(with(R"("icon": )" + c.icon));
    EXPECT_EQ(e.icon.kind, c.kind) << c.icon;
    EXPECT_EQ(e.icon.name, c.name) << c.icon;
    EXPECT_EQ(e.tint, c.tint) << c.icon;
  }
}

TEST(ValidateAgentManifest, HooksAreNormalised) {
  // Type and dialect are matched in any case, and opencode2 ends up as the same dialect as
  // opencode. A blank conversation becomes absent, where "a..b" would be an error.
  AgentEntry e = valid(with(R"("hooks": {"type": "Plugin", "dialect": "OpenCode2", "dir": "~/.o/p",
      "conversation": "  ", "capturesTranscript": true,
      "events": [{"event": "x.y", "state": "attention", "matcher": " * "}]},
      "status": {"working": ["w"]})"));
  ASSERT_TRUE(e.hooks);
  EXPECT_EQ(e.hooks->kind, HookKind::plugin);
  EXPECT_EQ(e.hooks->dialect, HookDialect::opencode);
  EXPECT_FALSE(e.hooks->conversation);
  EXPECT_TRUE(e.hooks->captures_transcript);
  // Guards the index below, which would be out of bounds on an empty list.
  ASSERT_EQ(e.hooks->events.size(), 1u);
  // With no "on" given, the value of "event" becomes the name. The matcher keeps its blanks,
  // unlike the conversation.
  EXPECT_EQ(e.hooks->events[0], (HookEvent{"x.y", "attention", std::string(" * ")}));
  EXPECT_FALSE(e.status) << "status patterns are dropped when the manifest has hooks";

  // The blanks around the key path are trimmed before the check, and dots are allowed here because
  // the dialect is opencode.
  AgentEntry k = valid(with(R"("hooks": {"type": "plugin", "dialect": "opencode", "dir": "d",
      "conversation": " info.sessionID ", "events": []})"));
  EXPECT_EQ(*k.hooks->conversation, "info.sessionID");
  // An underscore is fine in a field name, whereas the hyphen in the ToolWithHyphen case is not.
  EXPECT_EQ(valid(with(R"("hooks": {"file": "f", "tool": "tool_name", "events": []})")).hooks->tool, "tool_name");
}

TEST(ValidateAgentManifest, ConfigHomeContainsItsOwnPaths) {
  // The skills directory equals the configuration directory, which counts as lying inside it. A
  // variable name may start with a digit, as 9_HOME does, though the table refuses lower case.
  AgentEntry e = valid(with(R"("configHome": {"env": " 9_HOME ", "path": " ~/.claude/ "},
      "skills": {"dir": " ~/.claude/ "}, "hooks": {"file": "~/.claude/settings.json", "events": []})"));
  // Blanks are trimmed but the final slash stays, so code that compares or joins this path has to
  // allow for one.
  EXPECT_EQ(e.config_home, (ConfigHome{"9_HOME", "~/.claude/"}));
  EXPECT_EQ(e.skills_dir, "~/.claude/");
}

TEST(ValidateAgentManifest, PatternListsNeedOneEntry) {
  // An empty list and null both count as no patterns, and with nothing in either list the whole
  // record is dropped. One attention pattern is enough to keep titleStatus, with its working list
  // empty.
  AgentEntry e = valid(with(R"("status": {"working": [], "attention": null}, "titleStatus": {"attention": ["x"]})"));
  EXPECT_FALSE(e.status);
  EXPECT_EQ(e.title_status, (StatusPatterns{{}, {"x"}}));
}

TEST(ValidateAgentManifest, InstallAddressIsCheckedSilently) {
  // install is read before installURL. When install is present but unusable, the address is simply
  // left out: the good installURL beside it is not tried, and the manifest is still accepted, as
  // valid() confirms. installURL counts only when install is absent.
  EXPECT_EQ(valid(with(R"("install": "https://x.dev/i")")).install_url, "https://x.dev/i");
  EXPECT_FALSE(valid(with(R"("install": "https://x.dev/a b", "installURL": "https://ok")")).install_url);
  EXPECT_EQ(valid(with(R"("installURL": "https://ok")")).install_url, "https://ok");
  for (const char* bad : {R"("")", R"("a\u0085b")", R"("a<b")", R"("a\"b")", R"("a\u00a0b")"})
    EXPECT_FALSE(valid(with(std::string(R"("install": )") + bad)).install_url) << bad;
}

TEST(ValidateAgentManifest, ResumePresetsAndFields) {
  // A preset name is matched in any case and expands to a full record, here with a seed and a
  // session store but no transcript name.
  AgentEntry pi = valid(with(R"("resume": "PI")"));
  ASSERT_TRUE(pi.resume);
  EXPECT_EQ(pi.resume->seed, "session-file");
  EXPECT_EQ(pi.resume->store, (SessionStore{"~/.pi/agent/sessions", StoreKind::file, "*_{id}.jsonl", std::nullopt}));
  // "none" is a known preset that switches resuming off, so it gives no record, while an unknown
  // name is an error.
  EXPECT_FALSE(valid(with(R"("resume": "None")")).resume);

  AgentEntry f = valid(with(R"("resume": {"create": "--id {id}", "storeRoot": "~/s",
      "storeMatch": "dir:x:{id}", "transcriptName": "t.jsonl"})"));
  EXPECT_EQ(f.resume->create, "--id {id}");
  // storeMatch is split at its first colon only: "dir:x:{id}" gives the kind dir and the pattern
  // "x:{id}", with the second colon kept.
  EXPECT_EQ(f.resume->store, (SessionStore{"~/s", StoreKind::dir, "x:{id}", std::string("t.jsonl")}));
  AgentEntry d = valid(with(R"("resume": {"discover": {"root": "r", "format": "JSONL", "id": "i", "cwd": "c"}})"));
  // The members are root, id, cwd and format, not the order used in the JSON above. The first
  // three are all strings, so swapping two of them would still compile.
  EXPECT_EQ(d.resume->discover, (SessionDiscovery{"r", "i", "c", DiscoverFormat::jsonl}));
}

// A shell knows no escape inside single quotes, so each quote becomes four characters that close
// the string, add a literal quote and open it again: it's turns into it'\''s. The enclosing quotes
// are not added, so the caller has to put them around the result.
TEST(EscapeSingleQuotes, ClosesEscapesAndReopens) {
  EXPECT_EQ(escape_single_quotes("it's 'x'"), R"(it'\''s '\''x'\'')");
}

}  // namespace
}  // namespace plaxon::agent
