/*
 * Checks the model's building blocks one at a time, with hand-made input and no running model
 * thread. The text and counter helpers are called directly and their results compared. The OSC
 * scanner and the input state are built anew for each case, because both carry state from the
 * bytes they are given. The idle test instead keeps one share and one queue throughout, and puts
 * them back to idle after each obstacle so that the next one is tested alone.
 */
#include <gtest/gtest.h>

#include <thread>

#include "session/model/model.hpp"
#include "vt/snapshot.hpp"
#include "vt/terminal.hpp"

namespace plaxon::session::model {
namespace {

TEST(ModelParts, ScreenTextTrimsRowsAndBlanksInvalidCodePoints) {
  const std::vector<std::uint32_t> blank(9, 0);
  EXPECT_EQ(screen_text(blank, 3), "\n\n");
  // Rows of three cells: the surrogate 0xd800 turns into the space in "a b". Row two keeps three
  // spaces because its last cell, 0x110000, is invalid but not zero; the trailing zero cells of
  // row three are dropped.
  const std::vector<std::uint32_t> cells = {'a', 0xd800, 'b', ' ', 0, 0x110000, 0x263a, 0, 0};
  EXPECT_EQ(screen_text(cells, 3), "a b\n   \n\xe2\x98\xba");
}

TEST(ModelParts, OscScannerBoundsAndTerminators) {
  struct Case {
    std::string input;
    std::size_t items;
  };
  // "2;" plus 1022 letters is 1024 bytes, the longest body still reported; one more "t" and the
  // sequence yields nothing.
  const std::string at_limit = "2;" + std::string(1022, 't');
  const Case cases[] = {
      {"\x1b]" + at_limit + "\x07", 1},
      {"\x1b]" + at_limit + "t\x07", 0},
      {"\x1b]2;x\x1bq", 0},
      {"\x1b]2;x\x1b\\", 1},
      {"\x1b\x1b]0;y\x07", 1},
      {"\x1b]7;file\x07", 0},
  };
  for (const auto& c : cases) {
    // A scanner remembers an unfinished sequence between calls, so sharing one would let a case
    // leak into the next.
    OscScanner scanner;
    std::vector<ReportItem> items;
    scanner.scan(std::span(reinterpret_cast<const std::uint8_t*>(c.input.data()), c.input.size()), items);
    EXPECT_EQ(items.size(), c.items) << c.input.substr(0, 12);
  }
}

TEST(ModelParts, OscScannerFindsTheSameWhereverTheBytesAreCut) {
  const std::string output =
      "a]b\x1b[1m]\x1b]2;one\x07\x1b\x1b]0;two\x1b\\x\x1b]9;4;1;50\x07]\x1b]2;th]ree\x07\x1b\x1b\x1b]2;four\x07";
  // Feeds both pieces to the same scanner, so a sequence split by the cut, even between ESC and
  // "]", must be completed from remembered state.
  auto scan = [&](std::size_t cut) {
    OscScanner scanner;
    std::vector<ReportItem> items;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(output.data());
    scanner.scan(std::span(bytes, cut), items);
    scanner.scan(std::span(bytes + cut, output.size() - cut), items);
    std::string seen;
    for (const auto& item : items) {
      if (auto* title = std::get_if<item::Title>(&item))
        seen += title->text + ";";
      else
        seen += "progress;";
    }
    return seen;
  };
  // Both ends are included: cut 0 makes the first piece empty, the full size the second.
  for (std::size_t cut = 0; cut <= output.size(); ++cut)
    EXPECT_EQ(scan(cut), "one;two;progress;th]ree;four;") << "cut at " << cut;
}

TEST(ModelParts, XtversionListHoldsAtMost64Texts) {
  EXPECT_EQ(intern_xtversion("a\x1b]b\x07"), "a]b");
  // Interned texts outlive the call, so 70 distinct ones fill the 64 places whatever was stored
  // before.
  for (int i = 0; i < 70; ++i) intern_xtversion("filler " + std::to_string(i));
  EXPECT_EQ(intern_xtversion("one too many"), "");
  EXPECT_EQ(intern_xtversion("a]b"), "a]b");  // known texts still work
}

TEST(ModelParts, SeedInputStateFromSnapshotOrRing) {
  auto terminal = vt::Terminal::create(80, 24);
  ASSERT_TRUE(terminal);
  terminal->feed("\x1b[?2004h");
  const std::string native = terminal->encode_snapshot();
  {
    SharedInputState state;
    // The ring is empty, so bracketed paste can only come from the snapshot.
    EXPECT_TRUE(seed_input_state(state, protocol::Bytes(native.begin(), native.end()), {}, 24, 80));
    EXPECT_TRUE(state.encoders.bracketed_paste);
  }
  {
    SharedInputState state;
    const std::vector<SharedBytes> ring = {std::make_shared<const std::vector<std::uint8_t>>(
        std::vector<std::uint8_t>{0x1b, '[', '?', '1', '0', '0', '4', 'h'})};
    // Two stray bytes are no usable snapshot: the result is false, yet the ring is still replayed
    // and the size arguments applied.
    EXPECT_FALSE(seed_input_state(state, protocol::Bytes{9, 9}, ring, 24, 80));
    EXPECT_TRUE(state.encoders.focus_reporting);
    EXPECT_EQ(state.encoders.cols, 80);
  }
}

// The asking thread builds a snapshot only while the model is idle: its
// lock free, nothing queued for it that changes the screen, none of its
// replies on the way, and a usable terminal.
TEST(ModelParts, SnapshotAtOnceOnlyWhileTheModelIsIdle) {
  auto terminal = vt::Terminal::create(20, 10);
  ASSERT_TRUE(terminal);
  terminal->feed("hello");
  ModelShare share;
  share.terminal = &*terminal;
  auto [tx, rx] = make_queue<VtRequest>();
  const request::Snapshot ask{{"c", 1}, false, false, false};
  // From another thread: this one may hold the lock.
  auto built = [&] {
    std::optional<VtSnapshot> out;
    std::thread([&] { out = snapshot_at_once(share, tx, ask); }).join();
    return out.has_value() && !out->error && out->ticket == ask.ticket;
  };
  EXPECT_TRUE(built());
  // The flag tells whether a snapshot may still be built with that request waiting.
  const std::pair<VtRequest, bool> queued[] = {
      {request::Output{std::make_shared<const std::vector<std::uint8_t>>(3, 'x')}, false},
      {request::Resize{12, 20, false}, false},
      {request::Answers{[] {
         VtAnswers answers;
         answers.foreground = vt::Rgb{1, 2, 3};
         return answers;
       }()},
       false},
      {request::WriterChanged{}, false},
      {request::GridDiffs{true}, true},
      {request::HostAnswers{true}, true},
      {request::Answering{true}, true},
      {request::Watch{true, true}, true},
      {request::Snapshot{{"other", 1}, true, true}, true},
  };
  for (const auto& [request, leaves_the_screen] : queued) {
    tx.send(request);
    EXPECT_EQ(built(), leaves_the_screen) << "queued: request " << request.index();
    plaxon::RingQueue<VtRequest> taken;
    // Empties the queue so each request is judged alone; the check after it shows that the refusal
    // ends with the request.
    rx.try_receive_all(taken);
    EXPECT_TRUE(built());
  }
  share.replies_unserved = 1;
  EXPECT_FALSE(built()) << "a reply on its way";
  share.replies_unserved = 0;
  {
    std::lock_guard busy(share.mutex);
    // The helper joins its thread while this one holds the mutex, so an attempt that waited for
    // the lock would hang here.
    EXPECT_FALSE(built()) << "the model thread at work";
  }
  share.terminal = nullptr;
  EXPECT_FALSE(built()) << "no usable terminal";
}

TEST(ModelParts, PendingBytesStopAtZero) {
  std::atomic<std::uint64_t> pending{10};
  release_pending(pending, 4);
  EXPECT_EQ(pending.load(), 6u);
  // Releasing 100 with 6 left must give 0; a plain unsigned subtraction would wrap to a huge
  // count.
  release_pending(pending, 100);
  EXPECT_EQ(pending.load(), 0u);
}

}  // namespace
}  // namespace plaxon::session::model
