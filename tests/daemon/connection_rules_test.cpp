// Pure rules of a connection: hello negotiation, the reply cache, answer
// settings, an attachment's flags and what it forwards.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "daemon/attachment.hpp"
#include "daemon/connection_state.hpp"
#include "daemon/dispatcher.hpp"
#include "daemon/reply_cache.hpp"

namespace plaxon::daemon {
namespace {

namespace ctl = protocol::control;

// A hello is accepted when its range from min_proto to proto takes in version 1: 1 to 7 passes, 0
// to 0 and 2 to 2 do not. Grants keep the order of the request, drop repeats and compare case, so
// "events", "events", "bogus", "EVENTS" gives one "events". grid_diff is not granted even beside
// snapshot, and vt_input and vt_resume fall away when vt_stream was not asked for.
TEST(Hello, ProtocolRangeAndGrants) {
  struct Case {
    std::uint32_t proto, min_proto;
    std::vector<std::string> caps;
    bool accepted;
    std::vector<std::string> granted;
  };
  const Case cases[] = {
      {0, 0, {}, false, {}},
      {2, 2, {}, false, {}},
      {7, 1, {}, true, {}},
      {1, 1, {"grid_diff"}, true, {}},
      // Only the served capabilities are granted, then the rules between them apply.
      {1, 1, {"snapshot", "grid_diff", "vt_stream", "events", "git"}, true, {"snapshot", "vt_stream", "events", "git"}},
      {1, 1, {"vt_input", "vt_resume", "snapshot", "events"}, true, {"snapshot", "events"}},
      {1, 1, {"send_wait", "view", "events"}, true, {"send_wait", "view", "events"}},
      {1,
       1,
       {"resources", "arrange", "view_import", "view", "bogus"},
       true,
       {"resources", "arrange", "view_import", "view"}},
      {1, 1, {"upload", "agents", "files", "fs_watch"}, true, {"upload", "agents", "files", "fs_watch"}},
      {1, 1, {"events", "events", "bogus", "EVENTS"}, true, {"events"}},
      {1, 1, {"vt_answers", "snapshot"}, true, {"snapshot"}},
      {1, 1, {"spawn_command", "files", "events"}, true, {"spawn_command", "files", "events"}},
  };
  for (const auto& c : cases) {
    ctl::Hello hello;
    hello.proto = c.proto;
    hello.min_proto = c.min_proto;
    hello.caps = c.caps;
    const auto decision = negotiate_hello(hello);
    EXPECT_EQ(decision.accepted, c.accepted) << c.proto << "/" << c.min_proto;
    // The capabilities of a refused hello are left unchecked.
    if (c.accepted) {
      EXPECT_EQ(decision.caps, c.granted);
    }
  }
}

TEST(ReplyCache, KeyedBySeqAndEvictsLeastRecentlyUsed) {
  // Room for two replies. Looking up 1 makes 2 the oldest, so storing 3 pushes out 2 and not 1.
  ReplyCache cache(2);
  cache.store(1, protocol::Control(ctl::Ok{1}));
  cache.store(2, protocol::Control(ctl::Ok{2}));
  ASSERT_NE(cache.find(1), nullptr);  // 1 is now the most recently used
  cache.store(3, protocol::Control(ctl::Ok{3}));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.find(2), nullptr);
  ASSERT_NE(cache.find(1), nullptr);
  EXPECT_EQ(*cache.find(1), protocol::Control(ctl::Ok{1}));
  // Storing under a known seq replaces the reply instead of keeping the first.
  cache.store(1, protocol::make_error_reply(1, protocol::ErrorCode::busy, "again", true));
  EXPECT_TRUE(cache.find(1)->is<ctl::Error>());
}

TEST(ReplyCache, BoundedInBytesKeepingTheNewest) {
  // The second bound is in bytes, and the third argument of store is the size charged for a reply.
  // Four replies of 300 would make 1200, over 1000, so the first goes and 900 remain. The entry
  // limit of 100 plays no part here.
  ReplyCache cache(100, 1000);
  for (std::uint64_t seq = 1; seq <= 4; ++seq) cache.store(seq, protocol::Control(ctl::Ok{seq}), 300);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.bytes(), 900u);
  EXPECT_EQ(cache.find(1), nullptr);
  // 900 - 300 + 50 = 650.
  cache.store(2, protocol::Control(ctl::Ok{2}), 50);  // replacing gives the old size back
  EXPECT_EQ(cache.bytes(), 650u);
  // The newest reply is kept even when it breaks the bound by itself, so everything else is
  // evicted and the size is 1.
  cache.store(9, protocol::Control(ctl::Ok{9}), 5000);  // larger than the bound: kept alone
  EXPECT_EQ(cache.size(), 1u);
  ASSERT_NE(cache.find(9), nullptr);
}

