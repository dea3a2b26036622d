// Pure rules of a connection: hello negotiation, the reply cache, answer
// settings and what an attachment forwards.
#include <gtest/gtest.h>

#include "daemon/attachment.hpp"
#include "daemon/connection_state.hpp"
#include "daemon/dispatcher.hpp"
#include "daemon/reply_cache.hpp"

namespace plaxon::daemon {
namespace {

namespace ctl = protocol::control;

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
      {1, 1, {"snapshot", "grid_diff", "vt_stream", "events", "git"}, true,
       {"snapshot", "vt_stream", "events", "git"}},
      {1, 1, {"vt_input", "vt_resume", "snapshot", "events"}, true, {"snapshot", "events"}},
      {1, 1, {"send_wait", "view", "events"}, true, {"send_wait", "view", "events"}},
      {1, 1, {"resources", "arrange", "view_import", "view", "bogus"}, true,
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
    if (c.accepted) {
      EXPECT_EQ(decision.caps, c.granted);
    }
  }
}

TEST(ReplyCache, KeyedBySeqAndEvictsLeastRecentlyUsed) {
  ReplyCache cache(2);
  cache.store(1, protocol::Control(ctl::Ok{1}));
  cache.store(2, protocol::Control(ctl::Ok{2}));
  ASSERT_NE(cache.find(1), nullptr);  // 1 is now the most recently used
  cache.store(3, protocol::Control(ctl::Ok{3}));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.find(2), nullptr);
  ASSERT_NE(cache.find(1), nullptr);
  EXPECT_EQ(*cache.find(1), protocol::Control(ctl::Ok{1}));
  cache.store(1, protocol::make_error_reply(1, protocol::ErrorCode::busy, "again", true));
  EXPECT_TRUE(cache.find(1)->is<ctl::Error>());
}

TEST(ReplyCache, BoundedInBytesKeepingTheNewest) {
  ReplyCache cache(100, 1000);
  for (std::uint64_t seq = 1; seq <= 4; ++seq) cache.store(seq, protocol::Control(ctl::Ok{seq}), 300);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.bytes(), 900u);
  EXPECT_EQ(cache.find(1), nullptr);
  cache.store(2, protocol::Control(ctl::Ok{2}), 50);  // replacing gives the old size back
  EXPECT_EQ(cache.bytes(), 650u);
  cache.store(9, protocol::Control(ctl::Ok{9}), 5000);  // larger than the bound: kept alone
  EXPECT_EQ(cache.size(), 1u);
  ASSERT_NE(cache.find(9), nullptr);
}

TEST(Dispatcher, CacheableOpsAndGates) {
  EXPECT_TRUE(cacheable_request(protocol::Control(ctl::Kill{})));
  EXPECT_TRUE(cacheable_request(protocol::Control(ctl::GroupArrange{})));
  EXPECT_FALSE(cacheable_request(protocol::Control(ctl::Handoff{})));
  EXPECT_FALSE(cacheable_request(protocol::Control(ctl::GitCompare{})));
  EXPECT_FALSE(cacheable_request(protocol::Control(ctl::Hello{})));
  EXPECT_FALSE(cacheable_request(protocol::Control(ctl::Ok{})));

  EXPECT_EQ(required_capability(protocol::Control(ctl::Wait{})), "send_wait");
  EXPECT_EQ(required_capability(protocol::Control(ctl::GitLog{})), "git");
  EXPECT_EQ(required_capability(protocol::Control(ctl::PaneClose{})), "view");
  EXPECT_EQ(required_capability(protocol::Control(ctl::PaneMove{})), "arrange");
  EXPECT_EQ(required_capability(protocol::Control(ctl::GroupNew{})), "view_import");
  EXPECT_EQ(required_capability(protocol::Control(ctl::UploadAbort{})), "upload");
  EXPECT_EQ(required_capability(protocol::Control(ctl::Kill{})), std::nullopt);
  EXPECT_EQ(required_capability(protocol::Control(ctl::Cancel{})), std::nullopt);
}

TEST(Answers, ColoursAndPalette) {
  EXPECT_EQ(parse_hex_color("#A0b1C2"), (session::Rgb{0xa0, 0xb1, 0xc2}));
  EXPECT_EQ(parse_hex_color("a0b1c2"), parse_hex_color("#A0B1C2"));
  EXPECT_EQ(parse_hex_color("#a0b1c"), std::nullopt);
  EXPECT_EQ(parse_hex_color("##a0b1c2"), std::nullopt);
  EXPECT_EQ(parse_hex_color("a0b1cg"), std::nullopt);

  protocol::AnswersSpec spec;
  spec.xtversion = "term 1";
  spec.foreground = "#ffffff";
  spec.cursor = "nonsense";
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

TEST(Attachment, ForwardingFollowsTheGrants) {
  ClientState bare;
  ClientState rich;
  rich.caps = {"snapshot", "grid_diff", "events"};
  rich.hello_seen = true;
  const auto bare_flags = attach_flags(bare);
  const auto rich_flags = attach_flags(rich);
  EXPECT_FALSE(rich_flags.scrollback);

  const session::SessionOutput history = session::output::History{};
  const session::SessionOutput diff = session::output::GridDiff{};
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
