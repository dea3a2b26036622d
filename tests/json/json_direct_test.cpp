// The direct reader against the tree path: wherever read_direct() gives a
// value, from_text() gives the same one, and for the texts the writer makes
// the direct reader does give it.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "json/codec.hpp"
#include "json/direct.hpp"
#include "tagged_target.hpp"

namespace plaxon::json {
namespace {

// The value of JSON text as from_text<T>() reads it, read without a tree;
// none when the text is not one the direct reader takes plainly.
template <class T>
std::optional<T> read_direct(std::string_view text) {
  direct::Cursor c(text);
  c.blank();
  // Starts from the member defaults, which is what fields absent from the text keep.
  T out{};
  if (!direct::pull(c, out)) return std::nullopt;
  c.blank();
  // Without this check "7 x" would be read as 7.
  if (!c.at_end()) return std::nullopt;
  return out;
}

enum class Shade { light, dark, dim };
// The words carry no values, so position links them to Shade: index 2 is dim. A new enumerator
// needs its word at the same place.
constexpr std::string_view kShadeWords[] = {"light", "dark", "dim"};
// The argument only selects the overload by its type; its value is not used.
std::span<const std::string_view> json_words(Shade) { return kShadeWords; }

struct Leaf {
  std::string name;
  std::vector<std::uint16_t> sizes;
  bool operator==(const Leaf&) const = default;
};
template <class F>
void describe(F& f, Leaf& r) {
  // A required key: a leaf written as {} is refused by both readers, while one without sizes is
  // accepted.
  f.req("name", r.name);
  f.def_omit("sizes", r.sizes);
}

struct Spot {
  // Not zero, so that a depth left at its default can be told from one that was cleared.
  std::uint16_t depth = 3;
  std::optional<std::string> cwd;
  bool operator==(const Spot&) const = default;
};
template <class F>
void describe(F& f, Spot& r) {
  f.def("depth", r.depth);
  f.opt("cwd", r.cwd);
}

// One record with a field of each kind the direct reader is expected to handle: integers of
// several widths, both signs, words, optionals, vectors, nested records and a flattened one. The
// defaulted comparison covers all members, so a new member is checked as soon as it is described.
struct Probe {
  static constexpr std::string_view json_name = "Probe";
  std::string id;
  std::uint16_t rows = 0;
  std::int32_t pid = 0;
  std::uint64_t count = 0;
  std::int64_t delta = 0;
  std::uint8_t level = 0;
  bool alive = false;
  Shade shade = Shade::light;
  std::optional<std::string> title;
  std::optional<std::uint64_t> seq;
  std::vector<std::string> argv;
  Leaf leaf;
  std::optional<Leaf> spare;
  std::vector<Leaf> leaves;
  Spot spot;
  std::string status = "unknown";
  bool shown = true;
  std::vector<std::uint8_t> bytes;
  // Starts with an element on purpose. A reader that appended to the vector would return
  // "default", "one", "two" for the full probe and fail the comparison.
  std::vector<std::string> tags = {"default"};
  bool operator==(const Probe&) const = default;
};
template <class F>
void describe(F& f, Probe& r) {
  // Key order is free on input: the table below reads a text that has leaf first and id near the
  // end.
  f.req("id", r.id);
  f.req("rows", r.rows);
  f.req("pid", r.pid);
  f.def("count", r.count);
  f.def("delta", r.delta);
  f.def("level", r.level);
  f.def_omit("alive", r.alive);
  f.def("shade", r.shade);
  f.nullable("title", r.title);
  f.opt("seq", r.seq);
  f.def_omit("argv", r.argv);
  f.req("leaf", r.leaf);
  f.opt("spare", r.spare);
  f.def_omit("leaves", r.leaves);
  // The keys depth and cwd stand among the probe's own, with no object around them, and a repeated
  // depth is refused like a repeated rows.
  f.flatten(r.spot);
  f.def("status", r.status);
  // The third argument is the value taken as the default. An absent key reads back as true, so it
  // is true, not false, that can be left out.
  f.def_omit("shown", r.shown, true);
  f.def_omit("bytes", r.bytes);
  f.def("tags", r.tags);
}

// Moves every member off its default, so a field that is skipped by mistake shows up as a
// difference, and puts the integers at the ends of their ranges.
Probe full_probe() {
  Probe p;
  p.id = "a7529530";
  p.rows = 65535;
  // Written as a subtraction because 2147483648 does not fit an int and the minus sign is not part
  // of the literal. The same holds for delta in 64 bits.
  p.pid = -2147483647 - 1;
  p.count = 18446744073709551615u;
  p.delta = -9223372036854775807 - 1;
  p.level = 255;
  p.alive = true;
  p.shade = Shade::dim;
  // Characters of two, three and four UTF-8 bytes, then the quote, backslash, tab and 0x01, which
  // JSON requires to be escaped, and 0x7f, which it does not.
  p.title = "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \"quoted\" back\\slash\ttab\x01\x7f";
  // A present zero, which must not come back as an absent value.
  p.seq = 0;
  p.argv = {"node", "/usr/lib/node_modules/agent/cli.js", "", "--resume"};
  p.leaf = {"leaf", {1, 2, 65535}};
  p.spare = Leaf{"spare", {}};
  p.leaves = {{"x", {}}, {"y", {7}}};
  p.spot = {9, "/home/user/src/a long path that takes more than sixteen bytes"};
  p.status = "needs_you";
  p.shown = false;
  p.bytes = {0, 1, 255};
  p.tags = {"one", "two"};
  return p;
}

// PrintToString escapes unprintable bytes, so a failing text with broken UTF-8 or control
// characters can still be read in the log.
std::string shown(std::string_view text) { return ::testing::PrintToString(std::string(text)); }

// The direct reader gives from_text()'s value or none; `taken` says which
// the case expects.
template <class T>
void expect_agrees(std::string_view text, std::optional<bool> taken = std::nullopt) {
  SCOPED_TRACE(shown(text));
  const std::optional<T> direct = read_direct<T>(text);
  const Result<T> tree = from_text<T>(text);
  // The duty runs one way. A refusal by the direct reader is no error, since the tree path can
  // still read the text; a value it gives must be the tree path's value.
  if (direct) {
    ASSERT_TRUE(tree) << "taken directly, refused by the tree path: " << tree.error().to_string();
    // The texts are compared first because a mismatch then prints both values, whereas the
    // equality below reports only false.
    EXPECT_EQ(to_text(*direct), to_text(*tree));
    EXPECT_TRUE(*direct == *tree);
  }
  // Left unset, the case demands agreement alone and does not care which path reads the text.
  if (taken) {
    EXPECT_EQ(direct.has_value(), *taken);
  }
}

TEST(JsonDirect, TakesWhatTheWriterWrites) {
  Probe defaults;
  defaults.id = "d";
  Probe plain = defaults;
  plain.leaf.name = "n";
  plain.title = "t";
  plain.argv = {"a"};
  // A present but empty record, to be told apart from the absent spare in defaults.
  plain.spare = Leaf{};
  const Probe probes[] = {defaults, plain, full_probe()};
  for (const Probe& p : probes) {
    // The indented form adds white space between tokens, which the direct reader must step over as
    // well.
    for (bool pretty : {false, true}) {
      const std::string text = to_text(p, pretty);
      SCOPED_TRACE(text);
      const std::optional<Probe> direct = read_direct<Probe>(text);
      ASSERT_TRUE(direct);
      EXPECT_TRUE(*direct == p) << to_text(*direct);
      expect_agrees<Probe>(text, true);
    }
  }
  // Forty full records in one array check that nothing from one element leaks into the next.
  const std::vector<Probe> many(40, full_probe());
  expect_agrees<std::vector<Probe>>(to_text(many), true);
}

TEST(JsonDirect, AgreesWithTheTreePathCaseByCase) {
  // The outer object counts as a level too: with 126 arrays the text is 127 deep and is read, with
  // 127 arrays it is 128 deep and both readers refuse it.
  const std::string deep_ok =
      R"({"id":"a","x":)" + std::string(126, '[') + std::string(126, ']') + R"(,"rows":1,"pid":2,"leaf":{"name":"n"}})";
  const std::string too_deep =
      R"({"id":"a","x":)" + std::string(127, '[') + std::string(127, ']') + R"(,"rows":1,"pid":2,"leaf":{"name":"n"}})";
  struct Case {
    std::string text;
    bool taken;                      // the direct reader gives a value
    std::optional<bool> tree_reads;  // from_text() gives one (unset: not asserted)
  };
  // Supplies the remaining required fields and closes the object, so a case can vary one thing in
  // front of it.
  const std::string tail = R"("pid":2,"leaf":{"name":"n"}})";
  const std::string escapes = R"({"id":"q\"b\\s\/\b\f\n\r\t\u0041\u00e9\u20AC\ud83d\ude00","rows":1,)" + tail;
  // Unknown keys are looser than known ones: they may repeat, and a number such as 1e400 is
  // accepted there although no double can hold it. Their values must still be valid JSON within
  // the depth. Known integers must be plain: 1.0 and 1e0 are refused for rows, while -0 is
  // accepted even though the field is unsigned. Limits come in pairs, such as 65535 read and 65536
  // refused.
  const Case cases[] = {
      {R"({"id":"a","rows":1,)" + tail, true, true},
      // key order, white space, unknown keys with any value
      {R"({"leaf":{"sizes":[1],"name":"n"},"status":"idle","pid":-2,"rows":1,"id":"a","depth":4})", true, true},
      {" \t\r\n{ \"id\" : \"a\" , \"rows\" : 1 , \"pid\" : 2 , \"leaf\" : { \"name\" : \"n\" } }\n ", true, true},
      {R"({"id":"a","x":{"y":[1,2.5e3,-0.5,1e400,true,false,null,"s\u00e9",{"z":[]}]},"rows":1,)"
       R"("pid":2,"leaf":{"name":"n","more":[[{}]]},"w":"\ud83d\ude00"})",
       true, true},
      {R"({"id":"a","x":{"y":[1,2.5e3,-0.5,true,false,null,"s\u00e9",{"z":[]}]},"rows":1,)"
       R"("pid":2,"leaf":{"name":"n","more":[[{}]]},"w":"\ud83d\ude00"})",
       true, true},
      {R"({"id":"a","x":1,"rows":1,"x":[2],)" + tail, true, true},
      {deep_ok, true, true},
      {too_deep, false, false},
      // repeats and absences
      {R"({"id":"a","rows":1,"rows":2,)" + tail, false, false},
      {R"({"rows":1,"id":"a","pid":2,"leaf":{"name":"n"},"rows":1})", false, false},
      {R"({"id":"a","rows":1,"pid":2,"leaf":{"name":"n","name":"m"}})", false, false},
      {R"({"id":"a","rows":1,"depth":1,"depth":2,)" + tail, false, false},
      {R"({"id":"a","rows":1,"leaf":{"name":"n"}})", false, false},
      {R"({"id":"a","rows":1,"pid":2,"leaf":{}})", false, false},
      {"{}", false, false},
      {R"({"id":"a","rows":1,"argv":[],"leaves":[],"bytes":[],"spare":null,"title":null,"seq":null,)" + tail, true,
       true},
      // types
      {R"({"id":"a","rows":"1",)" + tail, false, false},
      {R"({"id":1,"rows":1,)" + tail, false, false},
      {R"({"id":"a","rows":1,"alive":1,)" + tail, false, false},
      {R"({"id":"a","rows":1,"shade":"grey",)" + tail, false, false},
      {R"({"id":"a","rows":1,"shade":"dark",)" + tail, true, true},
      {R"({"id":"a","rows":1,"argv":"x",)" + tail, false, false},
      {R"({"id":"a","rows":1,"argv":[1],)" + tail, false, false},
      {R"({"id":"a","rows":1,"pid":2,"leaf":[]})", false, false},
      {R"({"id":"a","rows":1,"pid":2,"leaf":null})", false, false},
      {R"({"id":"a","rows":null,)" + tail, false, false},
      {R"({"id":"a","rows":1,"title":5,)" + tail, false, false},
      {R"({"id":"a","rows":1,"seq":"1",)" + tail, false, false},
      // integers at the edges of their fields
      {R"({"id":"a","rows":65535,)" + tail, true, true},
      {R"({"id":"a","rows":65536,)" + tail, false, false},
      {R"({"id":"a","rows":-1,)" + tail, false, false},
      {R"({"id":"a","rows":-0,"pid":-0,"leaf":{"name":"n"}})", true, true},
      {R"({"id":"a","rows":1.0,)" + tail, false, false},
      {R"({"id":"a","rows":1e0,)" + tail, false, false},
      {R"({"id":"a","rows":01,)" + tail, false, false},
      {R"({"id":"a","rows":+1,)" + tail, false, false},
      {R"({"id":"a","rows":1.,)" + tail, false, false},
      {R"({"id":"a","rows":1,"pid":2147483647,"leaf":{"name":"n"}})", true, true},
      {R"({"id":"a","rows":1,"pid":2147483648,"leaf":{"name":"n"}})", false, false},
      {R"({"id":"a","rows":1,"pid":-2147483649,"leaf":{"name":"n"}})", false, false},
      {R"({"id":"a","rows":1,"level":256,)" + tail, false, false},
      {R"({"id":"a","rows":1,"count":18446744073709551615,)" + tail, true, true},
      {R"({"id":"a","rows":1,"count":18446744073709551616,)" + tail, false, false},
      {R"({"id":"a","rows":1,"count":100000000000000000000,)" + tail, false, false},
      {R"({"id":"a","rows":1,"delta":-9223372036854775808,)" + tail, true, true},
      {R"({"id":"a","rows":1,"delta":-9223372036854775809,)" + tail, false, false},
      {R"({"id":"a","rows":1,"delta":9223372036854775807,)" + tail, true, true},
      {R"({"id":"a","rows":1,"delta":9223372036854775808,)" + tail, false, false},
      {R"({"id":"a","rows":1,"bytes":[0,255],)" + tail, true, true},
      {R"({"id":"a","rows":1,"bytes":[256],)" + tail, false, false},
      {R"({"id":"a","rows":1,"tags":["x"],)" + tail, true, true},
      // strings: escapes, surrogates, UTF-8, control characters
      {escapes, true, true},
      {R"({"i\u0064":"a","rows":1,)" + tail, true, true},
      {R"({"id":"\ud83d","rows":1,)" + tail, false, false},
      {R"({"id":"\ude00","rows":1,)" + tail, false, false},
      {R"({"id":"\ud83d\u0041","rows":1,)" + tail, false, false},
      {R"({"id":"\x","rows":1,)" + tail, false, false},
      {R"({"id":"\u12g4","rows":1,)" + tail, false, false},
      {R"({"id":"a","\q":1,"rows":1,)" + tail, false, false},
      {"{\"id\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\",\"rows\":1," + tail, true, true},
      {"{\"id\":\"\x7f\",\"rows\":1," + tail, true, true},
      {"{\"id\":\"\xff\",\"rows\":1," + tail, false, false},
      {"{\"id\":\"\xc0\x80\",\"rows\":1," + tail, false, false},
      {"{\"id\":\"\xed\xa0\x80\",\"rows\":1," + tail, false, false},
      {"{\"id\":\"\xe2\x82\",\"rows\":1," + tail, false, false},
      {"{\"id\":\"a\",\"x\":\"\xf4\x90\x80\x80\",\"rows\":1," + tail, false, false},
      {"{\"i\xff\":\"a\",\"rows\":1," + tail, false, false},
      {"{\"id\":\"a\x01\",\"rows\":1," + tail, false, false},
      // literals and structure
      {R"({"id":"a","rows":1,"title":nul,)" + tail, false, false},
      {R"({"id":"a","rows":1,"alive":tru,)" + tail, false, false},
      {R"({"id":"a","rows":1,"alive":truex,)" + tail, false, false},
      {R"({"id":"a","rows":1,"x":nulll,)" + tail, false, false},
      {R"({"id":"a","rows":1,"pid":2,"leaf":{"name":"n"},})", false, false},
      {R"({"id" "a","rows":1,)" + tail, false, false},
      {R"({"id":"a" "rows":1,)" + tail, false, false},
      {R"({"id":"a","rows":1,"argv":["a",],)" + tail, false, false},
      {R"({"id":"a","rows":1,"pid":2,"leaf":{"name":"n"})", false, false},
      {R"({"id":"a","rows":1,)" + tail + " x", false, false},
      {R"({"id":"a","rows":1,)" + tail + "}", false, false},
      {"\xEF\xBB\xBF{\"id\":\"a\",\"rows\":1," + tail, false, std::nullopt},
      {std::string(R"({"id":"a","rows":1,)") + tail + std::string("\0", 1), false, std::nullopt},
      {"", false, false},
      {"[]", false, false},
  };
  for (const Case& c : cases) {
    expect_agrees<Probe>(c.text, c.taken);
    if (c.tree_reads) {
      // Checked separately because expect_agrees lets the tree path accept a text that the direct
      // reader refuses.
      EXPECT_EQ(from_text<Probe>(c.text).has_value(), *c.tree_reads) << shown(c.text);
    }
  }
  auto escaped = read_direct<Probe>(escapes);
  ASSERT_TRUE(escaped);
  // Agreement would also hold if both readers decoded an escape in the same wrong way, so the
  // bytes are spelled out. The pair d83d de00 becomes the one character U+1F600, four bytes long.
  EXPECT_EQ(escaped->id, "q\"b\\s/\b\f\n\r\tA\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
}

// Two fields of one key: the first takes it, as FieldKeys gives it.
struct Inside {
  // The 7 shows whether this field was left alone when the outer record took the key.
  std::uint16_t rows = 7;
  std::string note;
  bool operator==(const Inside&) const = default;
};
template <class F>
void describe(F& f, Inside& r) {
  f.def("rows", r.rows);
  f.def("note", r.note);
}
struct Shadowed {
  std::uint16_t rows = 0;
  Inside inside;
  bool operator==(const Shadowed&) const = default;
};
template <class F>
void describe(F& f, Shadowed& r) {
  // The order decides: rows is described before the flattened record, so it gets the key. Swapping
  // the two lines would give it to Inside.
  f.def("rows", r.rows);
  f.flatten(r.inside);
}

struct Ratio {
  std::string name;
  // The direct reader does not take floating-point fields. With the key absent the record can
  // still be read, and 0.5 stays.
  double ratio = 0.5;
  bool operator==(const Ratio&) const = default;
};
template <class F>
void describe(F& f, Ratio& r) {
  f.def("name", r.name);
  f.def("ratio", r.ratio);
}

// A map is another field type left to the tree path, again only when its key is present.
struct Env {
  std::map<std::string, std::string> env;
  bool operator==(const Env&) const = default;
};
template <class F>
void describe(F& f, Env& r) {
  f.def_omit("env", r.env);
}

struct Row {
  static constexpr std::string_view json_name = "Row";
  // Declares that the record may also come as an array of its fields, as in ["r",null]. The direct
  // reader takes only the object form.
  static constexpr bool json_accepts_array = true;
  std::string id;
  std::optional<std::string> title;
  bool operator==(const Row&) const = default;
};
template <class F>
void describe(F& f, Row& r) {
  f.req("id", r.id);
  f.nullable("title", r.title);
}

struct Custom {
  std::string word;
  bool operator==(const Custom&) const = default;
};
// A type with its own read_json works on a parsed Value, so it cannot be read without building the
// tree.
void read_json(const Value& v, Custom& out, Decoder& d) { read(v, out.word, d); }
void write_json(Writer& w, const Custom& c) { w.string(c.word); }

using tagged_target::Alone;
using tagged_target::Beside;
using tagged_target::Target;
struct Move {
  std::optional<std::uint64_t> seq;
  Target target;
  bool operator==(const Move&) const = default;
};
template <class F>
void describe(F& f, Move& r) {
  f.opt("seq", r.seq);
  // Unlike Spot inside Probe, this flattened type makes the direct reader give up: the test below
  // expects a Move with a "to" key to be left to the tree path.
  f.flatten(r.target);
}

TEST(JsonDirect, ShapesItDoesNotHandleAreLeftToTheTreePath) {
  // Read directly where the unhandled field is absent, left where present.
  expect_agrees<Ratio>(R"({"name":"x"})", true);
  // A false here asks only that the direct reader decline. Whether the tree path reads the text is
  // not asserted by these calls.
  expect_agrees<Ratio>(R"({"name":"x","ratio":0.25})", false);
  expect_agrees<Env>(R"({})", true);
  expect_agrees<Env>(R"({"env":{"A":"1"}})", false);
  expect_agrees<Row>(R"({"id":"r","title":null})", true);
  expect_agrees<Row>(R"(["r",null])", false);
  expect_agrees<Move>(R"({"seq":1,"to":"alone"})", false);
  expect_agrees<Custom>(R"("w")", false);
  expect_agrees<double>("1.5", false);
  expect_agrees<std::map<std::string, std::string>>(R"({"a":"b"})", false);
  expect_agrees<std::array<std::uint8_t, 2>>("[1,2]", false);
  expect_agrees<std::pair<std::string, std::string>>(R"(["a","b"])", false);
  EXPECT_FALSE(read_direct<Value>("{}"));
  EXPECT_TRUE(from_text<Value>("{}"));
  // Everything else, at the top as well as in a record.
  expect_agrees<std::uint16_t>(" 7 ", true);
  expect_agrees<bool>("false", true);
  expect_agrees<Shade>(R"("dark")", true);
  expect_agrees<std::vector<std::string>>(R"(["a","\u00e9",""])", true);
  expect_agrees<std::vector<std::vector<std::uint8_t>>>("[[],[1,2],[255]]", true);
  expect_agrees<Spot>("{}", true);
  // A key that two fields share belongs to the first.
  for (const char* text : {R"({"rows":5,"note":"n"})", R"({"note":"n","rows":5})", R"({"rows":5,"rows":6})"})
    expect_agrees<Shadowed>(text);
  // Agreement does not say which field won, so the result is written out: the outer rows becomes 5
  // and the inner one keeps 7.
  EXPECT_EQ(read_direct<Shadowed>(R"({"note":"n","rows":5})"), (Shadowed{5, Inside{7, "n"}}));
}

// Deterministic single-byte edits of a text: replaced, removed or added.
class Mutator {
 public:
  std::string operator()(const std::string& text) {
    // Mostly bytes that matter to a JSON reader: punctuation, digits, letters of the literals,
    // white space, and bytes that begin, continue or break UTF-8. Edits with these reach more
    // branches than purely random ones.
    static constexpr char kBytes[] =
        "{}[],:\"\\/0123456789-+.eEtrufalsnbu \t\n\x01\x7f\x80\xbf\xc3\xe2\xed\xef\xf0\xff";
    std::string out = text;
    // The position may equal the length, so that an insertion can append. For the other two edits
    // there is no byte there, and the text stays unchanged.
    const std::size_t at = rng_() % (out.size() + 1);
    // One time in four any byte at all is used, otherwise one from the list; the minus one leaves
    // out the terminating zero.
    const char byte = rng_() % 4 == 0 ? static_cast<char>(rng_()) : kBytes[rng_() % (sizeof kBytes - 1)];
    switch (rng_() % 3) {
      case 0:
        if (at < out.size()) out[at] = byte;
        break;
      case 1:
        if (at < out.size()) out.erase(at, 1);
        break;
      default:
        out.insert(at, 1, byte);
        break;
    }
    return out;
  }

