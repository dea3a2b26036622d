/*
 * Exercises the JSON codec in both directions: records to text, text to records, and text to bare
 * value trees. The sample types are listed to the codec through describe overloads, or through
 * read_json and write_json pairs for tagged unions, and the tests drive them with to_text and
 * from_text. Refusals are compared by their full message, so a change of wording in the codec
 * shows up here. Later tests call parse directly with options that pack byte arrays, drop members
 * or bound depth and size, and compare the outcome with a plain parse or with nlohmann's parser.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/codec.hpp"
#include "tagged_target.hpp"

namespace plaxon::json {
namespace {

enum class Mode { interact, observe };
// The order must match the enumerators, since a word's position stands for the enumerator's value:
// observe is 1 and writes the second word. The refusal of an unknown word lists them in this order
// too.
constexpr std::string_view kModeWords[] = {"interact", "observe"};
// The argument's value is unused; its type picks the overload for this enum.
std::span<const std::string_view> json_words(Mode) { return kModeWords; }

// Has no json_name, so handing it an array is refused with "expected a map" where Rec would say
// "expected struct Rec".
struct Inner {
  std::string name;
  std::vector<std::uint16_t> sizes;
  bool operator==(const Inner&) const = default;
};
template <class F>
void describe(F& f, Inner& r) {
  // One field list serves both writing and reading, hence the non-const reference. The order of
  // the calls is the order of the written keys, while reading takes keys in any order.
  f.req("name", r.name);
  f.def_omit("sizes", r.sizes);
}

// Uses each kind of field call at least once, with defaults chosen so that the kinds can be told
// apart in the output.
struct Rec {
  static constexpr std::string_view json_name = "Rec";
  std::string session;
  std::uint16_t rows = 0;
  Mode mode = Mode::interact;
  std::optional<std::uint64_t> seq;
  std::optional<std::string> title;
  std::map<std::string, std::string> env;
  // A default other than zero shows that a missing key leaves the initializer's value in place.
  double ratio = 0.5;
  bool flag = false;
  std::vector<Inner> inner;
  bool operator==(const Rec&) const = default;
};
template <class F>
void describe(F& f, Rec& r) {
  // A req key must be present. A def key may be missing and is written even at its default. An
  // empty opt is left out, while an empty nullable is written as null. A def_omit member is left
  // out while it is empty or false.
  f.req("session", r.session);
  f.req("rows", r.rows);
  f.def("mode", r.mode);
  f.opt("seq", r.seq);
  f.nullable("title", r.title);
  f.def_omit("env", r.env);
  f.def("ratio", r.ratio);
  f.def_omit("flag", r.flag);
  f.def_omit("inner", r.inner);
}

struct Ping {
  static constexpr std::string_view tag = "ping";
  std::optional<std::uint64_t> seq;
  bool operator==(const Ping&) const = default;
};
template <class F>
void describe(F& f, Ping& r) {
  f.opt("seq", r.seq);
}
struct Pong {
  static constexpr std::string_view tag = "pong";
  std::uint32_t n = 0;
  bool operator==(const Pong&) const = default;
};
template <class F>
void describe(F& f, Pong& r) {
  f.req("n", r.n);
}
// Takes any message whose tag no other alternative claims. It holds no data, so the word that was
// read and the other keys are lost, and writing it back gives the tag "unknown".
struct Other {
  static constexpr std::string_view tag = "unknown";
  static constexpr bool catch_all = true;
  bool operator==(const Other&) const = default;
};
using Msg = std::variant<Ping, Pong, Other>;
struct Envelope {
  Msg msg;
};
// These overloads make the envelope read and write as the union's own object, with the tag under
// "op" and no "msg" key around it.
void read_json(const Value& v, Envelope& e, Decoder& d) { read_tagged(v, e.msg, "op", d); }
void write_json(Writer& w, const Envelope& e) { write_tagged(w, e.msg, "op"); }

TEST(JsonCodec, WritesFieldsInDeclaredOrderAndLeavesOutAbsentOnes) {
  Rec r;
  r.session = "s1";
  r.rows = 24;
  r.mode = Mode::observe;
  // The title appears as null and the ratio at its default 0.5, while seq, env, flag and inner are
  // left out.
  EXPECT_EQ(to_text(r), R"({"session":"s1","rows":24,"mode":"observe","title":null,"ratio":0.5})");
  r.seq = 7;
  r.title = "t";
  // Given out of order on purpose: std::map sorts its keys, so A is written before B.
  r.env = {{"B", "2"}, {"A", "1"}};
  r.flag = true;
  r.inner = {Inner{"x", {1, 2}}};
  EXPECT_EQ(to_text(r), R"({"session":"s1","rows":24,"mode":"observe","seq":7,"title":"t",)"
                        R"("env":{"A":"1","B":"2"},"ratio":0.5,"flag":true,"inner":[{"name":"x","sizes":[1,2]}]})");
  auto back = from_text<Rec>(to_text(r));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, r);
}

TEST(JsonCodec, PrettyFormUsesTwoSpaceIndent) {
  // An empty sizes list is dropped as a whole, so the pretty form has a single line between the
  // braces and no comma.
  Inner empty{"n", {}};
  EXPECT_EQ(to_text(empty, true), "{\n  \"name\": \"n\"\n}");
  Inner full{"n", {3}};
  EXPECT_EQ(to_text(full, true), "{\n  \"name\": \"n\",\n  \"sizes\": [\n    3\n  ]\n}");
  // An empty array stays on one line even in the pretty form.
  EXPECT_EQ(to_text(std::vector<int>{}, true), "[]");
}

TEST(JsonCodec, ReadsAnyKeyOrderAndDefaults) {
  // Covers several allowances at once: white space around the value, an unknown key with a nested
  // value, rows before session, null for an absent opt, and a nullable title that is missing.
  auto r = from_text<Rec>(R"( {"extra":[1,{"x":2}],"rows":3,"seq":null,"session":"a"} )");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->rows, 3);
  EXPECT_EQ(r->session, "a");
  EXPECT_FALSE(r->seq);
  EXPECT_EQ(r->mode, Mode::interact);
  EXPECT_EQ(r->ratio, 0.5);
}

TEST(JsonCodec, RefusalsCarryTheirMessages) {
  // An empty error means the text must be accepted. The kind of a number follows its spelling: 1e2
  // is a floating point number although its value is whole, and 18446744073709551616, one more
  // than a u64 can hold, turns into a floating point number, so the refusal speaks of its type and
  // not of its range.
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"rows":1})", "missing field `session`"},
      {R"({"session":"a","session":"b","rows":1})", "duplicate field `session`"},
      {R"({"session":"a","rows":1,"x":1,"x":2})", ""},  // repeated unknown keys are ignored
      {R"({"session":"a","rows":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"session":"a","rows":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"session":"a","rows":1.5})", "invalid type: floating point `1.5`, expected u16"},
      {R"({"session":"a","rows":1e2})", "invalid type: floating point `100.0`, expected u16"},
      {R"({"session":"a","rows":"7"})", "invalid type: string \"7\", expected u16"},
      {R"({"session":1,"rows":1})", "invalid type: integer `1`, expected a string"},
      {R"({"session":"a","rows":1,"mode":"watch"})", "unknown variant `watch`, expected `interact` or `observe`"},
      {R"({"session":"a","rows":1,"seq":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"([1])", "invalid type: sequence, expected struct Rec"},
      {R"({"session":"a","rows":1} x)", "trailing characters at offset 26"},
  };
  for (const auto& c : cases) {
    auto r = from_text<Rec>(c.json);
    if (*c.error == 0) {
      EXPECT_TRUE(r) << c.json;
      continue;
    }
    // Stops the test before error() is asked of a result that holds a value.
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().to_string(), c.error) << c.json;
  }
}

TEST(JsonCodec, NestingDepthIsLimited) {
  // The bound lies between these two texts: 127 open arrays pass and the 128th is refused.
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok));
  std::string deep = std::string(128, '[') + std::string(128, ']');
  auto r = parse(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "recursion limit exceeded");
}

TEST(JsonCodec, TaggedUnionsReadTagAnywhereAndCatchUnknownWords) {
  // The tag comes after the payload here, so the reader must find it before it can choose the
  // alternative. Writing puts it first again.
  auto pong = from_text<Envelope>(R"({"n":5,"op":"pong"})");
  ASSERT_TRUE(pong);
  EXPECT_EQ(std::get<Pong>(pong->msg).n, 5u);
  EXPECT_EQ(to_text(*pong), R"({"op":"pong","n":5})");

  auto other = from_text<Envelope>(R"({"op":"teleport","n":5})");
  ASSERT_TRUE(other);
  EXPECT_TRUE(std::holds_alternative<Other>(other->msg));
  EXPECT_EQ(to_text(*other), R"({"op":"unknown"})");

  // A repeated tag is refused even though both words are known. A tag that is not a string and a
  // value that is not an object have messages of their own.
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"n":5})", "missing field `op`"},
      {R"({"op":"pong","op":"ping"})", "duplicate field `op`"},
      {R"({"op":"pong"})", "missing field `n`"},
      {R"({"op":7})", "invalid type: integer `7`, expected variant identifier"},
      {R"("pong")", "invalid type: string \"pong\", expected internally tagged enum"},
  };
  for (const auto& c : cases) {
    auto r = from_text<Envelope>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().to_string(), c.error) << c.json;
  }
}

TEST(JsonWriter, FloatsAreShortestAndNonFiniteIsNull) {
  // The rows bracket the switch to exponent form: 1e15 is written out in full but 1e16 is not, and
  // 1e-5 is written out but 1e-6 is not. Whole numbers keep ".0", so that they read back as
  // floating point. The sum 0.1 + 0.2 needs 17 digits to be told from 0.3.
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.3, "0.3"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e-7, "1.5e-7"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {123456.789, "123456.789"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_double(c.value), c.text);
    // Infinity and NaN are written as null, which no longer carries the value, so the way back is
    // checked for finite numbers alone.
    if (std::isfinite(c.value)) {
      auto back = from_text<double>(c.text);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, c.value);
    }
  }
}

struct Narrow {
  float coverage = 0;
  bool rendering = true;
  bool operator==(const Narrow&) const = default;
};
template <class F>
void describe(F& f, Narrow& r) {
  f.req("coverage", r.coverage);
  // The third argument is the value that is left out. Here true is dropped and false is written,
  // the reverse of the flag in Rec.
  f.def_omit("rendering", r.rendering, true);
}

TEST(JsonCodec, FloatsKeepTheirOwnShortestFormAndOmitByGivenValue) {
  // The float must be formatted as a float: widened to double first, 0.1f would come out as
  // 0.10000000149011612.
  EXPECT_EQ(to_text(Narrow{0.1f, true}), R"({"coverage":0.1})");
  EXPECT_EQ(to_text(Narrow{12.0f, false}), R"({"coverage":12.0,"rendering":false})");
  EXPECT_EQ(format_float(3.4028235e38f), "3.4028235e38");
  EXPECT_EQ(format_float(std::numeric_limits<float>::quiet_NaN()), "null");
  auto back = from_text<Narrow>(R"({"coverage":0.1,"rendering":false})");
  ASSERT_TRUE(back);
  // The outer parentheses keep the preprocessor from taking the comma inside the braces as another
  // macro argument.
  EXPECT_EQ(*back, (Narrow{0.1f, false}));
  // Beyond the float range the value reads as infinity, not as undefined behaviour.
  auto huge = from_text<Narrow>(R"({"coverage":-1e300})");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->coverage, -std::numeric_limits<float>::infinity());
  // Null is refused for a float even though the writer produces it for NaN, so such a value does
  // not survive a round trip.
  auto null = from_text<Narrow>(R"({"coverage":null})");
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().to_string(), "invalid type: null, expected f32");
}

// Flattened members: a described record and a tagged union whose keys stand
// in the enclosing object, as "create" and "pane_move" carry theirs.
struct Spec {
  std::uint16_t rows = 24;
  std::optional<std::string> cwd;
  bool operator==(const Spec&) const = default;
};
template <class F>
void describe(F& f, Spec& r) {
  f.def("rows", r.rows);
  f.opt("cwd", r.cwd);
}
using tagged_target::Alone;
using tagged_target::Beside;
using tagged_target::Target;
// Carries two flattened members beside a plain field, and is itself an alternative of a tagged
// union, so keys from four sources share one object.
struct Carrier {
  static constexpr std::string_view tag = "carry";
  Spec spec;
  Target target;
  std::optional<std::uint64_t> seq;
  bool operator==(const Carrier&) const = default;
};
template <class F>
void describe(F& f, Carrier& r) {
  // Flattened keys are written where the call stands: rows and cwd, then the target's tag "to" and
  // its payload, then seq.
  f.flatten(r.spec);
  f.flatten(r.target);
  f.opt("seq", r.seq);
}
struct CarrierMsg {
  std::variant<Carrier, Other> msg;
};
void read_json(const Value& v, CarrierMsg& m, Decoder& d) { read_tagged(v, m.msg, "op", d); }
void write_json(Writer& w, const CarrierMsg& m) { write_tagged(w, m.msg, "op"); }

TEST(JsonCodec, FlattenedMembersShareTheEnclosingObject) {
  CarrierMsg m{Carrier{Spec{30, "/w"}, Beside{"p"}, 4}};
  EXPECT_EQ(to_text(m), R"({"op":"carry","rows":30,"cwd":"/w","to":"beside","anchor":"p","seq":4})");
  // The keys of the record, the nested union and the carrier are mixed, with the outer tag near
  // the end, to show that no member depends on its keys standing together.
  auto back = from_text<CarrierMsg>(R"({"anchor":"p","seq":4,"to":"beside","cwd":"/w","op":"carry","rows":30})");
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(std::get<Carrier>(back->msg), std::get<Carrier>(m.msg));

  // The anchor belongs to the other alternative and is ignored like an unknown key. The missing
  // rows takes 24 and is written back, because it is a def field.
  auto plain = from_text<CarrierMsg>(R"({"op":"carry","to":"alone","anchor":"ignored"})");
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ(std::get<Carrier>(plain->msg), (Carrier{Spec{}, Alone{}, std::nullopt}));
  EXPECT_EQ(to_text(*plain), R"({"op":"carry","rows":24,"to":"alone"})");

  // Flattened keys are held to the same rules as direct ones: duplicates, ranges and missing keys
  // give the same messages. The inner tag "to" is required, and its choice decides whether
  // "anchor" is.
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"op":"carry","rows":1,"rows":2,"to":"alone"})", "duplicate field `rows`"},
      {R"({"op":"carry","rows":-1,"to":"alone"})", "invalid value: integer `-1`, expected u16"},
      {R"({"op":"carry"})", "missing field `to`"},
      {R"({"op":"carry","to":"alone","to":"alone"})", "duplicate field `to`"},
      {R"({"op":"carry","to":"away"})", "unknown variant `away`, expected `beside` or `alone`"},
      {R"({"op":"carry","to":"beside"})", "missing field `anchor`"},
  };
  for (const auto& c : cases) {
    auto r = from_text<CarrierMsg>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().to_string(), c.error) << c.json;
  }
}

struct Row {
  static constexpr std::string_view json_name = "Row";
  // Opts in to reading the record from an array, whose elements are matched to the fields in the
  // order of the describe calls.
  static constexpr bool json_accepts_array = true;
  std::string id;
  std::optional<std::string> title;
  std::string status;
  bool operator==(const Row&) const = default;
};
template <class F>
void describe(F& f, Row& r) {
  f.req("id", r.id);
  f.nullable("title", r.title);
  f.def("status", r.status);
}

TEST(JsonCodec, FixedArraysPairsAndArrayFormRecords) {
  using Rgb = std::array<std::uint8_t, 3>;
  EXPECT_EQ(to_text(Rgb{1, 2, 255}), "[1,2,255]");
  // A pair is written as an array of two elements, not as an object with one key.
  EXPECT_EQ(to_text(std::pair<std::string, std::string>{"A", "1"}), R"(["A","1"])");
  auto pair = from_text<std::pair<std::string, std::uint8_t>>(R"(["A",7])");
  ASSERT_TRUE(pair);
  EXPECT_EQ(*pair, (std::pair<std::string, std::uint8_t>{"A", 7}));

  EXPECT_EQ(from_text<Row>(R"(["r1",null,"idle"])"), (Row{"r1", std::nullopt, "idle"}));
  // The array may stop early when the field left over has a default: status stays empty.
  EXPECT_EQ(from_text<Row>(R"(["r1","t"])"), (Row{"r1", "t", ""}));

  // Gives an empty string for a success, so a text that is wrongly accepted fails the comparison
  // instead of reading an error that is not there. It is generic because each call passes a
  // different result type.
  auto error = [](auto result) { return result ? std::string() : result.error().to_string(); };
  EXPECT_EQ(error(from_text<Rgb>("[1,2]")), "invalid length 2, expected an array of length 3");
  EXPECT_EQ(error(from_text<Rgb>("[1,2,3,4]")), "invalid length 4, expected an array of length 3");
  EXPECT_EQ(error(from_text<Rgb>("[1,2,256]")), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(error(from_text<Rgb>(R"("red")")), "invalid type: string \"red\", expected an array of length 3");
  EXPECT_EQ(error(from_text<std::pair<std::string, std::string>>(R"(["A"])")),
            "invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(error(from_text<Row>("[]")), "invalid length 0, expected struct Row with 3 elements");
  EXPECT_EQ(error(from_text<Row>(R"(["a",null,"b","c"])")), "invalid length 4, expected struct Row with 3 elements");
  EXPECT_EQ(error(from_text<Row>("[1]")), "invalid type: integer `1`, expected a string");
  // Records without the opt-in still refuse arrays.
  EXPECT_EQ(error(from_text<Inner>(R"(["n"])")), "invalid type: sequence, expected a map");
}

TEST(JsonWriter, StringsEscapeControlsAndRepairInvalidUtf8) {
  // DEL is passed through unescaped. It stands in a separate ordinary literal because a raw string
  // would keep the characters of \x7f as they are.
  EXPECT_EQ(quote("a\"b\\c\n\t\x01\x1f\x7f"), R"("a\"b\\c\n\t\u0001\u001f)"
                                              "\x7f\"");
  EXPECT_EQ(quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  // A byte that cannot start a sequence and a lead byte with nothing after it are each replaced by
  // one U+FFFD. The surrogate below gives three, one for each of its bytes.
  EXPECT_EQ(quote("bad\xff\xc3"), "\"bad\xEF\xBF\xBD\xEF\xBF\xBD\"");
  EXPECT_EQ(quote("\xed\xa0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");  // surrogate
  // The extras for script source and TOML: "/" and DEL escaped, nothing else changes.
  const std::string_view text = "/a\x7f\"\x01";
  // Empty extras must equal the plain call, and the next lines turn on one extra at a time, so
  // that neither affects the other's character.
  EXPECT_EQ(quote(text, {}), quote(text));
  EXPECT_EQ(quote(text, {.slash = true}), "\"\\/a\x7f\\\"\\u0001\"");
  EXPECT_EQ(quote(text, {.del = true}), R"("/a\u007f\"\u0001")");
  EXPECT_EQ(quote(text, {.slash = true, .del = true}), R"("\/a\u007f\"\u0001")");
  // Plain runs are skipped many bytes at a time: whatever stops one, at
  // whatever place in a long string, is escaped as the byte by byte way
  // (which the DEL extra takes, the same for text without DEL) escapes it.
  for (std::string_view stop : {"\"", "\\", "\x01", "\x1f", "\xc3\xa9", "\xe6\x97\xa5", "\xff", "\xc3"})
    for (std::size_t at = 0; at <= 40; ++at) {
      const std::string long_text = std::string(at, 'a') + std::string(stop) + std::string(40 - at, 'b');
      EXPECT_EQ(quote(long_text), quote(long_text, {.del = true})) << at;
    }
}

}  // namespace
}  // namespace plaxon::json

namespace plaxon::json {
namespace {

// Pairs a byte array, which the parser can pack, with an array of wider integers that it is to
// leave alone.
struct Bytes {
  std::vector<std::uint8_t> data;
  std::vector<std::uint16_t> wide;
};
template <class F>
void describe(F& f, Bytes& r) {
  f.req("data", r.data);
  f.def_omit("wide", r.wide);
}

// What a reader makes of `text`: the value written back, or the error.
std::string outcome(const Result<Value>& parsed) {
  // Folding the written text and the decoding result into one string lets a single comparison
  // cover both. For {"data":[0,1,255]} it is that text followed by " read 3".
  if (!parsed) return "error: " + parsed.error().to_string();
  Writer w;
  write_value(w, *parsed);
  Bytes bytes;
  Decoder d;
  read(*parsed, bytes, d);
  return w.take() + (d.ok() ? " read " + std::to_string(bytes.data.size()) : " refused: " + d.error());
}

TEST(JsonParse, PackedByteArraysReadAndFailExactlyAsTrees) {
  ParseOptions packing;
  // Names the member whose array is to be stored as bytes. The texts also put that key on a
  // string, on a repeated member, inside another object and under an array, and add two malformed
  // texts.
  packing.packed_key = "data";
  const char* texts[] = {
      R"({"data":[0,1,255]})",        R"({"data":[]})",
      R"({"data":"text"})",           R"({"data":[1,2],"data":[3]})",
      R"({"wide":[1,2],"data":[7]})", R"({"other":{"data":[1,2]},"data":[7]})",
      R"([{"data":[1,2]}])",          R"({"data":[1,2)",
      R"({"data":[1,2]} x)",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(outcome(parse(text, packing)), outcome(parse(text)));
  }
  auto packed = parse(R"({"data":[104,105]})", packing);
  ASSERT_TRUE(packed);
  // Equal outcomes would also come from a parser that ignored the option, so this checks that
  // packing took place.
  EXPECT_TRUE(std::holds_alternative<PackedBytes>(packed->find("data")->data));
}

TEST(JsonParse, PackingThatRefusesKeepsOnlyTheFirstElementThatIsNotAByte) {
  // Read as a byte vector, the outcome is parse()'s; what is kept is the
  // bytes before that element and the element alone.
  ParseOptions options;
  options.packed_key = "data";
  const char* texts[] = {
      R"({"data":[1,256,2]})", R"({"data":[1,-1]})",    R"({"data":[1,1.5]})",  R"({"data":[1,"x",[2]]})",
      R"({"data":[[2],3]})",   R"({"data":[{"a":2}]})", R"({"data":[1,null]})", R"({"data":[1,2]})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto packed = parse(text, options);
    ASSERT_TRUE(packed);
    Bytes bytes, expected;
    // Each reading has its own decoder, so an error from one cannot show up in the other.
    Decoder d, e;
    read(*packed, bytes, d);
    read(*parse(text), expected, e);
    EXPECT_EQ(d.ok() ? "ok" : d.error(), e.ok() ? "ok" : e.error());
    EXPECT_TRUE(std::holds_alternative<PackedBytes>(packed->find("data")->data));
  }
  // Elements past the refused one are still checked as JSON and for depth.
  EXPECT_FALSE(parse(R"({"data":[300,1,}])", options));
  // The object is level 1 and the data array level 2, so [[1]] reaches level 4 and is refused,
  // while [1] stops at level 3.
  options.max_depth = 3;
  EXPECT_FALSE(parse(R"({"data":[300,[[1]]]})", options));
  EXPECT_TRUE(parse(R"({"data":[300,[1]]})", options));
  // A million out-of-range numbers keep nothing.
  std::string many = R"({"data":[)";
  // About four million bytes of text against a bound of 4096: this passes only if the elements
  // after the first refused one take no room in the count. The depth bound of 3 from above is
  // lifted as well.
  for (int i = 0; i < 1'000'000; ++i) many += "256,";
  many += "1]}";
  options.max_depth = kMaxDepth;
  options.max_bytes = 4096;
  EXPECT_TRUE(parse(many, options));
}

TEST(JsonParse, MembersThatAreNotKeptAreCheckedButNotBuilt) {
  static constexpr std::string_view kKept[] = {"a", "c"};
  ParseOptions options;
  // Members under other names are checked but not stored. The small byte bound makes the huge case
  // fail if they were built after all.
  options.kept_keys = std::span<const std::string_view>(kKept);
  options.max_bytes = 4096;
  struct Case {
    std::string text;
    const char* as;  // parse() of the text that is kept, or "error"
  };
  std::string huge = R"({"a":1,"x":{)";
  // Doubled braces are fmt's escape for single ones, so the first round adds "k0":[{},"",null], to
  // the text.
  for (int i = 0; i < 200'000; ++i) huge += fmt::format(R"("k{}":[{{}},"",null],)", i);
  huge += R"("end":0},"c":"y"})";
  // The filter looks at the names of the outermost object alone: an "a" inside the dropped "o"
  // goes with it, and a "b" inside the kept "a" stays. An array at the top is not filtered, and
  // repeated kept keys are both kept.
  const Case cases[] = {
      {R"({"a":1,"b":[1,{"c":[2,3]},"x",null,true,1.5,-2],"c":2})", R"({"a":1,"c":2})"},
      {R"({"b":"text","c":[4],"c":5})", R"({"c":[4],"c":5})"},
      {R"({"o":{"a":[1]},"a":{"b":1}})", R"({"a":{"b":1}})"},
      {R"([{"b":1}])", R"([{"b":1}])"},
      {huge, R"({"a":1,"c":"y"})"},
      {R"({"b":[1,}],"a":1})", "error"},
      {R"({"b":[1],"a":1} x)", "error"},
  };
  for (const auto& c : cases) {
    // The trace is cut to 80 characters because one text has 200,000 generated members.
    SCOPED_TRACE(c.text.substr(0, 80));
    auto kept = parse(c.text, options);
    if (std::string_view(c.as) == "error") {
      EXPECT_FALSE(kept);
      // The refusal must come from the syntax; a size error here would mean that dropped members
      // were counted.
      EXPECT_FALSE(kept.error().to_string().starts_with(kTooLargeMessage));
    } else {
      EXPECT_EQ(outcome(kept), outcome(parse(c.as)));
    }
  }
  // The depth of a value that is not kept still counts.
  options.max_depth = 3;
  // The object and three arrays make four levels, one more than allowed.
  EXPECT_EQ(outcome(parse(R"({"b":[[[1]]]})", options)), "error: recursion limit exceeded");
}

TEST(JsonParse, ValuesPastTheirByteBoundAreRefused) {
  std::string empties = "[";
  // Eight bytes of text make three values, an array and two empty strings. The whole text is
  // 800,004 bytes, less than the first bound of 1,048,576, so the refusal rests on the size of the
  // values and not on the length of the text.
  for (int i = 0; i < 100'000; ++i) empties += R"(["",""],)";
  empties += "[]]";
  const std::string text = "\"" + std::string(1 << 20, 'x') + "\"";
  struct Case {
    // A reference avoids copying the large strings; they are declared before the cases and outlive
    // them.
    const std::string& text;
    std::size_t max_bytes;
    bool accepted;
  };
  const Case cases[] = {
      {empties, 1 << 20, false},  // about 17 bytes of values for each byte of text
      {empties, 64 << 20, true},
      {text, 2 * text.size(), true},  // a long string takes its length
      {text, text.size() / 2, false},
  };
  for (const auto& c : cases) {
    ParseOptions options;
    options.max_bytes = c.max_bytes;
    auto parsed = parse(c.text, options);
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.max_bytes;
    if (!parsed) {
      // A bare failure is not enough: the error must be recognisable as the size refusal and not
      // as bad syntax.
      EXPECT_TRUE(is_too_large(parsed.error())) << parsed.error().to_string();
    }
  }
}

}  // namespace
}  // namespace plaxon::json

namespace plaxon::json {
namespace {

// A value with the kind of every number.
std::string dump(const Value& value) {
  if (const Array* items = value.array()) {
    std::string out = "[";
    // The comma after the last item does no harm, as the result is compared with other dumps and
    // never parsed.
    for (const auto& item : *items) out += dump(item) + ",";
    return out + "]";
  }
  if (const Object* members = value.object()) {
    std::string out = "{";
    // Walks the members as stored, so a difference in their order or in repeated keys shows up in
    // the comparison.
    for (const auto& [k, item] : *members) out += quote(k) + ":" + dump(item) + ",";
    return out + "}";
  }
  // The "f" marks a floating point number, so [1.5] becomes "[f1.5,]". Other scalars are described
  // together with their kind.
  if (const auto* d = std::get_if<double>(&value.data)) return "f" + format_double(*d);
  return describe_unexpected(value);
}

// The texts where a reader of its own could part from nlohmann's: each reads
// to the same value, or is refused in the same words.
TEST(JsonParse, ReadsEveryTextAsNlohmannsParser) {
  // Holds std::string and not C strings, because one text has a NUL inside and needs its length of
  // 3 given.
  const std::string texts[] = {
      // byte order mark, a NUL inside the value, white space
      "\xEF\xBB\xBF{}",
      "\xEF\xBB{}",
      std::string("[\0]", 3),
      " \t\r\n[ 1 , { \"a\" : [ ] } ] ",
      "",
      "  ",
      // escapes, surrogates, raw control characters and DEL
      R"("a\u0000b\"\\\/\b\f\n\r\t")",
      R"("\ud83d\ude00")",
      R"("\uD83D\uDE00")",
      R"("\ud83d")",
      R"("\ud83d\u0041")",
      R"("\ude00")",
      R"("\u00e9\u00E9")",
      R"("\x")",
      R"("\u12")",
      R"("\u12g4")",
      "\"a\x01\"",
      "\"\x7f\"",
      "\"a\tb\"",
      // UTF-8: well-formed, overlong, surrogates, past U+10FFFF, cut short
      "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\"",
      "\"\xc0\x80\"",
      "\"\xc1\xbf\"",
      "\"\xe0\x80\x80\"",
      "\"\xe0\x9f\xbf\"",
      "\"\xed\xa0\x80\"",
      "\"\xed\x9f\xbf\"",
      "\"\xf0\x8f\xbf\xbf\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xf5\x80\x80\x80\"",
      "\"\xe2\x82\"",
      "\"\x80\"",
      "\"abcdefg\xe2\x82\xac\"",
      "\"abcdefgh\xff\"",
      // string ends and escapes on either side of an eight-byte step
      R"("1234567")",
      R"("12345678")",
      R"("123456789")",
      R"("1234567\"")",
      R"("12345678\n9")",
      R"("1234567)",
      "\"1234567\x1f\"",
      // numbers at the edges of their kinds
      "0",
      "-0",
      "-0.0",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "1.5",
      "1E2",
      "1e+2",
      "1e-2",
      "1e-400",
      "4.9e-324",
      "2.2250738585072011e-308",
      "123456789012345678901234567890",
      "01",
      "-01",
      "-",
      "1.",
      ".5",
      "+1",
      "1e",
      "1e+",
      "[1.5e3,-7,7]",
      // literals and structure
      "tru",
      "truex",
      "nul",
      "[true,false,null]",
      "[1,]",
      R"({"a":1,})",
      R"({"a" 1})",
      "{1:2}",
      "[1 2]",
      "{}}",
      "[]]",
      R"({"a":1,"a":2})",
      R"({"":{"":[]}})",
      "[[[]]",
      R"({"a")",
      "[\"a\",",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    const ParseOptions options;
    auto mine = parse(text, options);
    auto theirs = detail::parse_with_nlohmann(text, options);
    // Both must agree on acceptance before either side is opened, since the next step reads the
    // value or the error of both.
    ASSERT_EQ(mine.has_value(), theirs.has_value());
    if (mine)
      EXPECT_EQ(dump(*mine), dump(*theirs));
    else
      EXPECT_EQ(mine.error().to_string(), theirs.error().to_string());
  }
}

// Where nlohmann's parser parts from JSON: it refuses a number past a
// double's range, and takes a NUL for the end of the text.
TEST(JsonParse, TakesEveryNumberAndNothingAfterANul) {
  struct Case {
    std::string text;
    std::string read;
  };
  // The lengths are spelled out so that the bytes after the NUL belong to the text. Offsets count
  // from 1: in the four-byte text, {} takes places 1 and 2, so the NUL is reported at 3. Numbers
  // too large for a double read as infinity with their sign, also inside arrays and objects.
  const Case cases[] = {
      {"1e400", "floating point `inf`"},
      {"-1e400", "floating point `-inf`"},
      {"\xEF\xBB\xBF 1e309", "floating point `inf`"},
      {R"({"a":[1,1e309,{"b":-1e999}],"c":2})", "map"},
      {std::string("{}\0x", 4), "error: trailing characters at offset 3"},
      {std::string("{\"op\":\"x\"} \0garbage", 20), "error: trailing characters at offset 12"},
      {std::string("[1]\0{\"op\":\"kill\",\"id\":\"x\"}", 27), "error: trailing characters at offset 4"},
      {std::string("[1]\0\xff", 5), "error: trailing characters at offset 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    // Parsed without options, so the defaults apply to both the infinities and the trailing bytes.
    auto parsed = parse(c.text);
    EXPECT_EQ(parsed ? describe_unexpected(*parsed) : "error: " + parsed.error().to_string(), c.read);
  }
}

}  // namespace
}  // namespace plaxon::json
