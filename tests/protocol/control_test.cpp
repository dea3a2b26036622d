/*
 * Pins the JSON form of control messages in both directions: text goes through decode_control_json
 * into a Control and back through control_to_json, and the result is compared byte for byte.
 * Refusals are compared by their full error text, so a change of wording fails here as a change of
 * behaviour does. Further tests hold the listing reader against the general one, check messages
 * built in code, and cover the lighter peek at op and seq that still works where the full decode
 * fails. The last ones fix the op numbers, the capability grants and the error words. No test
 * changes anything another one reads, so their order is free.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "protocol/control.hpp"

namespace plaxon::protocol {
namespace {

// One message of every op, in op-table order, in the exact form the writer
// gives: tag first, keys in their fixed order, absent optional keys left out.
const char* const kEveryOp[] = {
    R"({"op":"hello","proto":1,"min_proto":1,"role":"attach","caps":["events","snapshot"],"client":"plaxon/1.0"})",
    R"({"op":"hello_ok","proto":1,"caps":["events"],"host_id":"h1","host":"plaxond/1.0 linux-x86_64","client_id":"c_1","version":"1.0","home":"/home/u"})",
    R"({"op":"hello_err","code":"incompatible","supported":[1]})",
    R"({"op":"create","name":"w","cwd":"/tmp","argv":["bash","-l"],"command":"ls","env":[["A","1"],["A","2"]],"rows":30,"cols":100,"workstream":{"agent_id":"claude","project":""},"place":{"project":"p1"},"seq":3})",
    R"({"op":"list","seq":4,"fresh_foreground":true,"tombstones":false,"prefixes":["ab","tab"]})",
    R"({"op":"kill","id":"s1","seq":5})",
    R"({"op":"send","id":"s1","data":[104,105],"sole_name":"w","seq":6})",
    R"({"op":"attach","target":"s1","create_if_missing":{"name":null,"cwd":null,"argv":[],"env":[],"rows":24,"cols":80},"rows":40,"cols":120,"rendering":false,"mode":"observe","answers":{"xtversion":"xterm 1","foreground":"#ffffff","palette":["#000000"],"dark":true},"resume":{"epoch":1,"offset":2,"markers":3},"tty":true,"seq":7})",
    R"({"op":"detach"})",
    R"({"op":"request_snapshot","seq":9})",
    R"({"op":"claim_writer","seq":10})",
    R"({"op":"subscribe","events":["status","roster"],"seq":11})",
    R"({"op":"subscribe_resource","resource":"fs:/w","since":5,"seq":12})",
    R"({"op":"unsubscribe_resource","resource":"fs:/w","seq":13})",
    R"({"op":"fs_list","root":"/w","paths":["","src"],"after":"a.txt","seq":14})",
    R"({"op":"fs_read","path":"/w/a","offset":0,"length":10,"seq":15})",
    R"({"op":"upload_open","dest":"a.bin","size":3,"sha256":"abc","mode":420,"root":"/w","session":"s1","seq":16})",
    R"({"op":"fs_search","root":"/w","query":"TODO","limit":100,"seq":17})",
    R"({"op":"handoff","binary":"/usr/bin/plaxond","seq":18})",
    R"({"op":"cancel","request":17,"seq":19})",
    R"({"op":"git_diff","root":"/w","path":"a.c","staged":true,"context":3,"seq":20})",
    R"({"op":"git_log","root":"/w","limit":50,"range":"main..HEAD","seq":21})",
    R"({"op":"git_show","root":"/w","commit":"abc123","path":"a.c","seq":22})",
    R"({"op":"git_branches","root":"/w","seq":23})",
    R"({"op":"git_compare","root":"/w","base":"main","path":"a.c","seq":24})",
    R"({"op":"fs_match","root":"/w","query":"ctl","limit":20,"seq":25})",
    R"({"op":"upload_commit","upload_id":"u1","if_unmodified_since":1700000000,"seq":26})",
    R"({"op":"upload_abort","upload_id":"u1","seq":27})",
    R"({"op":"wait","target":"s1","until":["idle","done"],"timeout_ms":5000,"seq":28})",
    R"({"op":"set_status","id":"s1","status":"failed","title":"t","transcript_path":"/t.jsonl","conversation_id":"c","tool":"Bash","prompt_title":"p","seq":29})",
    R"({"op":"install_agents","agents":["claude"],"hooks":"install","skills":"remove","reporter":{"kind":"device"},"commands":{"claude":"/bin/claude"},"seq":30})",
    R"({"op":"probe_agents","agents":["codex"],"commands":{"codex":"codex"},"seq":31})",
    R"({"op":"view","seq":32})",
    R"({"op":"project_add","path":"/w","label":"W","seq":33})",
    R"({"op":"project_remove","project":"project:1","only":["s1"],"seq":34})",
    R"({"op":"pane_close","pane":"pane:1","seq":35})",
    R"({"op":"view_import","projects":[{"path":"/w","label":"W","pinned":true,"groups":[{"label":"g","sessions":["s1"]}]}],"loose":[{"sessions":["s2"]}],"seq":36})",
    R"({"op":"project_set","project":"project:1","label":"L","pinned":false,"seq":37})",
    R"({"op":"group_new","project":"project:1","label":"g","spec":{"name":null,"cwd":null,"argv":[],"env":[],"rows":24,"cols":80},"seq":38})",
    R"({"op":"pane_split","pane":"pane:1","direction":"down","before":true,"ratio":0.25,"spec":{"name":"n","cwd":null,"argv":[],"env":[],"rows":24,"cols":80},"seq":39})",
    R"({"op":"pane_move","pane":"pane:1","to":"beside","anchor":"pane:2","direction":"right","before":true,"seq":40})",
    R"({"op":"pane_focus","pane":"pane:1","seq":41})",
    R"({"op":"pane_zoom","pane":"pane:1","on":true,"seq":42})",
    R"({"op":"group_arrange","group":"group:1","root":{"split":{"direction":"right","ratio":0.5,"before":{"pane":{"id":"p1","kind":"terminal","session":"s1"}},"after":{"pane":{"id":"p2","kind":"terminal","session":"s2"}}}},"focused":"p1","zoomed":"p2","seq":43})",
    R"({"op":"tty","seq":44})",
    R"({"op":"tty_drained","mark":3,"seq":45})",
    R"({"op":"ok","re":44})",
    R"({"op":"created","id":"s1","pane":"pane:1","re":45})",
    R"({"op":"view_state","view":{"revision":7,"projects":[{"id":"project:1","path":"/w","label":"W","groups":[]}],"loose":[]},"re":46})",
    R"({"op":"project_added","project":"project:1","revision":8,"re":47})",
    R"({"op":"imported","projects":["project:1"],"revision":9,"re":48})",
    R"({"op":"group_created","id":"s1","group":"group:1","pane":"pane:1","revision":10,"re":49})",
    R"({"op":"revised","revision":11,"re":50})",
    R"({"op":"sessions","sessions":[{"id":"s1","name":"w","cwd":"/w","command":"zsh","pid":42,"rows":24,"cols":80,"clients":1,"created_unix":1700000000,"alive":true,"status":"idle","agent_id":null,"project":null,"title":null,"attached_clients":1,"writer_client_id":"c_1"}],"tombstones":[{"id":"s0","name":"old","cwd":"/w","command":"zsh","reason":"killed","exit_status":null,"created_unix":1,"ended_unix":2,"agent_id":null,"title":null,"status":"","child_executable_replaced":false}],"re":51})",
    R"({"op":"attached","id":"s1","name":"w","session_id":"s1","writer":true,"rows":30,"cols":100,"re":52})",
    R"({"op":"subscribed","resource":"fs:/w","seq":12,"gap":true,"re":53})",
    R"({"op":"fs_listed","seq":1,"listings":[{"path":"","entries":[{"name":"a","kind":"file","size":1,"mtime":2,"ignored":false}],"next_after":"a"}],"re":54})",
    R"({"op":"fs_file","size":10,"offset":0,"length":10,"truncated":false,"mtime":1700000000,"re":55})",
    R"({"op":"fs_searched","matches":3,"limit_hit":true,"canceled":false,"re":56})",
    R"({"op":"git_diff_result","diff":"@@ -1 +1 @@\n","truncated":false,"re":57})",
    R"({"op":"git_log_result","commits":[{"sha":"abc","short_sha":"a","subject":"s","author":"A","author_email":"a@x","relative_date":"2 days ago","timestamp":-5,"unpushed":true}],"truncated":true,"re":58})",
    R"({"op":"git_show_result","commit":{"sha":"abc","short_sha":"a","subject":"s","author":"A","author_email":"a@x","relative_date":"now","timestamp":1,"tags":["v1"],"unpushed":false},"files":[{"path":"a","status":"modified","additions":0,"deletions":0,"binary":false}],"diff":"","truncated":false,"files_truncated":true,"re":59})",
    R"({"op":"git_branches_result","branches":[{"name":"main","remote":false},{"name":"origin/main","remote":true}],"current":"main","default_branch":"main","truncated":false,"re":60})",
    R"({"op":"git_compare_result","files":[],"commits":[],"behind":2,"diff":"","truncated":false,"files_truncated":false,"commits_truncated":false,"problem":"no_common_history","re":61})",
    R"({"op":"fs_matched","paths":["src/a.c"],"coverage":0.1,"re":62})",
    R"({"op":"upload_opened","upload_id":"u1","offset":0,"re":63})",
    R"({"op":"upload_ack","upload_id":"u1","offset":65536})",
    R"({"op":"upload_committed","path":"/w/a.bin","mtime":5,"re":65})",
    R"({"op":"agents_probed","agents":[{"id":"claude","command":"claude","present":true},{"id":"codex","present":false}],"re":66})",
    R"({"op":"agents_installed","results":[{"id":"claude","name":"Claude Code","kind":"hooks","path":"/h/settings.json","status":"skipped"}],"present":["claude"],"re":67})",
    R"({"op":"exited","id":"s1","status":-1})",
    R"({"op":"wait_result","session":"s1","status":"idle","timed_out":false,"exit_status":0,"re":69})",
    R"({"op":"resize_claim","session":"s1","writer":"c_2"})",
    R"({"op":"tty_closed","detached":true})",
    R"({"op":"tty_keys","paste":true})",
    R"({"op":"tty_drain","mark":3})",
    R"({"op":"error","re":71,"code":"busy","message":"x","retryable":true})",
};
// An op added to the table without a sample text here, or the other way round, does not compile.
// This checks the count alone; the order is checked when the round trip below runs.
static_assert(std::size(kEveryOp) == kControlOps);

// Takes each sample once around: text to message, message to op word, word back to its number,
// message to text. A sample must be exactly what the writer gives, so a new field that is always
// written has to be added to its text as well.
TEST(ControlJson, EveryOpReadsAsItsVariantAndWritesBackTheSameBytes) {
  for (std::size_t i = 0; i < kControlOps; ++i) {
    auto message = decode_control_json(kEveryOp[i]);
    ASSERT_TRUE(message) << kEveryOp[i] << ": " << message.error().to_string();
    // The row number doubles as the variant index, so the alternatives of the message variant must
    // stand in the same order as the rows: the text of row 1, hello_ok, has to read as alternative
    // 1. Inserting an op in just one of the two shifts every later index.
    EXPECT_EQ(message->msg.index(), i) << kEveryOp[i];
    EXPECT_EQ(match_control_op(op_word(*message)), i);
    EXPECT_EQ(control_to_json(*message), kEveryOp[i]);
  }
}

TEST(ControlJson, ReadingFillsDefaultsAndWritingLeavesOutWhatTheRulesSay) {
  // `in` is a text the reader accepts though it is not in the written form, and `out` is what the
  // writer makes of the message read. Absent keys fall into two kinds. Some come back with a
  // default: a bare create gains "rows":24 and "cols":80, and an attach gains a null
  // create_if_missing and its mode. Others stay out, such as a null seq, a `rendering` of true or
  // a `before` of false, because that is what their absence already means.
  struct Case {
    // Members the message has no use for are dropped, even when repeated, as `extra` is in the
    // kill case. The same goes for a known key without meaning in its setting: pane_move to
    // new_group loses its anchor. An op outside the table is accepted whatever its members hold,
    // so "seq":"no" passes under teleport where a known request would be refused, and all that is
    // written back is the word unknown.
    const char* in;
    // Numbers keep the type of their field: a coverage read as 1 is written as 1.0, since the
    // field is floating point.
    const char* out;
  } cases[] = {
      {R"({"seq":7,"op":"list"})", R"({"op":"list","seq":7})"},
      {R"({"op":"list","seq":null})", R"({"op":"list"})"},
      {R"({"op":"kill","id":"s","extra":{"deep":[1,null]},"extra":2})", R"({"op":"kill","id":"s"})"},
      // hello has no request number: a given one is ignored, never written
      {R"({"op":"hello","proto":1,"min_proto":1,"role":"control","client":"c","seq":5})",
       R"({"op":"hello","proto":1,"min_proto":1,"role":"control","caps":[],"client":"c"})"},
      {R"({"op":"attach","target":"s","rows":24,"cols":80})",
       R"({"op":"attach","target":"s","create_if_missing":null,"rows":24,"cols":80,"mode":"interact"})"},
      {R"({"op":"attach","target":"s","rows":24,"cols":80,"rendering":true,"answers":null,"resume":null})",
       R"({"op":"attach","target":"s","create_if_missing":null,"rows":24,"cols":80,"mode":"interact"})"},
      {R"({"op":"create"})", R"({"op":"create","name":null,"cwd":null,"argv":[],"env":[],"rows":24,"cols":80})"},
      {R"({"op":"install_agents","reporter":{"kind":"this_mac"}})",
       R"({"op":"install_agents","hooks":"leave","skills":"leave","reporter":{"kind":"this_mac"}})"},
      {R"({"op":"probe_agents","agents":null,"commands":{}})", R"({"op":"probe_agents"})"},
      {R"({"op":"view_import"})", R"({"op":"view_import","projects":[],"loose":[]})"},
      {R"({"op":"pane_split","pane":"p","direction":"right","before":false,"ratio":null,"spec":{}})",
       R"({"op":"pane_split","pane":"p","direction":"right","spec":{"name":null,"cwd":null,"argv":[],"env":[],"rows":24,"cols":80}})"},
      {R"({"op":"pane_move","pane":"p","to":"new_group","anchor":"x"})",
       R"({"op":"pane_move","pane":"p","to":"new_group"})"},
      {R"({"op":"git_diff","root":"/w","path":"a"})", R"({"op":"git_diff","root":"/w","path":"a","staged":false})"},
      {R"({"op":"hello_ok","proto":1,"host_id":"h","host":"x","client_id":"c_1"})",
       R"({"op":"hello_ok","proto":1,"caps":[],"host_id":"h","host":"x","client_id":"c_1","home":""})"},
      {R"({"op":"created","id":"s","pane":null,"re":null})", R"({"op":"created","id":"s"})"},
      {R"({"op":"sessions","sessions":[]})", R"({"op":"sessions","sessions":[]})"},
      {R"({"op":"attached","id":"s","name":"n"})",
       R"({"op":"attached","id":"s","name":"n","session_id":"","writer":false,"rows":24,"cols":80})"},
      {R"({"op":"git_compare_result","files":[],"diff":"d"})",
       R"({"op":"git_compare_result","files":[],"commits":[],"behind":0,"diff":"d","truncated":false,"files_truncated":false,"commits_truncated":false})"},
      {R"({"op":"agents_installed","results":[],"present":[]})", R"({"op":"agents_installed","results":[]})"},
      {R"({"op":"fs_matched","paths":[],"coverage":1})", R"({"op":"fs_matched","paths":[],"coverage":1.0})"},
      {R"({"op":"error","message":"x"})", R"({"op":"error","code":"internal","message":"x","retryable":false})"},
      // notices never carry a request number
      {R"({"op":"exited","id":"s","status":0,"re":3})", R"({"op":"exited","id":"s","status":0})"},
      // ops outside the table, whatever they hold
      {R"({"op":"teleport","to":[1,{"x":null}],"seq":"no"})", R"({"op":"unknown"})"},
      {R"({"op":"LIST","seq":1})", R"({"op":"unknown"})"},
      {R"({"op":"unknown"})", R"({"op":"unknown"})"},
      {"{\"op\":\"list\"} \n\t", R"({"op":"list"})"},
      // the op after other members, its key escaped, an "op" further in
      {R"({"id":"s","x":{"op":"list"},"o\u0070":"kill"})", R"({"op":"kill","id":"s"})"},
      // a member that is not read is skipped whatever number it holds
      {R"({"op":"kill","id":"s","x":1e309,"y":[-1e400]})", R"({"op":"kill","id":"s"})"},
  };
  for (const auto& c : cases) {
    auto message = decode_control_json(c.in);
    ASSERT_TRUE(message) << c.in << ": " << message.error().to_string();
    // Comparing the written text rather than the record keeps the table readable, but a wrongly
    // read value shows only if the writer puts it out.
    EXPECT_EQ(control_to_json(*message), c.out) << c.in;
  }
}

// Each text must fail as a whole, with no partly filled message. Where several things are wrong,
// the expected text also fixes which one is reported: an attach without rows and cols names
// `rows`, and a second op is called a duplicate before its value 7 is looked at.
TEST(ControlJson, RefusesWholeMessagesWithTheReadersText) {
  using namespace std::string_literals;
  struct Case {
    // A std::string, not a C string as in the other tables, because some cases hold NUL bytes. The
    // `s` suffix keeps the full length; a plain literal would be cut at the first NUL and the case
    // would read as a correct message.
    std::string in;
    // Range cases sit one step past the type: 65536 for u16, 256 for u8, 2147483648 for i32.
    // Offsets in the trailing characters errors count from one. The object {"op":"kill","id":"s"}
    // is 22 bytes long, so a NUL right behind it is at 23, and one behind a further space at 24.
    const char* error;
  } cases[] = {
      {R"({"op":"hello","proto":1,"role":"control","client":"c"})", "missing field `min_proto`"},
      {R"({"op":"attach","target":"s","cols":80})", "missing field `rows`"},
      {R"({"op":"attach","target":"s"})", "missing field `rows`"},
      {R"({"op":"attach","target":"s","rows":65536,"cols":80})", "invalid value: integer `65536`, expected u16"},
      {R"({"op":"attach","target":"s","rows":24,"cols":80,"mode":"watch"})",
       "unknown variant `watch`, expected `interact` or `observe`"},
      {R"({"op":"attach","target":"s","rows":24,"cols":80,"rendering":null})",
       "invalid type: null, expected a boolean"},
      {R"({"op":"send","id":"s","data":[104,256]})", "invalid value: integer `256`, expected u8"},
      {R"({"op":"send","id":"s","data":[-1]})", "invalid value: integer `-1`, expected u8"},
      {R"({"op":"kill","id":"a","id":"b"})", "duplicate field `id`"},
      {R"({"op":"kill","op":"kill","id":"a"})", "duplicate field `op`"},
      {R"({"op":"kill","id":"a","op":"list"})", "duplicate field `op`"},
      {R"({"op":"list","id":"a","op":7})", "duplicate field `op`"},
      {R"({"id":"a"})", "missing field `op`"},
      {R"({"op":7})", "invalid type: integer `7`, expected variant identifier"},
      {R"(["list"])", "invalid type: sequence, expected internally tagged enum Control"},
      {R"({"op":"list","seq":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"op":"cancel","request":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"op":"error","code":"Busy","message":"x"})",
       "unknown variant `Busy`, expected one of `incompatible`, `proto_error`, `no_such_session`, "
       "`not_writer`, `already_exited`, `create_failed`, `denied`, `busy`, `not_found`, "
       "`conflict`, `vt_stream_unavailable`, `internal`"},
      {R"({"op":"install_agents"})", "missing field `reporter`"},
      {R"({"op":"install_agents","reporter":{"kind":"this"}})",
       "unknown variant `this`, expected `this_mac` or `device`"},
      {R"({"op":"install_agents","reporter":{"kind":"device"},"hooks":"Install"})",
       "unknown variant `Install`, expected one of `install`, `remove`, `leave`"},
      {R"({"op":"pane_move","pane":"p","to":"beside","anchor":"q"})", "missing field `direction`"},
      {R"({"op":"pane_split","pane":"p","direction":"left","spec":{}})",
       "unknown variant `left`, expected `right` or `down`"},
      {R"({"op":"fs_matched","paths":[],"coverage":null})", "invalid type: null, expected f32"},
      {R"({"op":"wait_result","session":"s","status":"idle","exit_status":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"op":"kill","id":"s"} x)", "trailing characters at offset 24"},
      // nothing after the value but white space, a NUL byte no more than text
      {"{\"op\":\"kill\",\"id\":\"s\"}\0garbage"s, "trailing characters at offset 23"},
      {"{\"op\":\"kill\",\"id\":\"s\"}\0{\"op\":\"kill\",\"id\":\"x\"}"s, "trailing characters at offset 23"},
      {"{\"op\":\"kill\",\"id\":\"s\"} \0\xff\xfe"s, "trailing characters at offset 24"},
      {"{\"op\":\"kill\",\"id\":\"s\"}\0"s, "trailing characters at offset 23"},
      // a number past a double's range is a number, of the wrong type here
      {R"({"op":"list","seq":1e400})", "invalid type: floating point `inf`, expected u64"},
  };
  for (const auto& c : cases) {
    auto message = decode_control_json(c.in);
    // ASSERT rather than EXPECT, as the next line may ask for the error only when there is one.
    ASSERT_FALSE(message) << c.in;
    EXPECT_EQ(message.error().to_string(), c.error) << c.in;
  }
}

// A listing is read straight into its records where it can be: what it
// reads is what the tree of values gives (a reader with a bound on what it
// builds takes that way), and what it refuses is refused in the tree's
// words. Without its tombstones it is the same listing less them, and
// refused where the tombstones are not JSON.
TEST(ControlJson, AListingReadsAsTheTreeReadsIt) {
  const std::string session =
      R"({"id":"s1","name":"build","cwd":"/w","command":"make","pid":7,"rows":24,"cols":80,"clients":1,)"
      R"("created_unix":5,"alive":true,"status":"idle","agent_id":null,"project":null,"title":"t \"q\" \u00e9",)"
      R"("attached_clients":1,"writer_client_id":null,"foreground_argv":["make","-j8"]})";
  const std::string tomb =
      R"({"id":"s0","name":"n","cwd":"/","command":"sh","reason":"exited","exit_status":0,"created_unix":1,)"
      R"("ended_unix":2,"agent_id":null,"title":null,"status":"done","child_executable_replaced":false})";
  // The texts vary what could send the two readers apart: empty lists, tombstones ahead of the op,
  // an extra nested member, a second op after the sessions, a session with fields missing, a
  // negative `re`, a tombstone that is not JSON, and text behind the object. No outcome is written
  // down here. The test asks only for agreement, so a reading that is wrong in both ways would
  // pass.
  const std::string cases[] = {
      R"({"op":"sessions","sessions":[)" + session + "," + session + R"(],"tombstones":[)" + tomb + R"(],"re":3})",
      R"({"op":"sessions","sessions":[],"tombstones":[]})",
      R"({"tombstones":[],"op":"sessions","sessions":[)" + session + "]}",
      R"({"op":"sessions","re":1,"sessions":[)" + session + "],\"extra\":{\"deep\":[1,2,{}]}}",
      R"({"op":"sessions","sessions":[)" + session + R"(],"op":"sessions"})",
      R"({"op":"sessions","sessions":[{"id":"s1"}]})",
      R"({"op":"sessions","sessions":[)" + session + R"(],"re":-1})",
      R"({"op":"sessions","sessions":[)" + session + R"(],"tombstones":[{"broken":tru}]})",
      R"({"op":"sessions","sessions":[)" + session + "]} x",
  };
  // The bound is far above anything these texts build, so it refuses nothing by itself; its one
  // effect is to send the decode through the tree of values.
  const DecodeLimits bounded{std::numeric_limits<std::size_t>::max() - 1};
  // The two results must first agree on success or failure, since only then is there a value on
  // both sides or an error on both sides to compare. A failed ASSERT leaves just this lambda, so
  // the loop still goes on to the remaining comparisons and texts.
  auto same = [](const Result<Control>& got, const Result<Control>& want, const std::string& text) {
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (want)
      EXPECT_EQ(*got, *want) << text;
    else
      EXPECT_EQ(got.error().to_string(), want.error().to_string()) << text;
  };
  for (const std::string& text : cases) {
    auto tree = decode_control_json(text, bounded);
    // This comparison needs the tombstones, so it has to come before the tree's copy is stripped
    // of them below.
    same(decode_control_json(text), tree, text);
    auto lean = decode_control_json_without_tombstones(text);
    // Turns the tree's result into what the lean reader should give. A refused text leaves
    // `listing` null and the error as it is, so for the broken tombstone the lean reader must fail
    // with the tree's own words even though it would have thrown that list away.
    if (auto* listing = tree ? tree->get_if<control::Sessions>() : nullptr) listing->tombstones.clear();
    same(lean, tree, text);
  }
}

// The depth is counted in members that are merely skipped too: `x` is no known op and nothing
// reads `a`, yet the deeper text is refused.
TEST(ControlJson, NestingBeyondTheLimitIsRefusedEvenUnderAnUnknownOp) {
  // Gives an object holding `arrays` arrays one inside the other, so the depth is one more than
  // the argument. nested(2) is {"op":"x","a":[[]]}, three levels.
  auto nested = [](std::size_t arrays) {
    return R"({"op":"x","a":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  EXPECT_TRUE(decode_control_json(nested(126)));  // 127 levels with the object
  // 128 levels, one past the deepest text that is accepted.
  EXPECT_FALSE(decode_control_json(nested(127)));
}

// Starts from structs filled in code instead of text, which reaches values no JSON number can
// express, such as NaN and infinity.
TEST(ControlValues, BuiltMessagesWriteTheirFixedForms) {
  // Only three fields are set; the null create_if_missing and the interact mode in the text come
  // from the struct's own defaults.
  control::Attach attach;
  attach.target = "s1";
  attach.rows = 50;
  attach.cols = 132;
  EXPECT_EQ(control_to_json(attach),
            R"({"op":"attach","target":"s1","create_if_missing":null,"rows":50,"cols":132,"mode":"interact"})");

  control::PaneSplit split;
  split.pane = "p";
  // JSON has no NaN, so the writer puts null, and the reader takes a null ratio as none given. The
  // message therefore does not survive the round trip: a ratio that was set comes back empty.
  split.ratio = std::numeric_limits<double>::quiet_NaN();
  std::string text = control_to_json(split);
  EXPECT_EQ(
      text,
      R"({"op":"pane_split","pane":"p","direction":"right","ratio":null,"spec":{"name":null,"cwd":null,"argv":[],"env":[],"rows":24,"cols":80}})");
  auto back = decode_control_json(text);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->get_if<control::PaneSplit>()->ratio);

  // A coverage that is not finite is written as null, which the reader refuses.
  control::FsMatched matched;
  matched.coverage = std::numeric_limits<float>::infinity();
  EXPECT_EQ(control_to_json(matched), R"({"op":"fs_matched","paths":[],"coverage":null})");
  // Unlike the ratio above, coverage is a required number, so its null is not taken for an absent
  // value. A sender that lets an infinite coverage through produces a message its receiver
  // refuses.
  EXPECT_FALSE(decode_control_json(control_to_json(matched)));

  EXPECT_EQ(control_to_json(make_error_reply(9, ErrorCode::busy, "x", true)),
            R"({"op":"error","re":9,"code":"busy","message":"x","retryable":true})");
  // Without a request number the `re` key is left out, not written as null.
  EXPECT_EQ(control_to_json(make_error_reply(std::nullopt, ErrorCode::proto_error, "bad", false)),
            R"({"op":"error","code":"proto_error","message":"bad","retryable":false})");
  // A default Control holds the first alternative of the variant, hello, with that struct's
  // defaults.
  EXPECT_EQ(control_to_json(Control{}),
            R"({"op":"hello","proto":1,"min_proto":1,"role":"control","caps":[],"client":""})");
  EXPECT_EQ(control_to_json(control::Unknown{}), R"({"op":"unknown"})");

  // Bytes travel as an array of numbers, not as a string: 104 and 105 are the codes of h and i.
  auto send = decode_control_json(R"({"op":"send","id":"s","data":[104,105]})");
  ASSERT_TRUE(send);
  EXPECT_EQ(send->get_if<control::Send>()->data, (std::vector<std::uint8_t>{'h', 'i'}));
}

// Whether a message is a request and whether it has a number are separate questions. hello is a
// request whose seq is ignored, and a group_arrange sent without one is a request with no number,
// so an empty seq does not tell that a message is a reply.
TEST(ControlValues, RequestNumbersComeOnlyFromRequests) {
  struct Case {
    const char* json;
    bool request;
    // What request_seq gives, which is not always the "seq" in the text: subscribed carries 12
    // there and an unknown op 3, and both must come out empty.
    std::optional<std::uint64_t> seq;
  } cases[] = {
      {R"({"op":"hello","proto":1,"min_proto":1,"role":"control","client":"c","seq":4})", true, std::nullopt},
      {R"({"op":"list","seq":4})", true, 4},
      {R"({"op":"create","seq":8})", true, 8},
      {R"({"op":"pane_move","pane":"p","to":"new_group","seq":5})", true, 5},
      {R"({"op":"group_arrange","group":"g","root":{"pane":{"id":"p","kind":"terminal","session":"s"}},"focused":"p"})",
       true, std::nullopt},
      // the "seq" of these replies is a resource or listing number
      {R"({"op":"subscribed","resource":"r","seq":12,"re":1})", false, std::nullopt},
      {R"({"op":"fs_listed","seq":12,"listings":[]})", false, std::nullopt},
      {R"({"op":"ok","re":3})", false, std::nullopt},
      {R"({"op":"whatever","seq":3})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto message = decode_control_json(c.json);
    ASSERT_TRUE(message) << c.json << ": " << message.error().to_string();
    // Works on the variant index alone. The op named whatever reads as Unknown, whose index lies
    // beyond the table's rows, and it must count as no request.
    EXPECT_EQ(is_request_op(message->msg.index()), c.request) << c.json;
    EXPECT_EQ(request_seq(*message), c.seq) << c.json;
  }
}

TEST(ControlOps, MatchingIsExactAndFollowsTheTable) {
  // The numbers are written out so that a row inserted in the middle is noticed. The round trip
  // over kEveryOp would still pass if the table, the variant and the samples all moved together.
  EXPECT_EQ(match_control_op("hello"), 0u);
  EXPECT_EQ(match_control_op("group_arrange"), 43u);
  // The words that begin with tty share their first letters, and tty_drain is the start of
  // tty_drained, so a match on a prefix would give the wrong row.
  EXPECT_EQ(match_control_op("tty"), 44u);
  EXPECT_EQ(match_control_op("tty_drained"), 45u);
  EXPECT_EQ(match_control_op("ok"), 46u);
  EXPECT_EQ(match_control_op("tty_closed"), 73u);
  EXPECT_EQ(match_control_op("tty_keys"), 74u);
  EXPECT_EQ(match_control_op("tty_drain"), 75u);
  EXPECT_EQ(match_control_op("error"), 76u);
  // No match gives kControlOps, 77, one past the last row, so a caller must compare with it before
  // using the result as an index. Case counts, and even "unknown", the word written for such
  // messages, is not in the table.
  EXPECT_EQ(match_control_op("Error"), kControlOps);
  EXPECT_EQ(match_control_op("unknown"), kControlOps);
  EXPECT_EQ(match_control_op(""), kControlOps);
}

// The peek takes an array of op and optional seq as well as an object, although
// decode_control_json refuses the array form. It does not look the word up either: "x" is returned
// as it stands.
TEST(PeekControlOp, ReadsOpAndSeqFromObjectsAndShortArrays) {
  struct Case {
    const char* json;
    const char* op;
    // The largest 64-bit value is among the cases because it must come through exactly; a reader
    // going by way of a double would round it up to 18446744073709551616.
    std::optional<std::uint64_t> seq;
  } cases[] = {
      {R"({"op":"attach","seq":7})", "attach", 7},
      {R"({"seq":null,"junk":{"a":[1,-2.5]},"op":"x"})", "x", std::nullopt},
      {R"({"op":"list","seq":18446744073709551615})", "list", 18446744073709551615u},
      {R"(["list"])", "list", std::nullopt},
      {R"(["list",9])", "list", 9},
      {R"(["list",null])", "list", std::nullopt},
  };
  for (const auto& c : cases) {
    auto tagged = peek_control_op(c.json);
    ASSERT_TRUE(tagged) << c.json << ": " << tagged.error().to_string();
    EXPECT_EQ(*tagged, (Tagged{c.op, c.seq})) << c.json;
  }
}

// The peek passes over members it does not know, but is strict about its own two: a repeated seq,
// a negative one or one given as a string fails the whole text. The error for a wrong array length
// speaks of 2 elements although a single one is accepted.
TEST(PeekControlOp, RefusesWhatCannotNameAnOp) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {"[]", "invalid length 0, expected struct Tagged with 2 elements"},
      {R"(["list",1,2])", "invalid length 3, expected struct Tagged with 2 elements"},
      {R"([1])", "invalid type: integer `1`, expected a string"},
      {R"({"seq":1})", "missing field `op`"},
      {R"({"op":1})", "invalid type: integer `1`, expected a string"},
      {R"({"op":"a","op":"a"})", "duplicate field `op`"},
      {R"({"op":"a","seq":1,"seq":1})", "duplicate field `seq`"},
      {R"({"op":"a","seq":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"op":"a","seq":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"op":"a","seq":"7"})", "invalid type: string \"7\", expected u64"},
      {R"("list")", "invalid type: string \"list\", expected struct Tagged"},
      {"7", "invalid type: integer `7`, expected struct Tagged"},
      {"{", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    auto tagged = peek_control_op(c.json);
    ASSERT_FALSE(tagged) << c.json;
    EXPECT_EQ(tagged.error().to_string(), c.error) << c.json;
  }
}

// After a failed decode the op and request number can still be had from the same text, which is
// what a reply to that request needs. The peek succeeds because it does not care about the fields
// that belong to attach.
TEST(PeekControlOp, NamesTheOpOfAKnownMessageThatFailsToRead) {
  const char* json = R"({"op":"attach","seq":7,"rows":24})";
  auto message = decode_control_json(json);
  ASSERT_FALSE(message);
  // `cols` is absent too, but `target` comes first in the order of fields and is the one named.
  EXPECT_EQ(message.error().to_string(), "missing field `target`");
  auto tagged = peek_control_op(json);
  ASSERT_TRUE(tagged);
  EXPECT_EQ(*tagged, (Tagged{"attach", 7}));
}

// Shows the rules by their results. A granted word keeps the place it was asked in; repeats,
// unknown words and other spellings such as "Events" fall out.
TEST(Capabilities, GrantRulesApplyInOrder) {
  using Words = std::vector<std::string>;
  // vt_stream needs both snapshot and events; without either it goes, and vt_resume with it.
  // grid_diff and local_tty need snapshot, and tty_keys needs local_tty. Of the rival ways to
  // draw, a granted vt_stream displaces grid_diff, and grid_diff displaces local_tty. The last
  // full case runs the chain: snapshot allows grid_diff, that removes local_tty, and tty_keys
  // falls with it, leaving two words of four.
  struct Case {
    // A word may come before the one it depends on: the case with vt_answers and vt_resume ahead
    // of vt_stream is granted whole, so needs are checked against the entire list.
    Words asked;
    Words granted;
  } cases[] = {
      {{"grid_diff", "snapshot", "grid_diff", "bogus"}, {"grid_diff", "snapshot"}},
      {{"vt_stream", "snapshot", "events", "grid_diff", "vt_input"}, {"vt_stream", "snapshot", "events", "vt_input"}},
      {{"vt_input", "vt_answers"}, {}},
      {{"grid_diff"}, {}},
      {{"vt_stream", "snapshot", "vt_input", "vt_resume"}, {"snapshot"}},
      {{"vt_stream", "events", "vt_resume"}, {"events"}},
      {{"events", "vt_answers", "vt_resume", "snapshot", "vt_stream"},
       {"events", "vt_answers", "vt_resume", "snapshot", "vt_stream"}},
      {{"vt_answers", "events", "Events", "events"}, {"vt_answers", "events"}},
      {{"local_tty", "snapshot"}, {"local_tty", "snapshot"}},
      {{"local_tty"}, {}},
      {{"snapshot", "grid_diff", "local_tty"}, {"snapshot", "grid_diff"}},
      {{"snapshot", "local_tty", "tty_keys"}, {"snapshot", "local_tty", "tty_keys"}},
      {{"snapshot", "tty_keys"}, {"snapshot"}},
      {{"snapshot", "grid_diff", "local_tty", "tty_keys"}, {"snapshot", "grid_diff"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(grant_capabilities(std::span<const std::string>(c.asked)), c.granted);

  // Every known word asked for, in table order: grid_diff and local_tty
  // (and with it tty_keys) give way to vt_stream.
  Words all(json_words(Capability{}).begin(), json_words(Capability{}).end());
  // Pins the size of the word table, so a new capability stops here until its effect on the full
  // request is decided. ASSERT, because the expectation below is derived from this list.
  ASSERT_EQ(all.size(), 23u);
  // Built by taking words out of the full list, which keeps table order; 20 of the 23 remain.
  Words expected = all;
  std::erase(expected, "grid_diff");
  std::erase(expected, "local_tty");
  std::erase(expected, "tty_keys");
  EXPECT_EQ(grant_capabilities(std::span<const std::string>(all)), expected);
}

// The words are checked twice, as a table and through the enumerators, because the two could
// disagree.
TEST(ErrorCodes, AreTwelveWordsInWireOrder) {
  const std::vector<std::string_view> words = {
      "incompatible", "proto_error", "no_such_session", "not_writer", "already_exited",        "create_failed",
      "denied",       "busy",        "not_found",       "conflict",   "vt_stream_unavailable", "internal"};
  auto table = json_words(ErrorCode{});
  EXPECT_EQ(std::vector<std::string_view>(table.begin(), table.end()), words);
  // Needs the enumerators to run from 0 without gaps in the order of the words: value 7 must give
  // busy. A code added anywhere but at the end shifts those behind it.
  for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ(error_code_word(static_cast<ErrorCode>(i)), words[i]);
}

}  // namespace
}  // namespace plaxon::protocol