 private:
  // The fixed seed makes each run produce the same texts, so a failure can be repeated. The
  // standard fixes this generator's output, and plain remainders avoid the distributions, whose
  // results differ between libraries.
  std::mt19937 rng_{20240611};
};

TEST(JsonDirect, SingleByteEditsNeverReadOtherwiseThanTheTreePath) {
  const std::string base = to_text(full_probe());
  Mutator mutate;
  std::size_t taken = 0, refused = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string text = mutate(base);
    // Every second text gets two edits, which may undo or compound each other.
    if (i % 2) text = mutate(text);
    const std::optional<Probe> direct = read_direct<Probe>(text);
    const Result<Probe> tree = from_text<Probe>(text);
    if (direct) {
      ++taken;
      ASSERT_TRUE(tree) << shown(text) << ": " << tree.error().to_string();
      ASSERT_TRUE(*direct == *tree) << shown(text);
    }
    // Counts refusals by the tree path, so it shows that the edits really produced invalid input
    // and not merely texts the direct reader declined.
    if (!tree) ++refused;
  }
  // Both kinds of outcome were met.
  EXPECT_GT(taken, 0u);
  EXPECT_GT(refused, 0u);
}

// A message tagged by its first member, as a listing reply comes.
struct Listing {
  std::vector<Probe> items;
  std::vector<Leaf> dropped;
  std::optional<std::uint64_t> re;
  bool operator==(const Listing&) const = default;
};
template <class F>
void describe(F& f, Listing& r) {
  f.req("items", r.items);
  // Has to be optional: when a reader is told to skip this key, the record is filled as if it were
  // absent.
  f.def_omit("dropped", r.dropped);
  f.opt("re", r.re);
}

// The tree path of a tagged message: parse, the skipped member dropped, the
// single tag, then the record's fields.
Result<Listing> listing_by_tree(std::string_view text, std::string_view skipped) {
  PLAXON_TRY_ASSIGN(Value value, parse(text));
  Object* members = std::get_if<Object>(&value.data);
  if (!members) return fail("not an object");
  // Runs before the fields are read, so a skipped key may repeat or hold a value of the wrong
  // type. An empty name skips nothing.
  std::erase_if(*members, [&](const Member& m) { return !skipped.empty() && m.first == skipped; });
  const Value* op = nullptr;
  // Goes through all members instead of stopping at the first tag, because a second one makes the
  // message invalid even if it has the same value.
  for (const auto& [key, v] : *members) {
    if (key != "op") continue;
    if (op) return fail("duplicate field `op`");
    op = &v;
  }
  // string() gives no pointer for a value of another type, so this test comes before the
  // comparison; {"op":1} ends here.
  if (!op || !op->string() || *op->string() != "listing") return fail("not a listing");
  Listing out;
  Decoder d;
  // The tag is still among the members at this point and passes as an unknown key.
  detail::read_fields(*members, out, d);
  if (!d.ok()) return fail(d.error());
  return out;
}

void expect_tagged_agrees(std::string_view text, std::string_view skipped, std::optional<bool> taken) {
  SCOPED_TRACE(shown(text));
  const std::optional<Listing> direct = read_direct_tagged<Listing>(text, "op", "listing", skipped);
  const Result<Listing> tree = listing_by_tree(text, skipped);
  // The same one-way rule as in expect_agrees, with listing_by_tree as the reference.
  if (direct) {
    ASSERT_TRUE(tree) << "taken directly, refused by the tree path: " << tree.error().to_string();
    EXPECT_TRUE(*direct == *tree);
  }
  if (taken) {
    EXPECT_EQ(direct.has_value(), *taken);
  }
}

TEST(JsonDirect, TaggedMessageWithASkippedMember) {
  Listing listing{{full_probe(), full_probe()}, {{"gone", {1}}}, 1};
  // Dropping the first character, the opening brace, lets the tag go in front as the first member,
  // where the direct reader needs it.
  const std::string written = R"({"op":"listing",)" + to_text(listing).substr(1);
  auto direct = read_direct_tagged<Listing>(written, "op", "listing", "dropped");
  ASSERT_TRUE(direct);
  // The text does hold an entry for this field, so an empty vector proves that the value was
  // passed over.
  EXPECT_TRUE(direct->dropped.empty());
  EXPECT_TRUE(direct->items == listing.items);
  EXPECT_EQ(direct->re, 1u);
  // With no key to skip, the same text gives back the whole listing, dropped entries included.
  EXPECT_TRUE(read_direct_tagged<Listing>(written, "op", "listing") == listing);

  struct Case {
    std::string text;
    std::string_view skipped;
    // The two flags differ in one case, the tag placed last: the tree path finds it anywhere,
    // while the direct reader declines.
    bool taken;
    bool tree_reads;
  };
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  const Case cases[] = {
      {written, "dropped", true, true},
      {written, "", true, true},
      {R"( {"op" : "listing" , "items":[]} )", "dropped", true, true},
      {R"({"op":"l\u0069sting","items":[]})", "dropped", true, true},
      {R"({"op":"listing","items":[],"dropped":[1],"dropped":{"x":null}})", "dropped", true, true},
      {R"({"op":"listing","items":[],"dr\u006fpped":[{"name":"x"}]})", "dropped", true, true},
      {R"({"op":"listing","dropped":[{"op":1}],"items":[],"re":null})", "dropped", true, true},
      // a skipped value is still one JSON value within the depth
      {R"({"op":"listing","items":[],"dropped":[1,,2]})", "dropped", false, false},
      {"{\"op\":\"listing\",\"items\":[],\"dropped\":\"\xff\"}", "dropped", false, false},
      {R"({"op":"listing","items":[],"dropped":)" + deep + "}", "dropped", false, false},
      {R"({"op":"listing","items":[],"dropped":[1,,2]})", "", false, false},
      // the tag
      {R"({"op":"listing","items":[],"op":"listing"})", "dropped", false, false},
      {R"({"op":"listing","items":[],"op":"other"})", "dropped", false, false},
      {R"({"items":[],"op":"listing"})", "dropped", false, true},
      {R"({"op":"other","items":[]})", "dropped", false, false},
      {R"({"op":1,"items":[]})", "dropped", false, false},
      {R"({"op":"listing"})", "dropped", false, false},
      {R"({"op":"listing","items":[],"dropped":[]} x)", "dropped", false, false},
      {R"({"op":"listing","items":[])", "dropped", false, false},
      {"{}", "dropped", false, false},
      {R"(["op","listing"])", "dropped", false, false},
  };
  for (const Case& c : cases) {
    expect_tagged_agrees(c.text, c.skipped, c.taken);
    EXPECT_EQ(listing_by_tree(c.text, c.skipped).has_value(), c.tree_reads) << shown(c.text);
  }
  // The tag's own key as a skipped key or a field's is not taken.
  EXPECT_FALSE(read_direct_tagged<Listing>(R"({"op":"listing","items":[]})", "op", "listing", "op"));
  EXPECT_FALSE(read_direct_tagged<Listing>(R"({"re":"listing","items":[]})", "re", "listing"));

  Mutator mutate;
  const std::string small = R"({"op":"listing","items":[)" + to_text(full_probe()) + R"(],"dropped":[{"name":"x"}]})";
  for (int i = 0; i < 3000; ++i) {
    const std::string text = mutate(small);
    // Two texts in three are read with dropped skipped, the third with all fields read.
    expect_tagged_agrees(text, i % 3 ? "dropped" : "", std::nullopt);
    // A fatal assertion returns only from the helper, so without this check the loop would go on
    // and report further failures.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace plaxon::json
