/*
 * Checks how a View, a tree of projects, groups, splits and panes, is written as JSON, read back,
 * and refused when the input is wrong. The builders pane, deep_tree and sample_view supply the
 * values, and MoveRequest is a record made up here to exercise flattening. Small records go
 * through the shared text helpers; whole views also go through deserialize_view and
 * view_file_text. The last tests leave the text format aside: one checks that copying a view
 * copies its split children too, the other that nesting depth is limited on reading.
 */
#include <gtest/gtest.h>

#include <functional>

#include "protocol/view_records.hpp"
#include "records_support.hpp"

namespace plaxon::protocol {
namespace {

using testing::expect_round_trip;
using testing::read_error;
using testing::reread;

// A request that carries a MoveTarget's keys in its own object, as
// "pane_move" does.
struct MoveRequest {
  std::string pane;
  MoveTarget target;
  std::optional<std::uint64_t> seq;
  bool operator==(const MoveRequest&) const = default;
};
// Serves both reading and writing, as reread uses it for both. The order of the calls is the order
// of the written keys: `pane`, then the keys of the target, then `seq`.
template <class F>
void describe(F& f, MoveRequest& r) {
  f.req("pane", r.pane);
  // Puts the target's keys beside `pane` instead of under a key of their own. Which of them are
  // needed depends on `to`: "beside" requires `anchor` and `direction`, while "new_group" does
  // without and drops an anchor it is given.
  f.flatten(r.target);
  f.opt("seq", r.seq);
}

// Gives the pane no label, so the `label` key is missing from its text.
Pane pane(std::string id, std::string session) {
  return Pane{std::move(id), std::nullopt, PaneKind::terminal, std::move(session)};
}

// A tree whose leftmost path is `depth` nodes deep (a lone pane is 1).
LayoutNode deep_tree(int depth) {
  LayoutNode node = pane("p0", "s0");
  // Each turn puts the tree so far into the `before` side of a new split and so adds one level.
  // For depth 3, i = 1 makes a down split of p0 and p1, and i = 2 a right split holding that one
  // and p2. A depth of 1 or less skips the loop and returns the lone pane.
  for (int i = 1; i < depth; ++i) {
    Split split;
    split.direction = i % 2 ? SplitDirection::down : SplitDirection::right;
    split.ratio = 0.5;
    // Leaves node moved from until the end of the turn, where the finished split is assigned to
    // it; nothing may read it in between.
    split.before = std::move(node);
    split.after = LayoutNode(pane("p" + std::to_string(i), "s" + std::to_string(i)));
    node = std::move(split);
  }
  return node;
}

// Sets the optional members in some places and leaves them unset in others, so that one text shows
// both forms: a labelled and an unlabelled pane, a zoomed and an unzoomed group.
View sample_view() {
  Split split;
  split.id = "sp";
  split.direction = SplitDirection::down;
  // A quarter has an exact binary form, so comparing with == after a round trip is sound.
  split.ratio = 0.25;
  split.pinned = true;
  split.before = LayoutNode(pane("p1", "s1"));
  split.after = LayoutNode(Pane{"p2", "logs", PaneKind::terminal, "s2"});
  Group tabs{"g1", "tabs", split, "p1", "p2"};
  Group loose{"g2", std::nullopt, pane("p3", "s3"), "p3", std::nullopt};
  View view;
  view.revision = 3;
  view.projects = {Project{"pr", "/w", "work", true, {tabs}}};
  view.loose = {loose};
  view.seeded = true;
  view.seed = "seed:00000000abcd";
  return view;
}

TEST(ViewRecords, WriteExactKeysAndReadBack) {
  // Sets the revision, the first member. The two lists are written even when empty, while `seeded`
  // and `seed` are left out.
  expect_round_trip(View{7}, R"({"revision":7,"projects":[],"loose":[]})");
  expect_round_trip(sample_view(),
                    R"({"revision":3,"projects":[{"id":"pr","path":"/w","label":"work","pinned":true,"groups":[)"
                    R"({"id":"g1","label":"tabs","root":{"split":{"id":"sp","direction":"down","ratio":0.25,)"
                    R"("pinned":true,"before":{"pane":{"id":"p1","kind":"terminal","session":"s1"}},)"
                    R"("after":{"pane":{"id":"p2","label":"logs","kind":"terminal","session":"s2"}}}},)"
                    R"("focused":"p1","zoomed":"p2"}]}],"loose":[{"id":"g2","root":{"pane":{"id":"p3",)"
                    R"("kind":"terminal","session":"s3"}},"focused":"p3"}],"seeded":true,)"
                    R"("seed":"seed:00000000abcd"})");
  // A layout node is an object with a single key, `pane` or `split`, that names what it holds; a
  // lone pane gets this wrapper too.
  expect_round_trip(LayoutNode(pane("p", "s")), R"({"pane":{"id":"p","kind":"terminal","session":"s"}})");
  expect_round_trip(ImportProject{"/w"}, R"({"path":"/w","groups":[]})");
  // The second group is empty: its label is left out, but its `sessions` list is still written.
  expect_round_trip(ImportProject{"/w", "W", true, {ImportGroup{"g", {"s1", "s2"}}, ImportGroup{}}},
                    R"({"path":"/w","label":"W","pinned":true,"groups":[{"label":"g",)"
                    R"("sessions":["s1","s2"]},{"sessions":[]}]})");

  // Reads the same text through deserialize_view, the view's own entry point, rather than through
  // the generic reader.
  auto view = deserialize_view(json::to_text(sample_view()));
  ASSERT_TRUE(view) << view.error().to_string();
  EXPECT_EQ(*view, sample_view());
}

// The cases cover keys in another order, unknown keys, and null or false values that vanish when
// written. A ratio given as the integer 1 is accepted and comes back as 1.0.
TEST(ViewRecords, ReadingFillsDefaultsAndDropsUnknownKeys) {
  // Already in the writer's key order and free of optional keys, so it comes back unchanged and
  // can stand in both the input and the expected text.
  const char* pane_p = R"({"pane":{"id":"p","kind":"terminal","session":"s"}})";
  struct Case {
    // Has the name of the helper, but the initialisers stand outside the struct, so `reread<View>`
    // there still means the template.
    std::function<std::string(std::string_view)> reread;
    std::string json;
    std::string written;
  } cases[] = {
      {reread<LayoutNode>, R"({"pane":{"session":"s","kind":"terminal","id":"p","label":null}})", pane_p},
      {reread<LayoutNode>,
       std::string(R"({"split":{"direction":"right","ratio":1,"before":)") + pane_p + R"(,"after":)" + pane_p + "}}",
       std::string(R"({"split":{"direction":"right","ratio":1.0,"before":)") + pane_p + R"(,"after":)" + pane_p + "}}"},
      {reread<Group>, std::string(R"({"id":"g","root":)") + pane_p + R"(,"focused":"p","zoomed":null,"color":"red"})",
       std::string(R"({"id":"g","root":)") + pane_p + R"(,"focused":"p"})"},
      {reread<Project>, R"({"id":"i","path":"/","label":"l","pinned":false})",
       R"({"id":"i","path":"/","label":"l","groups":[]})"},
      {reread<View>, R"({"revision":0,"seeded":false,"seed":null})", R"({"revision":0,"projects":[],"loose":[]})"},
      {reread<ImportGroup>, "{}", R"({"sessions":[]})"},
      {reread<MoveRequest>, R"({"op":"pane_move","to":"new_group","anchor":"a","pane":"p"})",
       R"({"pane":"p","to":"new_group"})"},
      {reread<MoveRequest>, R"({"seq":4,"direction":"down","anchor":"a","to":"beside","pane":"p"})",
       R"({"pane":"p","to":"beside","anchor":"a","direction":"down","seq":4})"},
      {reread<MoveRequest>, R"({"pane":"p","to":"beside","anchor":"a","direction":"right","before":true})",
       R"({"pane":"p","to":"beside","anchor":"a","direction":"right","before":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reread(c.json), c.written) << c.json;
}

// A node's first key is decoded before a second one is noticed. With an empty `split` first, the
// error is therefore its missing `direction`; with a valid `pane` first, it is the length of 2.
TEST(ViewRecords, RefusalsNameTheFault) {
  // A std::string, so that a raw literal can be joined to it with +. The const char* of the test
  // above needs an explicit std::string at the start of each sum.
  const std::string pane_p = R"({"pane":{"id":"p","kind":"terminal","session":"s"}})";
  struct Case {
    std::function<std::string(std::string_view)> read;
    std::string json;
    std::string error;
  } cases[] = {
      {read_error<View>, R"({"projects":[]})", "missing field `revision`"},
      {read_error<View>, R"({"revision":-1})", "invalid value: integer `-1`, expected u64"},
      {read_error<View>, R"({"revision":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {read_error<View>, R"({"revision":1,"revision":2})", "duplicate field `revision`"},
      {read_error<View>, "[7]", "invalid type: sequence, expected struct View"},
      {read_error<View>, R"({"revision":1,"loose":[{"id":"g","root":{}}]})",
       "invalid length 0, expected a map with the single key `split` or `pane`"},
      {read_error<LayoutNode>, R"({"split":{},"pane":{}})", "missing field `direction`"},
      {read_error<LayoutNode>, R"({"pane":{"id":"p","kind":"terminal","session":"s"},"split":{}})",
       "invalid length 2, expected a map with the single key `split` or `pane`"},
      {read_error<LayoutNode>, R"("pane")", "invalid type: string \"pane\", expected enum LayoutNode"},
      {read_error<LayoutNode>, R"({"leaf":{}})", "unknown variant `leaf`, expected `split` or `pane`"},
      {read_error<LayoutNode>, R"({"pane":{"id":"p","kind":"web","session":"s"}})",
       "unknown variant `web`, expected `terminal`"},
      {read_error<LayoutNode>, R"({"pane":{"id":"p","session":"s"}})", "missing field `kind`"},
      {read_error<LayoutNode>, R"({"pane":{"id":"p","kind":"terminal"}})", "missing field `session`"},
      {read_error<LayoutNode>, R"({"pane":[]})", "invalid type: sequence, expected struct Pane"},
      {read_error<LayoutNode>,
       R"({"split":{"direction":"right","ratio":null,"before":)" + pane_p + R"(,"after":)" + pane_p + "}}",
       "invalid type: null, expected f64"},
      {read_error<LayoutNode>,
       R"({"split":{"direction":"right","ratio":"0.5","before":)" + pane_p + R"(,"after":)" + pane_p + "}}",
       "invalid type: string \"0.5\", expected f64"},
      {read_error<LayoutNode>,
       R"({"split":{"direction":"left","ratio":0.5,"before":)" + pane_p + R"(,"after":)" + pane_p + "}}",
       "unknown variant `left`, expected `right` or `down`"},
      {read_error<LayoutNode>, R"({"split":{"direction":"down","ratio":0.5,"before":)" + pane_p + "}}",
       "missing field `after`"},
      {read_error<Group>, R"({"id":"g","root":)" + pane_p + "}", "missing field `focused`"},
      {read_error<Project>, R"({"id":"i","path":"/"})", "missing field `label`"},
      {read_error<Project>, R"({"id":"i","path":"/","label":null})", "invalid type: null, expected a string"},
      {read_error<ImportProject>, R"({"label":"x"})", "missing field `path`"},
      {read_error<ImportProject>, R"({"path":"/","groups":[{"sessions":"s"}]})",
       "invalid type: string \"s\", expected a sequence"},
      {read_error<MoveRequest>, R"({"pane":"p"})", "missing field `to`"},
      {read_error<MoveRequest>, R"({"pane":"p","to":"new_group","to":"new_group"})", "duplicate field `to`"},
      {read_error<MoveRequest>, R"({"pane":"p","to":"away"})",
       "unknown variant `away`, expected `beside` or `new_group`"},
      {read_error<MoveRequest>, R"({"pane":"p","to":"beside","anchor":"a"})", "missing field `direction`"},
      {read_error<MoveRequest>, R"({"pane":"p","to":"beside","direction":"down"})", "missing field `anchor`"},
      {read_error<MoveRequest>, R"({"pane":"p","to":"beside","anchor":"a","anchor":"b","direction":"down"})",
       "duplicate field `anchor`"},
      {read_error<MoveRequest>, R"({"to":"new_group"})", "missing field `pane`"},
  };
  // Success reads as an empty string, which no case expects, so input that is accepted by mistake
  // fails here as well.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.error) << c.json;
}

TEST(ViewRecords, ViewFileIsIndentedByTwoSpaces) {
  View view{2};
  Split split;
  split.direction = SplitDirection::right;
  split.ratio = 0.5;
  split.before = LayoutNode(pane("a", "s1"));
  split.after = LayoutNode(pane("b", "s2"));
  view.loose = {Group{"g", std::nullopt, split, "a", std::nullopt}};
  // The split has no id and is not pinned, so neither key appears. The text ends at the closing
  // brace, without a line break.
  EXPECT_EQ(view_file_text(view),
            "{\n"
            "  \"revision\": 2,\n"
            "  \"projects\": [],\n"
            "  \"loose\": [\n"
            "    {\n"
            "      \"id\": \"g\",\n"
            "      \"root\": {\n"
            "        \"split\": {\n"
            "          \"direction\": \"right\",\n"
            "          \"ratio\": 0.5,\n"
            "          \"before\": {\n"
            "            \"pane\": {\n"
            "              \"id\": \"a\",\n"
            "              \"kind\": \"terminal\",\n"
            "              \"session\": \"s1\"\n"
            "            }\n"
            "          },\n"
            "          \"after\": {\n"
            "            \"pane\": {\n"
            "              \"id\": \"b\",\n"
            "              \"kind\": \"terminal\",\n"
            "              \"session\": \"s2\"\n"
            "            }\n"
            "          }\n"
            "        }\n"
            "      },\n"
            "      \"focused\": \"a\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // The indented text must read back to the same view, so the added white space carries no
  // meaning.
  auto back = deserialize_view(view_file_text(view));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, view);
}

TEST(ViewRecords, CopiesOfAViewAreIndependent) {
  // The daemon edits a copy of the view and installs it; the original must
  // not change underneath readers.
  View original = sample_view();
  View copy = original;
  // Must be a reference: with plain auto the edits would go to a separate Split and leave `copy`
  // as it was. std::get throws if the root is not a split, so this relies on the shape built by
  // sample_view.
  auto& split = std::get<Split>(copy.projects[0].groups[0].root);
  split.ratio = 0.75;
  // The child is reached through an indirection. If copying a view shared the children instead of
  // cloning them, this write would show up in the original.
  std::get<Pane>(*split.after).session = "other";
  EXPECT_EQ(std::get<Split>(original.projects[0].groups[0].root).ratio, 0.25);
  // Compares the whole tree with a freshly built one, which also covers the pane's session.
  EXPECT_EQ(original, sample_view());
  // Makes sure that the edits took effect; without it, edits that changed nothing would pass the
  // checks above.
  EXPECT_NE(copy, original);
}

TEST(ViewRecords, NestingIsBoundedButTheDeepestArrangementReads) {
  // The arrangement allows trees 32 deep; inside a project that nests 69 levels.
  View view{1};
  // The 69 levels are the view, the projects list, the project, the groups list and the group,
  // which make 5, plus two objects for each of the 32 tree nodes: the wrapper with the single key
  // and the record inside it.
  view.projects = {Project{"pr", "/", "l", false, {Group{"g", std::nullopt, deep_tree(32), "p0"}}}};
  auto back = deserialize_view(json::to_text(view));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, view);

  // A hostile tree past the reader's limit is refused before it is decoded.
  View hostile{1};
  // Here the view, the loose list and the group make 3 levels and the 70 nodes 140, so 143 in all.
  // Writing has to manage this depth, since the refusal is expected from reading.
  hostile.loose = {Group{"g", std::nullopt, deep_tree(70), "p0"}};
  auto refused = deserialize_view(json::to_text(hostile));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "recursion limit exceeded");
}

}  // namespace
}  // namespace plaxon::protocol
