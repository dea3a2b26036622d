/*
 * Pins down how the handoff records are written to JSON and read back. One sample session exists
 * twice, as a struct from bare_session and as text in kBareSession, and the tests rely on the two
 * agreeing. The first test fixes the output key by key, the second strips keys from the text and
 * expects defaults, and the refusal test spoils one part of a record per case, often through
 * session_with. Whole headers go through serialize_blob_header and deserialize_blob_header, with
 * sessions nested inside them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "protocol/handoff_records.hpp"
#include "records_support.hpp"

namespace plaxon::protocol {
namespace {

using testing::expect_round_trip;
using testing::read_error;
using testing::reread;

// Fields not set here, such as title and native_len, keep the defaults of CarriedSession. A value
// changed here must change in kBareSession too, since the tests compare the two.
CarriedSession bare_session() {
  CarriedSession s;
  s.id = "s1";
  s.name = "main";
  s.cwd = "/w";
  s.command = "zsh";
  s.pid = 77;
  s.rows = 24;
  s.cols = 80;
  s.created_unix = 1700000000;
  s.status = "idle";
  s.master_fd = 9;
  s.ring_len = 1024;
  return s;
}

// Keys stand in the order the writer emits them, without spaces, because whole strings are
// compared. Unset optionals such as title appear as null, while an unset status_clocks is left out
// altogether.
constexpr std::string_view kBareSession =
    R"({"id":"s1","name":"main","cwd":"/w","command":"zsh","pid":77,"rows":24,"cols":80,)"
    R"("created_unix":1700000000,"status":"idle","title":null,"workstream":null,"master_fd":9,)"
    R"("ring_len":1024,"native_len":0,"answers":null,"input_modes_unknown":false,)"
    R"("paste_open":false,"pending_len":0,"ring_reconstructs_screen":false})";

TEST(HandoffRecords, WriteExactKeysAndReadBack) {
  expect_round_trip(bare_session(), kBareSession);

  CarriedSession full = bare_session();
  full.title = "vim";
  full.workstream = WorkstreamSpec{"claude", "plaxon"};
  full.native_len = 5;
  // The unset background must come out as null but the empty palette as [], so that no palette and
  // a palette without entries stay distinct.
  full.answers =
      CarriedAnswers{"xterm 390", Colour{255, 128, 0}, std::nullopt, Colour{0, 0, 0}, std::vector<Colour>{}, true};
  full.input_modes_unknown = true;
  full.paste_open = true;
  full.pending_len = 3;
  full.ring_reconstructs_screen = true;
  full.status_clocks = CarriedClocks{12, true, CarriedStall{60, 30, 4096, true}};
  expect_round_trip(full, R"({"id":"s1","name":"main","cwd":"/w","command":"zsh","pid":77,"rows":24,"cols":80,)"
                          R"("created_unix":1700000000,"status":"idle","title":"vim",)"
                          R"("workstream":{"agent_id":"claude","project":"plaxon"},"master_fd":9,"ring_len":1024,)"
                          R"("native_len":5,"answers":{"xtversion":"xterm 390","foreground":[255,128,0],)"
                          R"("background":null,"cursor":[0,0,0],"palette":[],"dark":true},)"
                          R"("input_modes_unknown":true,"paste_open":true,"pending_len":3,)"
                          R"("ring_reconstructs_screen":true,"status_clocks":{"working_quiet_seconds":12,)"
                          R"("blocking_attention":true,"stall":{"working_for_seconds":60,"window_for_seconds":30,)"
                          R"("streamed_bytes":4096,"alerted":true}}})");

  // Unset optionals follow two conventions: clocks leave out working_quiet_seconds and stall,
  // whereas answers write null for each unset member.
  expect_round_trip(CarriedClocks{}, R"({"blocking_attention":false})");
  expect_round_trip(CarriedAnswers{"v"}, R"({"xtversion":"v","foreground":null,"background":null,)"
                                         R"("cursor":null,"palette":null,"dark":null})");

  // format is not set, so the 1 in the expected text is its default. An unset view gives no key at
  // all.
  Blob blob;
  blob.from_build = "0.4.1";
  blob.host_id = "h";
  blob.listener_fd = 3;
  expect_round_trip(blob, R"({"format":1,"from_build":"0.4.1","host_id":"h","listener_fd":3,)"
                          R"("sessions":[]})");
  blob.sessions = {bare_session()};
  blob.view = View{4};
  // The expected text is built around kBareSession, so a session inside a blob must be written
  // exactly as it is alone.
  EXPECT_EQ(serialize_blob_header(blob),
            std::string(R"({"format":1,"from_build":"0.4.1","host_id":"h","listener_fd":3,)"
                        R"("sessions":[)") +
                std::string(kBareSession) + R"(],"view":{"revision":4,"projects":[],"loose":[]}})");
  auto back = deserialize_blob_header(serialize_blob_header(blob));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, blob);

  // An unlimited resource is the largest 64-bit value, which a double
  // would not hold.
  Blob limited;
  // Resource 9 stays ahead of 7, so the list keeps its order and is not sorted. The untouched
  // members also pin the blob's defaults, such as a listener_fd of -1.
  limited.previous_limits = {{9, UINT64_MAX, UINT64_MAX}, {7, 1024, 4096}};
  expect_round_trip(limited, R"({"format":1,"from_build":"","host_id":"","listener_fd":-1,"sessions":[],)"
                             R"("previous_limits":[{"resource":9,"soft":18446744073709551615,)"
                             R"("hard":18446744073709551615},{"resource":7,"soft":1024,"hard":4096}]})");
}

TEST(HandoffRecords, AbsentOptionalKeysTakeTheirDefaults) {
  std::string without_lengths = std::string(kBareSession);
  for (std::string_view key : {R"("native_len":0,)", R"("pending_len":0,)", R"("input_modes_unknown":false,)"}) {
    // Each fragment includes its trailing comma, so the text stays valid JSON. It must match
    // kBareSession exactly: if find returned npos, erase would throw std::out_of_range.
    without_lengths.erase(without_lengths.find(key), key.size());
  }
  EXPECT_EQ(reread<CarriedSession>(without_lengths), kBareSession);

  EXPECT_EQ(reread<CarriedClocks>("{}"), R"({"blocking_attention":false})");
  // An explicit null counts as absent for these two members. Plain booleans differ: the refusal
  // table has paste_open reject null.
  EXPECT_EQ(reread<CarriedClocks>(R"({"working_quiet_seconds":null,"stall":null})"), R"({"blocking_attention":false})");
  // Keys may arrive in another order but leave in the writer's own. streamed_bytes and alerted
  // fall back to 0 and false.
  EXPECT_EQ(reread<CarriedStall>(R"({"window_for_seconds":2,"working_for_seconds":1})"),
            R"({"working_for_seconds":1,"window_for_seconds":2,"streamed_bytes":0,"alerted":false})");
  EXPECT_EQ(reread<CarriedAnswers>(R"({"xtversion":"v","palette":[]})"),
            R"({"xtversion":"v","foreground":null,"background":null,"cursor":null,"palette":[],)"
            R"("dark":null})");

  for (std::string_view text :
       {R"({"format":1,"from_build":"b","host_id":"h","listener_fd":3,"sessions":[]})",
        R"({"format":1,"from_build":"b","host_id":"h","listener_fd":3,"sessions":[],"view":null})"}) {
    auto blob = deserialize_blob_header(text);
    ASSERT_TRUE(blob) << text << ": " << blob.error().to_string();
    EXPECT_FALSE(blob->view) << text;
  }
  // The header carries the format read as it stands; the blob reader checks it.
  auto format2 =
      deserialize_blob_header(R"({"format":2,"from_build":"b","host_id":"h","listener_fd":3,"sessions":[]})");
  ASSERT_TRUE(format2);
  EXPECT_EQ(format2->format, 2u);

  auto sessions = json::parse(std::string("[") + std::string(kBareSession) + "]");
  ASSERT_TRUE(sessions);
  auto list = json::from_value<std::vector<CarriedSession>>(*sessions);
  ASSERT_TRUE(list) << list.error().to_string();
  EXPECT_EQ(*list, std::vector<CarriedSession>{bare_session()});
}

// Returns kBareSession with one key altered: a value replaces the present one, an empty value
// removes the key, and a key not found is appended. For example, rows with 65536 turns "rows":24
// into "rows":65536. The value is inserted as raw JSON, so a string needs its own quotes.
std::string session_with(std::string_view key, std::string_view value) {
  std::string text(kBareSession);
  // The quotes and colon restrict the match to a whole key; a plain id would also match inside
  // pid.
  std::string needle = fmt::format(R"("{}":)", key);
  std::size_t at = text.find(needle);
  if (at == std::string::npos) {  // not in the bare record: add it last
    text.insert(text.size() - 1, fmt::format(",{}{}", needle, value));
    return text;
  }
  std::size_t end = at + needle.size();
  int depth = 0;
  // Stops at the comma or brace that ends the value, using depth to pass over those inside nested
  // arrays and objects. Quotes are not tracked, so this relies on the bare record's strings
  // holding no commas or brackets.
  while (depth > 0 || (text[end] != ',' && text[end] != '}')) {
    if (text[end] == '[' || text[end] == '{') ++depth;
    if (text[end] == ']' || text[end] == '}') --depth;
    ++end;
  }
  if (value.empty()) {  // drop the key with its comma
    text.erase(at, end - at + (text[end] == ',' ? 1 : 0));
  } else {
    text.replace(at + needle.size(), end - at - needle.size(), value);
  }
  return text;
}

TEST(HandoffRecords, RefusalsNameTheFault) {
  // std::function lets readers for different record types share one table. Integer cases sit one
  // step outside the range of their type: 2147483648 for i32, 65536 for u16, 256 for u8. The
  // messages give the offending value but not the field that held it.
  struct Case {
    std::function<std::string(std::string_view)> read;
    std::string json;
    std::string error;
  } cases[] = {
      {read_error<CarriedSession>, session_with("ring_len", ""), "missing field `ring_len`"},
      {read_error<CarriedSession>, session_with("master_fd", ""), "missing field `master_fd`"},
      {read_error<CarriedSession>, session_with("status", ""), "missing field `status`"},
      {read_error<CarriedSession>, session_with("master_fd", "2147483648"),
       "invalid value: integer `2147483648`, expected i32"},
      {read_error<CarriedSession>, session_with("pid", "-2147483649"),
       "invalid value: integer `-2147483649`, expected i32"},
      {read_error<CarriedSession>, session_with("rows", "65536"), "invalid value: integer `65536`, expected u16"},
      {read_error<CarriedSession>, session_with("pending_len", "-1"), "invalid value: integer `-1`, expected u64"},
      {read_error<CarriedSession>, session_with("workstream", R"({"agent_id":"a"})"), "missing field `project`"},
      {read_error<CarriedSession>, session_with("workstream", R"("a")"),
       "invalid type: string \"a\", expected struct WorkstreamSpec"},
      {read_error<CarriedSession>, session_with("answers", "[]"),
       "invalid type: sequence, expected struct CarriedAnswers"},
      {read_error<CarriedSession>, session_with("status_clocks", "true"),
       "invalid type: boolean `true`, expected struct CarriedClocks"},
      {read_error<CarriedSession>, session_with("paste_open", "null"), "invalid type: null, expected a boolean"},
      {read_error<CarriedSession>, "7", "invalid type: integer `7`, expected struct CarriedSession"},
      {read_error<CarriedAnswers>, R"({"xtversion":"v","foreground":[0,0]})",
       "invalid length 2, expected an array of length 3"},
      {read_error<CarriedAnswers>, R"({"xtversion":"v","foreground":[0,0,0,0]})",
       "invalid length 4, expected an array of length 3"},
      {read_error<CarriedAnswers>, R"({"xtversion":"v","cursor":[256,0,0]})",
       "invalid value: integer `256`, expected u8"},
      {read_error<CarriedAnswers>, R"({"xtversion":"v","background":"#000"})",
       "invalid type: string \"#000\", expected an array of length 3"},
      {read_error<CarriedAnswers>, R"({"xtversion":"v","palette":[null]})",
       "invalid type: null, expected an array of length 3"},
      {read_error<CarriedAnswers>, R"({"foreground":null})", "missing field `xtversion`"},
      {read_error<CarriedStall>, R"({"working_for_seconds":1})", "missing field `window_for_seconds`"},
      {read_error<CarriedClocks>, R"({"stall":{}})", "missing field `working_for_seconds`"},
      {read_error<Blob>, R"({"format":1,"from_build":"b","host_id":"h","sessions":[]})", "missing field `listener_fd`"},
      {read_error<Blob>, R"({"format":1,"from_build":"b","host_id":"h","listener_fd":3})", "missing field `sessions`"},
      {read_error<Blob>, R"({"format":-1,"from_build":"b","host_id":"h","listener_fd":3,"sessions":[]})",
       "invalid value: integer `-1`, expected u32"},
      {read_error<Blob>, R"({"format":1,"from_build":"b","host_id":"h","listener_fd":3,"sessions":[],"view":{}})",
       "missing field `revision`"},
      {read_error<Blob>, "[]", "invalid type: sequence, expected struct Blob"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.error) << c.json;
}

TEST(HandoffRecords, HeaderNestingIsBounded) {
  // The header object and 127 arrays inside it: one level too deep.
  std::string deep = R"({"format":1,"from_build":"b","host_id":"h","listener_fd":3,"sessions":[],"x":)" +
                     std::string(127, '[') + std::string(127, ']') + "}";
  // The nested arrays sit under x, a key the writer does not emit, yet their depth still counts:
  // 127 arrays plus the object make 128 levels.
  auto refused = deserialize_blob_header(deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "recursion limit exceeded");
  // Takes one bracket off each side, leaving 126 arrays plus the object. The empty sessions list
  // is not touched, because its opening bracket is followed directly by a closing one.
  deep.replace(deep.find("[["), 1, "");
  deep.replace(deep.find("]]"), 1, "");
  EXPECT_TRUE(deserialize_blob_header(deep));  // 127 levels, the limit itself
}

}  // namespace
}  // namespace plaxon::protocol