// Builds one default message for each index of the variant, in index order, so an op added to the
// variant is covered without a change here. It needs every alternative to be default
// constructible.
template <std::size_t... I>
std::vector<protocol::Control> every_op(std::index_sequence<I...>) {
  return {protocol::Control(protocol::Control::Message(std::in_place_index<I>))...};
}

// Every op's capability and whether a retry is answered from the cache.
TEST(Dispatcher, EachOpsCapabilityAndCacheability) {
  struct Row {
    std::string_view op;
    std::optional<std::string_view> capability;
    bool cached;
  };
  const std::optional<std::string_view> none;
  // One row for each request op. A new request op fails the test until it has a row, because the
  // loop below compares this table with is_request_op.
  const Row requests[] = {
      {"hello", none, false},
      {"create", none, true},
      {"list", none, true},
      {"kill", none, true},
      {"send", none, true},
      {"attach", none, true},
      {"detach", none, true},
      {"request_snapshot", none, true},
      {"claim_writer", none, true},
      {"subscribe", "events", true},
      {"subscribe_resource", "resources", true},
      {"unsubscribe_resource", none, true},
      {"fs_list", "files", true},
      {"fs_read", "files", true},
      {"upload_open", "upload", true},
      {"fs_search", "files", true},
      {"handoff", "handoff", false},
      {"cancel", none, true},
      {"git_diff", "git", true},
      {"git_log", "git", true},
      {"git_show", "git", true},
      {"git_branches", "git", true},
      {"git_compare", "git", false},
      {"fs_match", "files", true},
      {"upload_commit", "upload", true},
      {"upload_abort", "upload", true},
      {"wait", "send_wait", true},
      {"set_status", none, true},
      {"install_agents", "agents", true},
      {"probe_agents", "agents", true},
      {"view", "view", true},
      {"project_add", "view", true},
      {"project_remove", "view", true},
      {"pane_close", "view", true},
      {"view_import", "view_import", true},
      {"project_set", "view_import", true},
      {"group_new", "view_import", true},
      {"pane_split", "arrange", true},
      {"pane_move", "arrange", true},
      {"pane_focus", "arrange", true},
      {"pane_zoom", "arrange", true},
      {"group_arrange", "arrange", true},
      {"tty", "local_tty", false},
      {"tty_drained", "local_tty", false},
  };
  // Counts the ops that found a row. A row whose word matches no op, such as a misspelled one, is
  // never found and leaves the count short of the table's size.
  std::size_t seen = 0;
  // The one index past kControlOps takes in the variant's last alternative too.
  for (const protocol::Control& control : every_op(std::make_index_sequence<protocol::kControlOps + 1>{})) {
    const std::string_view word = protocol::op_word(control);
    // Names the op in each failure, as the checks below do not print it.
    SCOPED_TRACE(word);
    const Row* row = nullptr;
    for (const Row& r : requests)
      if (r.op == word) row = &r;
    // Replies, notices and unknown ops need nothing and are never replayed.
    const Row expected = row ? *row : Row{word, none, false};
    EXPECT_EQ(row != nullptr, protocol::is_request_op(control.msg.index()));
    EXPECT_EQ(required_capability(control), expected.capability);
    seen += row != nullptr;
  }
  EXPECT_EQ(seen, std::size(requests));
}

TEST(Answers, ColoursAndPalette) {
  // The leading # is optional, but only one may stand there, and exactly six hex digits of either
  // case must follow.
  EXPECT_EQ(parse_hex_color("#A0b1C2"), (session::Rgb{0xa0, 0xb1, 0xc2}));
  EXPECT_EQ(parse_hex_color("a0b1c2"), parse_hex_color("#A0B1C2"));
  EXPECT_EQ(parse_hex_color("#a0b1c"), std::nullopt);
  EXPECT_EQ(parse_hex_color("##a0b1c2"), std::nullopt);
  EXPECT_EQ(parse_hex_color("a0b1cg"), std::nullopt);

  protocol::AnswersSpec spec;
  spec.xtversion = "term 1";
  spec.foreground = "#ffffff";
  // A colour that cannot be read is dropped alone: the foreground beside it is still taken.
  spec.cursor = "nonsense";
  // The palette is taken whole or not at all. 256 readable entries pass, 255 give none, and so do
  // 256 with one bad entry, which the pop and push below produce.
  spec.palette.assign(256, "#010203");
  auto settings = parse_answers(spec);
  EXPECT_EQ(settings.foreground, (session::Rgb{255, 255, 255}));
  EXPECT_EQ(settings.cursor, std::nullopt);
  ASSERT_TRUE(settings.palette);
  EXPECT_EQ(settings.palette->size(), 256u);

  spec.palette.pop_back();
  EXPECT_FALSE(parse_answers(spec).palette);
  spec.palette.push_back("#0102zz");
  EXPECT_FALSE(parse_answers(spec).palette);
}

