/*
 * Pins down the JSON form of protocol events in both directions. Text goes through
 * decode_event_json into an Event, and event_to_json turns that back into text, which is compared
 * byte for byte with what the wire should carry. One table covers the known tags in their
 * canonical form. The others cover looser input that is read and then normalised, input that is
 * refused with an exact message, and float values that JSON handles badly. A change to member
 * order, a default or an error text will therefore show up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "protocol/event.hpp"

namespace plaxon::protocol {
namespace {

// One event of every tag, in table order, in the exact form the writer
// gives: "ev" first, members in their fixed order, absent ones left out.
const char* const kEveryEvent[] = {
    R"({"ev":"ready","session":"s1"})",
    R"({"ev":"status","session":"s1","status":"needs_you","source":"hook","turn_ended":true,"blocking":true,"title":"t","transcript_path":"/t","conversation_id":"c","tool":"Bash","prompt_title":"p"})",
    R"({"ev":"stalled","session":"s1","working_seconds":300,"transcript_lines_grown":0})",
    R"({"ev":"writer_changed","session":"s1","writer":"c_1"})",
    R"({"ev":"resized","session":"s1","rows":24,"cols":80})",
    R"({"ev":"vt_resize","session":"s1","rows":65535,"cols":1,"reflow":true})",
    R"({"ev":"stream_position","session":"s1","epoch":1,"offset":100,"markers":2})",
    R"({"ev":"stream_resumed","session":"s1","epoch":1,"offset":100,"live":150,"live_markers":3})",
    R"({"ev":"session_exited","session":"s1","status":-1,"info":{"id":"s1","name":"w","cwd":"/w","command":"zsh","pid":42,"rows":24,"cols":80,"clients":0,"created_unix":1,"alive":false,"status":"done","agent_id":"claude","project":"p","title":"t","attached_clients":0,"writer_client_id":null,"foreground_pid":43,"foreground_argv":[],"foreground_job":true,"child_cwd":"/w","child_executable":"/bin/zsh","child_executable_replaced":true}})",
    R"({"ev":"resynced","session":"s1","reason":"fell behind"})",
    R"({"ev":"vt_stale","session":"s1","reason":"model backlog"})",
    R"({"ev":"fs_changed","resource":"fs:/w","seq":3,"paths":["a"],"full_rescan":false,"git_meta":true})",
    R"({"ev":"search_results","request":17,"matches":[{"path":"a","line":3,"text":"TODO x","text_offset":4,"spans":[[0,4]],"before":["b"],"after":["c"]}]})",
    R"({"ev":"status_changed","resource":"status:","seq":4,"session":"s1","status":"working","source":"screen","turn_ended":true,"blocking":true,"title":"t","stalled_working_seconds":600,"stalled_transcript_lines_grown":0})",
    R"({"ev":"git_changed","resource":"git:/w","seq":5,"updated_statuses":[{"path":"a","status":"untracked"},{"path":"b","status":{"tracked":{"index_status":"modified","worktree_status":"unmodified"}},"additions":3}],"removed_paths":["c"],"branch":"main","head":"abc","ahead_behind":[1,2],"conflicts":["d"],"total":7})",
    R"({"ev":"view_changed","resource":"view:host","seq":6,"view":{"revision":7,"projects":[],"loose":[],"seeded":true,"seed":"seed:1"}})",
    R"({"ev":"head_changed","resource":"head:/w","seq":7,"branch":"main","head":"abc"})",
    R"({"ev":"roster","session":"s1","action":"removed"})",
    R"({"ev":"key","action":"repeat","key":"a","mods":1,"consumed_mods":1,"text":"A","unshifted":97,"composing":true})",
    R"({"ev":"paste","text":"hello","more":true})",
    R"({"ev":"mouse","action":"motion","button":1,"mods":4,"x":10.5,"y":0.1,"cell_width":8,"cell_height":16,"buttons_held":true})",
    R"({"ev":"wheel","rows":-3,"columns":0,"mods":0,"x":1.0,"y":2.0,"cell_width":8,"cell_height":16})",
    R"({"ev":"focus","focused":false})",
    R"({"ev":"answers","xtversion":"xterm 390","foreground":"rgb:ffff/ffff/ffff","background":"#000","cursor":"#fff","palette":["#000000","#ffffff"],"dark":false})",
};
// A tag added to the protocol without a row here stops the build. The next test depends on more
// than the count: a row's position must equal the index of its variant, so a new row goes in at
// its tag's place and not simply at the end.
static_assert(std::size(kEveryEvent) == kEventTags);

TEST(EventJson, EveryTagReadsAsItsVariantAndWritesBackTheSameBytes) {
  for (std::size_t i = 0; i < kEventTags; ++i) {
    auto event = decode_event_json(kEveryEvent[i]);
    // This assertion has to stop the test on failure, because the lines below dereference the
    // event.
    ASSERT_TRUE(event) << kEveryEvent[i] << ": " << event.error().to_string();
    // The row number doubles as the expected variant index: "resized" is row 4, so msg must hold
    // alternative 4. Two tags swapped in the table or in the variant fail here even though their
    // JSON is fine.
    EXPECT_EQ(event->msg.index(), i) << kEveryEvent[i];
    // Takes the name from the event and looks it up again, so the name table and the variant order
    // must agree.
    EXPECT_EQ(match_event_tag(event_tag(*event)), i);
    // An exact string comparison, so member order, omitted members and number formatting all
    // count. A row that is valid JSON but not in the writer's form, say with an explicit null,
    // fails here and not in the decoder.
    EXPECT_EQ(event_to_json(*event), kEveryEvent[i]);
  }
}

// Each input is acceptable but not canonical, and the output shows what the round trip makes of
// it. Member order in the input is free, null for an optional member counts as absent, and
// defaults such as mods 0 are written out.
TEST(EventJson, ReadingFillsDefaultsAndWritingLeavesOutWhatTheRulesSay) {
  // Empty values follow rules of their own per member: git_changed keeps empty updated_statuses
  // and removed_paths but drops an empty conflicts, and paste keeps an empty text but drops a
  // false more. Floats given as 1 come back as 1.0, while cell_width stays 8. An unrecognised tag
  // discards its other members without checking their types, so a string in "focused" does no harm
  // there. Tags are case-sensitive, which makes "Focus" unknown.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"focused":true,"ev":"focus"})", R"({"ev":"focus","focused":true})"},
      {R"({"ev":"key","action":"press","key":"a"})",
       R"({"ev":"key","action":"press","key":"a","mods":0,"consumed_mods":0,"unshifted":0})"},
      // key names outside the list are read; the session ignores them
      {R"({"ev":"key","action":"release","key":"no_such_key","text":null})",
       R"({"ev":"key","action":"release","key":"no_such_key","mods":0,"consumed_mods":0,"unshifted":0})"},
      {R"({"ev":"wheel","x":1,"y":2,"cell_width":8,"cell_height":16})",
       R"({"ev":"wheel","rows":0,"columns":0,"mods":0,"x":1.0,"y":2.0,"cell_width":8,"cell_height":16})"},
      {R"({"ev":"mouse","action":"press","button":null,"x":0,"y":-0.5,"cell_width":1,"cell_height":1})",
       R"({"ev":"mouse","action":"press","mods":0,"x":0.0,"y":-0.5,"cell_width":1,"cell_height":1,"buttons_held":false})"},
      // status writes blocking always, status_changed only when true
      {R"({"ev":"status","session":"s","status":"idle"})",
       R"({"ev":"status","session":"s","status":"idle","blocking":false})"},
      {R"({"ev":"status_changed","resource":"status:","seq":1,"session":"s","status":"idle","blocking":false})",
       R"({"ev":"status_changed","resource":"status:","seq":1,"session":"s","status":"idle"})"},
      {R"({"ev":"git_changed","resource":"git:/w","seq":1,"conflicts":[],"ahead_behind":null})",
       R"({"ev":"git_changed","resource":"git:/w","seq":1,"updated_statuses":[],"removed_paths":[]})"},
      {R"({"ev":"fs_changed","resource":"fs:/w","seq":2})",
       R"({"ev":"fs_changed","resource":"fs:/w","seq":2,"paths":[],"full_rescan":false,"git_meta":false})"},
      {R"({"ev":"roster","session":"s","action":"created","info":null})",
       R"({"ev":"roster","session":"s","action":"created"})"},
      {R"({"ev":"session_exited","session":"s","status":0})", R"({"ev":"session_exited","session":"s","status":0})"},
      {R"({"ev":"writer_changed","session":"s"})", R"({"ev":"writer_changed","session":"s"})"},
      {R"({"ev":"paste","text":"","more":false})", R"({"ev":"paste","text":""})"},
      {R"({"ev":"answers"})", R"({"ev":"answers","xtversion":""})"},
      {R"({"ev":"bogus","focused":"x","ev2":[1]})", R"({"ev":"unknown"})"},
      {R"({"ev":"unknown"})", R"({"ev":"unknown"})"},
      {R"({"ev":"Focus","focused":true})", R"({"ev":"unknown"})"},
  };
  for (const auto& c : cases) {
    auto event = decode_event_json(c.in);
    ASSERT_TRUE(event) << c.in << ": " << event.error().to_string();
    // The comparison is with the written text and not the input, so a default that moves from
    // written to omitted breaks a row even if both forms still decode alike.
    EXPECT_EQ(event_to_json(*event), c.out) << c.in;
  }
}

// The message is compared in full, because it names the field or the expected type. Repeated
// members are an error instead of the last one winning, and an event with one bad member gives no
// partial result.
TEST(EventJson, RefusesWholeEventsWithTheReadersText) {
  // The range cases sit just past the limit: 256 for a u8, 65536 for a u16, 2147483648 for an i32
  // and -1 for a u64. Null is refused for blocking although leaving blocking out is fine. A key
  // event with a bad action is told about "motion" too, since the list of actions is shared with
  // the mouse. In the last case the stray x is the 29th character, so the reported offset counts
  // from one.
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {R"({"ev":"focus"})", "missing field `focused`"},
      {R"({"focused":true})", "missing field `ev`"},
      {R"({"ev":"focus","ev":"focus","focused":true})", "duplicate field `ev`"},
      {R"({"ev":"focus","focused":true,"focused":false})", "duplicate field `focused`"},
      {R"({"ev":7})", "invalid type: integer `7`, expected variant identifier"},
      {R"("focus")", "invalid type: string \"focus\", expected internally tagged enum Event"},
      {"null", "invalid type: null, expected internally tagged enum Event"},
      {R"({"ev":"key","action":"hold","key":"a"})",
       "unknown variant `hold`, expected one of `press`, `release`, `repeat`, `motion`"},
      {R"({"ev":"mouse","action":"press","button":256,"x":0,"y":0,"cell_width":1,"cell_height":1})",
       "invalid value: integer `256`, expected u8"},
      {R"({"ev":"mouse","action":"press","x":null,"y":0,"cell_width":1,"cell_height":1})",
       "invalid type: null, expected f32"},
      {R"({"ev":"wheel","rows":2147483648,"x":0,"y":0,"cell_width":1,"cell_height":1})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"ev":"key","action":"press","key":"a","mods":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"ev":"status","session":"s","status":"idle","blocking":null})", "invalid type: null, expected a boolean"},
      {R"({"ev":"git_changed","resource":"r","seq":1,"ahead_behind":[1]})",
       "invalid length 1, expected an array of length 2"},
      {R"({"ev":"stalled","session":"s","working_seconds":1})", "missing field `transcript_lines_grown`"},
      {R"({"ev":"fs_changed","resource":"r","seq":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"ev":"ready","session":"s"}x)", "trailing characters at offset 29"},
  };
  for (const auto& c : cases) {
    auto event = decode_event_json(c.in);
    ASSERT_FALSE(event) << c.in;
    EXPECT_EQ(event.error().to_string(), c.error) << c.in;
  }
}

TEST(EventValues, FloatsAreWrittenInTheirShortestFormOrAsNull) {
  event::Mouse mouse;
  mouse.action = InputAction::motion;
  mouse.x = 0.1f;
  // JSON has no NaN, so the writer puts null in its place. That is one-way: the reader refuses
  // null for a float, as the mouse case among the refusals shows.
  mouse.y = std::numeric_limits<float>::quiet_NaN();
  mouse.cell_width = 8;
  mouse.cell_height = 16;
  // The 0.1f must come out as 0.1; widened to double first and printed in full it would read
  // 0.10000000149011612. The button was never set, so it is left out.
  EXPECT_EQ(
      event_to_json(mouse),
      R"({"ev":"mouse","action":"motion","mods":0,"x":0.1,"y":null,"cell_width":8,"cell_height":16,"buttons_held":false})");
  auto back = decode_event_json(R"({"ev":"wheel","x":0.1,"y":1e40,"cell_width":8,"cell_height":16})");
  ASSERT_TRUE(back);
  // The pointer refers into back, so back has to outlive its use.
  const auto* wheel = back->get_if<event::Wheel>();
  // The text 0.1 must give the float nearest to it, the same value the literal 0.1f has, for the
  // shortest form to survive a round trip.
  EXPECT_EQ(wheel->x, 0.1f);
  // 1e40 is beyond the largest float, about 3.4e38. It is read as infinity and not refused, unlike
  // integers that are out of range.
  EXPECT_EQ(wheel->y, std::numeric_limits<float>::infinity());
  EXPECT_EQ(event_to_json(event::Unknown{}), R"({"ev":"unknown"})");
}

}  // namespace
}  // namespace plaxon::protocol
