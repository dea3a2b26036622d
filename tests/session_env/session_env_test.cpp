// The scrub, variable lookups, locales and the composed session environment.
#include <map>

#include <gtest/gtest.h>

#include "session_env/session_env.hpp"

namespace plaxon::session_env {
namespace {

using paths::Environment;
using Map = std::map<std::string, std::string>;

// Splits at the first "=", so a value may contain more of them. A map would silently drop a
// repeated name, so the failed insert is turned into a test failure; a session must not get the
// same variable twice.
Map as_map(const std::vector<std::string>& entries) {
  Map out;
  for (const auto& e : entries) {
    const auto eq = e.find('=');
    EXPECT_TRUE(out.emplace(e.substr(0, eq), e.substr(eq + 1)).second) << "duplicate " << e;
  }
  return out;
}

// The near misses matter most here: "kitty_window_id" stays because case counts, TMUX_TMPDIR
// because TMUX is matched as a whole name, and TERMINAL because it only resembles a listed one.
TEST(ScrubEnv, RemovesListedNamesAndPrefixesOnly) {
  const Environment daemon{{"TERM_PROGRAM", "x"},
                           {"COLORTERM", "truecolor"},
                           {"TERM_PROGRAM_VERSION", "1"},
                           {"KITTY_WINDOW_ID", "2"},
                           {"kitty_window_id", "3"},
                           {"NO_COLOR", "1"},
                           {"TMUX", "/t"},
                           {"TMUX_TMPDIR", "/tt"},
                           {"LC_TERMINAL", "i"},
                           {"LC_ALL", "C"},
                           {"VSCODE_PID", "9"},
                           {"TERMINAL", "xterm"},
                           {"KITTY_\xff", "bad name"},
                           {"CLICOLOR_FORCE", "1"},
                           {"CLAUDE_CODE_ENTRYPOINT", "cli"},
                           {"PLAXON_TAB", "t"}};
  // The result holds the names to remove, in the order of the daemon's environment, not the
  // variables that remain.
  EXPECT_EQ(scrub_env(daemon), (std::vector<std::string>{"TERM_PROGRAM", "TERM_PROGRAM_VERSION", "KITTY_WINDOW_ID",
                                                         "NO_COLOR", "TMUX", "LC_TERMINAL", "VSCODE_PID",
                                                         "CLICOLOR_FORCE", "CLAUDE_CODE_ENTRYPOINT", "PLAXON_TAB"}));
}

// LANG is given twice in the pairs, and the later "b" wins over both "a" and the daemon's value.
// The daemon is asked only for names that the pairs lack.
TEST(EnvLookups, LastPairThenDaemonValue) {
  const Environment daemon{{"LANG", "de_DE.UTF-8"}, {"BAD", "\xff"}, {"HOME", "/h"}};
  const EnvPairs pairs = {{"LANG", "a"}, {"X", "1"}, {"LANG", "b"}};
  EXPECT_EQ(env_value(pairs, "LANG", daemon), "b");
  EXPECT_EQ(env_value(pairs, "HOME", daemon), "/h");
  EXPECT_EQ(env_value(pairs, "BAD", daemon), std::nullopt);  // not valid text
  EXPECT_EQ(env_value(pairs, "NONE", daemon), std::nullopt);
}

// Here 7 is the fallback, so a case expecting 7 is one whose text is refused. The whole text must
// be a positive finite number: "+5", ".5" and "5." pass, while "3x", "1e" and surrounding spaces
// do not.
TEST(EnvLookups, PositiveNumbers) {
  const std::pair<const char*, double> cases[] = {
      {"2.5", 2.5}, {"1e3", 1000}, {"0", 7},    {"-1", 7}, {"abc", 7},  {"", 7},   {"3x", 7}, {"inf", 7}, {"nan", 7},
      {" 60", 7},   {"60 ", 7},    {"0x10", 7}, {"+5", 5}, {".5", 0.5}, {"5.", 5}, {"1e", 7}, {"-", 7},   {".", 7}};
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(env_positive_f64("N", 7, Environment{{"N", text}}), expected) << text;
  // An unset variable gives the fallback just as a bad one does.
  EXPECT_EQ(env_positive_f64("N", 7, Environment{}), 7);
}

TEST(Locales, NormalisedListAndUsability) {
  const auto set = parse_locale_list("C\nC.utf8\r\n  en_US.UTF-8  \n\nPOSIX\n");
  // Names are compared in a reduced form, in lower case and without "-" and "_", so "en_US.UTF-8"
  // becomes "enus.utf8". Line ends, outer spaces and blank lines are dropped from the list.
  EXPECT_EQ(set, (LocaleSet{"c", "c.utf8", "enus.utf8", "posix"}));
  EXPECT_TRUE(locale_usable("en-us.utf8", set));
  EXPECT_TRUE(locale_usable("C.UTF-8", set));
  EXPECT_FALSE(locale_usable("en_GB.UTF-8", set));
  EXPECT_TRUE(locale_usable("anything", LocaleSet{}));  // an unreadable list accepts every name
  EXPECT_TRUE(locale_usable("C"));                      // from the real `locale -a`
}

// An empty result means that PATH needs no change, either because none is set or because the
// directory is listed already, at whatever position. Entries are compared whole: "/s/bin/x" does
// not count as "/s/bin", so the directory is still put in front.
TEST(SessionPath, BinDirLeadsUnlessListed) {
  struct Case {
    std::optional<std::string> current;
    std::optional<std::string> expected;
  };
  for (const Case& c : {Case{std::nullopt, std::nullopt}, Case{"", "/s/bin"}, Case{"/usr/bin", "/s/bin:/usr/bin"},
                        Case{"/usr/bin:/s/bin", std::nullopt}, Case{"/s/bin/x:/usr/bin", "/s/bin:/s/bin/x:/usr/bin"}})
    EXPECT_EQ(path_with_bin_dir(c.current, "/s/bin"), c.expected) << c.current.value_or("<none>");
}

// Holds a complete request that each test adjusts before calling build().
struct SessionEnv : ::testing::Test {
  SessionEnvRequest request;
  LocaleSet installed = parse_locale_list("C.UTF-8\nen_US.UTF-8\n");
  void SetUp() override {
    // A mix of variables to keep and variables to scrub: TERM_PROGRAM and TMUX must not reach the
    // session.
    request.daemon_env = Environment{
        {"PATH", "/usr/bin"}, {"TERM_PROGRAM", "x"}, {"HOME", "/h"}, {"LANG", "en_US.UTF-8"}, {"TMUX", "/tmp/tmux"}};
    request.session_id = "0badf00d";
    request.socket_path = "/run/plaxond/plaxond.sock";
    request.bin_dir = "/st/bin";
    request.program = "/bin/bash";
  }
  // Composes anew from the current request and locale set, so a test may change either and build
  // again.
  Map build() const { return as_map(build_session_env(request, installed)); }
};

// The request's own variables replace inherited or default ones, as TERM shows, but not the
// session's identity: the "fake" id gives way to the real one. LANG names an installed locale, so
// no LC_CTYPE is added.
TEST_F(SessionEnv, ComposesTheSessionVariables) {
  request.spec_env = {{"FOO", "1"}, {"PLAXOND_SESSION_ID", "fake"}, {"TERM", "vt100"}};
  EXPECT_EQ(build(), (Map{{"PATH", "/st/bin:/usr/bin"},
                          {"HOME", "/h"},
                          {"LANG", "en_US.UTF-8"},
                          {"TERM", "vt100"},
                          {"PLAXOND_SESSION", "1"},
                          {"FOO", "1"},
                          {"PLAXOND_SESSION_ID", "0badf00d"},
                          {"PLAXOND_SOCK", "/run/plaxond/plaxond.sock"}}));
}

TEST_F(SessionEnv, InheritedTermStaysAndMissingInputsAddNothing) {
  request.daemon_env = Environment{{"TERM", "screen"}, {"LC_ALL", "en_US.UTF-8"}};
  request.socket_path.reset();
  const auto env = build();
  EXPECT_EQ(env.at("TERM"), "screen");
  EXPECT_FALSE(env.contains("PLAXOND_SOCK"));
  EXPECT_FALSE(env.contains("PATH"));  // neither the daemon nor the request has one
  // An empty PATH is still a PATH, unlike a missing one, so the result is the bin directory alone,
  // without a stray ":".
  request.spec_env = {{"PATH", ""}};
  EXPECT_EQ(build().at("PATH"), "/st/bin");
}

// A usable non-empty LC_ALL settles the matter, and LANG then stays as it is, even if unusable.
// Otherwise an unusable LC_ALL is dropped, and an unusable or missing LANG is replaced, together
// with LC_CTYPE, by the first installed fallback: C.UTF-8, then en_US.UTF-8.
TEST_F(SessionEnv, LocaleFallback) {
  struct Case {
    const char* what;
    EnvPairs spec;
    LocaleSet installed;
    // The values expected after the build; nullopt means that the variable must be absent, which
    // is not the same as the empty LC_ALL in one of the cases.
    std::optional<std::string> lang, ctype, all;
  };
  const LocaleSet usual = parse_locale_list("C.UTF-8\nen_US.UTF-8\n");
  // With no fallback installed the bad LANG stays untouched. In "second fallback" the entry
  // "C.utf8x" only resembles C.UTF-8 and must not match it, so en_US.UTF-8 is taken.
  const Case cases[] = {
      {"unusable LANG", {{"LANG", "xx_YY.UTF-8"}}, usual, "C.UTF-8", "C.UTF-8", std::nullopt},
      {"usable LC_ALL decides",
       {{"LC_ALL", "en_US.UTF-8"}, {"LANG", "xx_YY"}},
       usual,
       "xx_YY",
       std::nullopt,
       "en_US.UTF-8"},
      {"empty LC_ALL is skipped", {{"LC_ALL", ""}, {"LANG", "en_US.utf8"}}, usual, "en_US.utf8", std::nullopt, ""},
      {"unusable LC_ALL is dropped", {{"LC_ALL", "xx"}}, usual, "C.UTF-8", "C.UTF-8", std::nullopt},
      {"locale list unreadable", {}, {}, "C.UTF-8", "C.UTF-8", std::nullopt},
      {"no fallback installed", {{"LANG", "xx"}}, parse_locale_list("fr_FR.UTF-8\n"), "xx", std::nullopt, std::nullopt},
      {"second fallback",
       {{"LANG", "xx"}},
       parse_locale_list("C.utf8x\nen_US.UTF-8\n"),
       "en_US.UTF-8",
       "en_US.UTF-8",
       std::nullopt},
  };
  // Carries no locale variables, so each case is decided by its own spec alone.
  request.daemon_env = Environment{{"PATH", "/usr/bin"}};
  for (const auto& c : cases) {
    request.spec_env = c.spec;
    installed = c.installed;
    const auto env = build();
    // Keeps a missing variable apart from an empty one, which at() or operator[] could not do
    // here.
    auto get = [&](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(get("LANG"), c.lang) << c.what;
    EXPECT_EQ(get("LC_CTYPE"), c.ctype) << c.what;
    EXPECT_EQ(get("LC_ALL"), c.all) << c.what;
  }
}

// For zsh, ZDOTDIR has to point to the integration directory, so the user's own value moves to
// PLAXOND_ZSH_ZDOTDIR, where it is not lost. Other shells keep ZDOTDIR as it was.
TEST_F(SessionEnv, ZshGetsTheIntegrationDirectory) {
  request.zsh_dir = "/run/plaxond/shell-integration/zsh";
  struct Case {
    const char* program;
    std::optional<std::string> user_zdotdir;
    std::optional<std::string> zdotdir, carried;
  };
  // "-zsh" is the form in which a login shell is named, so the leading dash must not hide the
  // shell. That case has no user value, and then nothing is carried.
  const Case cases[] = {
      {"/usr/bin/zsh", "/u/z", "/run/plaxond/shell-integration/zsh", "/u/z"},
      {"-zsh", std::nullopt, "/run/plaxond/shell-integration/zsh", std::nullopt},
      {"/usr/bin/fish", "/u/z", "/u/z", std::nullopt},
  };
  for (const auto& c : cases) {
    request.program = c.program;
    // Replaces the whole daemon environment, so no ZDOTDIR from the case before is left over.
    request.daemon_env = c.user_zdotdir ? Environment{{"ZDOTDIR", *c.user_zdotdir}} : Environment{};
    const auto env = build();
    auto get = [&](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(get("ZDOTDIR"), c.zdotdir) << c.program;
    EXPECT_EQ(get("PLAXOND_ZSH_ZDOTDIR"), c.carried) << c.program;
  }
}

}  // namespace
}  // namespace plaxon::session_env