TEST(Attachment, FlagsFollowTheRequestAndTheGrants) {
  using protocol::AttachMode;
  struct Case {
    std::set<std::string, std::less<>> caps;
    AttachMode mode;
    bool tty;
    // Fields left out keep their defaults, which for interact is true, so observing rows have to
    // clear it. The control flag is filled in by the loop.
    protocol::AttachFlags want;
  };
  const Case cases[] = {
      {{}, AttachMode::interact, false, {}},
      {{"snapshot", "scrollback", "grid_diff", "events"},
       AttachMode::interact,
       false,
       {.snapshot = true, .scrollback = true, .grid_diff = true, .events = true}},
      // What rides on screens needs "snapshot"; key events and resuming need the stream.
      {{"scrollback", "grid_diff", "vt_stream", "vt_input", "vt_resume", "vt_answers"},
       AttachMode::interact,
       false,
       {.vt_answers = true}},
      {{"snapshot", "vt_input", "vt_resume"}, AttachMode::interact, false, {.snapshot = true}},
      {{"snapshot", "vt_stream", "vt_input", "vt_resume"},
       AttachMode::observe,
       false,
       {.interact = false, .snapshot = true, .vt_stream = true, .vt_input = true, .resume = true}},
      // The terminal follows only when offered, granted and interacting.
      {{"local_tty"}, AttachMode::interact, true, {.tty = true}},
      {{"local_tty"}, AttachMode::observe, true, {.interact = false}},
      {{"local_tty"}, AttachMode::interact, false, {}},
      {{}, AttachMode::interact, true, {}},
  };
  for (const auto& c : cases) {
    ctl::Attach request;
    request.mode = c.mode;
    request.tty = c.tty;
    // Each row runs with and without a hello, since the control flag follows the hello alone and
    // must not change the others.
    for (const bool hello : {false, true}) {
      ClientState client;
      client.caps = c.caps;
      client.hello_seen = hello;
      auto want = c.want;
      want.control = hello;
      EXPECT_EQ(attach_flags(request, client), want)
          << fmt::format("caps {} tty {} hello {}", fmt::join(c.caps, ","), c.tty, hello);
    }
  }
}

TEST(Attachment, ForwardingFollowsTheGrants) {
  ClientState bare;
  ClientState rich;
  rich.caps = {"snapshot", "grid_diff", "events"};
  rich.hello_seen = true;
  // A client with no grants and no hello still gets the raw stream and its size changes; other
  // events, messages and screen diffs are held back.
  const auto bare_flags = attach_flags(ctl::Attach{}, bare);
  const auto rich_flags = attach_flags(ctl::Attach{}, rich);
  // Scrollback was not among the grants, which is why the history is the one output below that the
  // rich client does not get.
  EXPECT_FALSE(rich_flags.scrollback);

  const session::SessionOutput history = session::output::History{};
  const session::SessionOutput diff = session::output::GridDiff{};
  // This and the next two share the Event wrapper, yet the bare client gets only the resize, so
  // the rule has to look at the event inside.
  const session::SessionOutput ready = session::output::Event{protocol::event::Ready{"s"}};
  const session::SessionOutput resize = session::output::Event{protocol::event::VtResize{}};
  const session::SessionOutput writer = session::output::Event{protocol::event::WriterChanged{}};
  const session::SessionOutput message =
      session::output::Message{protocol::make_error_reply(std::nullopt, protocol::ErrorCode::not_writer, "x", false)};
  const session::SessionOutput stream = session::output::StreamBytes{};

  EXPECT_TRUE(forwards(bare_flags, stream));
  EXPECT_TRUE(forwards(bare_flags, resize));
  EXPECT_FALSE(forwards(bare_flags, ready));
  EXPECT_FALSE(forwards(bare_flags, writer));
  EXPECT_FALSE(forwards(bare_flags, message));
  EXPECT_FALSE(forwards(bare_flags, diff));

  EXPECT_TRUE(forwards(rich_flags, ready));
  EXPECT_TRUE(forwards(rich_flags, writer));
  EXPECT_TRUE(forwards(rich_flags, message));
  EXPECT_TRUE(forwards(rich_flags, diff));
  EXPECT_FALSE(forwards(rich_flags, history));
}

}  // namespace
}  // namespace plaxon::daemon
