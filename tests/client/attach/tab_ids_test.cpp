// Tab ids, links and the matching of a TAB argument against sessions.
#include <gtest/gtest.h>

#include "client/tab_ids.hpp"
#include "protocol/control.hpp"

namespace plaxon::client {
namespace {

// The lowest and highest UUID values, which pin both ends of the encoding.
constexpr std::string_view kZero = "00000000-0000-0000-0000-000000000000";
constexpr std::string_view kOnes = "ffffffff-ffff-ffff-ffff-ffffffffffff";
// A and B differ only in the final hex digit, so their tab ids differ only in the last character
// and shorter prefixes match both.
constexpr std::string_view kUuidA = "0190a3c4-1d2e-7f00-8abc-0123456789ab";
constexpr std::string_view kUuidB = "0190a3c4-1d2e-7f00-8abc-0123456789ac";

TEST(TabIds, FormatEncodesTheUuidValue) {
  EXPECT_EQ(format_tab_id(kZero), "tab_" + std::string(26, '0'));
  // 26 characters of 5 bits hold 130 bits, but a UUID has 128. The first character therefore
  // carries just 3 bits and stops at 7, while the other 25 can reach z.
  EXPECT_EQ(format_tab_id(kOnes), "tab_7" + std::string(25, 'z'));
  EXPECT_EQ(format_tab_id("0190A3C4-1D2E-7F00-8ABC-0123456789AB"), format_tab_id(kUuidA));
  // The first entry has the right length of 36 but lacks a hyphen, so checking the length alone
  // would not refuse it.
  for (std::string_view bad : {"0190a3c41d2e-7f00-8abc-0123456789ab0", "{0190a3c4-1d2e-7f00-8abc-0123456789a}",
                               "0190a3c4-1d2e-7f00-8abc-0123456789a", "build"})
    EXPECT_FALSE(format_tab_id(bad)) << bad;
  EXPECT_EQ(display_tab_id("build"), "build");
}

TEST(TabIds, ParseAcceptsPrefixesOfEightToTwentySixCharacters) {
  struct Case {
    std::string text;
    std::optional<std::string> parsed;
  };
  // The accepted rows show that letter case is folded and "tab_" is stripped. The refused rows
  // are, in order: 7 characters, a first character above 7, the letters i and u, which are outside
  // the alphabet, a wrong prefix, and 27 characters.
  const Case cases[] = {
      {"TAB_0ABCDEFG", "0abcdefg"},   {"tab_0abcdefg", "0abcdefg"},
      {"tab_0abcdef", std::nullopt},  {"tab_8abcdefg", std::nullopt},
      {"tab_0abcdefi", std::nullopt}, {"tab_0abcdefu", std::nullopt},
      {"ta_0abcdefg", std::nullopt},  {"tab_" + std::string(27, '0'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_tab_id(c.text), c.parsed) << c.text;
}

TEST(TabIds, LinksOfAnyChannelAreLinksButOnlyOursYieldAnId) {
  EXPECT_TRUE(is_tab_link("plaxon:tab_0abcdefg"));
  // Only the shape counts here: "whatever" is no valid id, yet the text is still a link, in either
  // letter case.
  EXPECT_TRUE(is_tab_link("PLAXON-BETA:TAB_whatever"));
  EXPECT_FALSE(is_tab_link("plaxon:tab_0a b"));
  EXPECT_FALSE(is_tab_link("other:tab_0abcdefg"));
  // The id is cut out as written, without the query, and is not checked: four characters after
  // "TAB_" are too few for parse_tab_id.
  EXPECT_EQ(tab_id_from_link("Plaxon:TAB_0abc?x=1", "plaxon"), "TAB_0abc");
  EXPECT_FALSE(tab_id_from_link("plaxon-beta:tab_0abc", "plaxon"));
  EXPECT_EQ(tab_link("plaxon", "tab_1"), "plaxon:tab_1");
}

protocol::SessionInfo session(std::string id, std::string name) {
  protocol::SessionInfo s;
  s.id = std::move(id);
  s.name = std::move(name);
  return s;
}

// Flattens the match variant to a string so that a table row can state a session id, an error or
// "none" in one column.
std::string matched_id(const TabMatch& m) {
  if (const auto* f = std::get_if<tab_match::Found>(&m)) return f->session.id;
  if (const auto* e = std::get_if<tab_match::Failed>(&m)) return "error: " + e->message;
  return "none";
}

// Each pair of sessions sets up one ambiguity: A and B share a tab id prefix, and the twins share
// both a name and an id prefix. The last name looks like a tab id but is one character too short
// to parse as one.
std::vector<protocol::SessionInfo> ruled_sessions() {
  return {session("aaaaaaaa11", std::string(kUuidA)),
          session("aaaaaaaa22", std::string(kUuidB)),
          session("bbbbbbbb33", "build"),
          session("cccccccc44", "twin"),
          session("cccccccc55", "twin"),
          session("dddddddd66", "tab_0abcdef")};
}

TEST(TabIds, MatchingFollowsTheOrderOfTheRules) {
  const std::vector<protocol::SessionInfo> sessions = ruled_sessions();
  const std::string id_a = *format_tab_id(kUuidA);
  const std::string upper_link = "PLAXON:" + id_a + "?from=x";
  struct Case {
    std::string target;
    std::string expected;
  };
  // The 12-character cut keeps "tab_" and 8 characters, which A and B share. "cccccccc5" is long
  // enough to single out one twin, while "ddddddd" has 7 characters and is refused as an id
  // prefix. "tab_0abcdef" fails as a tab id and so falls through to the name rule.
  const Case cases[] = {
      {id_a, "aaaaaaaa11"},
      {upper_link, "aaaaaaaa11"},
      {id_a.substr(0, 12), "error: '" + id_a.substr(0, 12) + "' matches more than one tab; use a longer id"},
      {"tab_7zzzzzzz", "none"},
      {"plaxon-beta:" + id_a, "none"},
      {"bbbbbbbb33", "bbbbbbbb33"},
      {"build", "bbbbbbbb33"},
      {"twin", "error: more than one tab is named 'twin'; use its id"},
      {"cccccccc5", "cccccccc55"},
      {"CCCCCCCC", "error: 'CCCCCCCC' matches more than one tab; use a longer id"},
      {"ddddddd", "none"},
      {"tab_0abcdef", "dddddddd66"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(matched_id(match_tab_target(sessions, c.target, "plaxon")), c.expected) << c.target;
}

// The daemon lists only what the prefixes name: every target must match in
// that narrower listing as it does in the whole one.
TEST(TabIds, ANarrowedListingMatchesAsTheWholeOne) {
  std::vector<protocol::SessionInfo> sessions = ruled_sessions();
  // These two add names that differ from others only by letter case; the second has the same tab
  // id as A.
  sessions.push_back(session("eeeeeeee77", "Build"));
  sessions.push_back(session("ffffffff88", "0190A3C4-1D2E-7F00-8ABC-0123456789AB"));
  const std::string id_a = *format_tab_id(kUuidA);
  std::vector<std::string> targets = {"build", "Build", "BUILD", "twin", "bbbbbbbb33", "bbbbbbbb3", "CCCCCCCC",
                                      // fullwidth letters fold to the hex of an id prefix
                                      "\uff23\uff23\uff23\uff23\uff23\uff23\uff23\uff23", "ddddddd", "tab_0abcdef",
                                      "TAB_0ABCDEF", "plaxon:" + id_a, "PLAXON:" + id_a + "?from=x",
                                      "plaxon-beta:" + id_a, "plaxon:tab_7zzzzzzz", "tab_7zzzzzzz",
                                      *format_tab_id(kUuidB), "nothing", "0190a3c4"};
  // Covers each accepted prefix length, under both spellings of "tab_". Up to n = 25 the text fits
  // A, B and the uppercase copy of A; at 26 it is the full id and B drops out.
  for (std::size_t n = 8; n <= 26; ++n) {
    targets.push_back(id_a.substr(0, 4 + n));
    targets.push_back("TAB_" + id_a.substr(4, n));
  }
  for (const auto& target : targets) {
    const std::optional prefixes = tab_target_prefixes(target, "plaxon");
    std::vector<protocol::SessionInfo> narrowed;
    for (const auto& s : sessions)
      if (protocol::control::listed_by_prefixes(s.id, s.name, prefixes)) narrowed.push_back(s);
    EXPECT_EQ(matched_id(match_tab_target(narrowed, target, "plaxon")),
              matched_id(match_tab_target(sessions, target, "plaxon")))
        << target;
    // The comparison above would also hold if nothing were filtered out, so this bound checks the
    // narrowing itself. Three of the eight sessions leaves room for A, B and the uppercase copy of
    // A.
    EXPECT_LE(narrowed.size(), 3U) << target;
  }
}

}  // namespace
}  // namespace plaxon::client
