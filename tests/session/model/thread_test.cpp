/*
 * Runs a terminal model on its own thread and checks the replies it sends back. Tests queue
 * requests with send and program output with feed, then read replies with wait_for, or with fence,
 * which returns a snapshot taken after everything queued before it. Replies passed over while
 * waiting stay in skipped, where skipped_of looks for them, so a test that expects no reply has to
 * fence before it looks. Several tests reach one screen by two routes and compare them: a repaint
 * fed to a second model, a carried native snapshot, or a snapshot built on the calling thread.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <tuple>

#include <fmt/format.h>

#include "fixture.hpp"

namespace plaxon::session::model::testing {
namespace {

// The last number also ends in CR LF, so the cursor is left on a blank row below it. On a screen
// of R rows, n lines therefore push n + 1 - R rows into the scrollback.
std::string seq_output(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += fmt::format("{}\r\n", i);
  return out;
}

// Cells are stored row by row, so a row starts at row * cols. The grid must hold its cells: a
// snapshot asked for without them has an empty vector and nothing to slice.
std::string grid_row(const ScreenGrid& g, int row) {
  return row_text(std::span(g.cells).subspan(row * g.cols, g.cols));
}

// 200 lines and the blank cursor row make 201 rows; 24 stay on screen, so 177 scroll off. Row 0
// then shows 178, row 22 shows 200, and the history runs from 177 back to 1.
TEST(ModelThread, SeqOutputGivesScrollbackNewestFirst) {
  Model m(24, 80);
  m.feed(seq_output(200));
  auto snap = m.fence(/*history=*/true);
  ASSERT_FALSE(snap.error);
  EXPECT_EQ(grid_row(snap.grid, 0), "178");
  EXPECT_EQ(grid_row(snap.grid, 22), "200");
  ASSERT_TRUE(snap.history);
  const auto& history = std::get<HistoryRows>(*snap.history);
  EXPECT_EQ(history.total, 177u);
  ASSERT_EQ(history.rows.size(), 177u);
  EXPECT_EQ(row_text(history.rows.front()), "177");
  EXPECT_EQ(row_text(history.rows.back()), "1");
  EXPECT_EQ(history.rows.front().size(), 80u);
  // The fence comes after the feed in the queue, so by its reply the fed bytes have been taken off
  // the pending count again.
  EXPECT_EQ(m.pending_->load(), 0u);
}

// 1,077 rows scroll off (1,101 less 24), but the total stops at 1,000 and fewer rows than that are
// carried. 819 rows of 80 are 65,520 cells; one more row would pass 65,536, which is 1 MiB at 16
// bytes a cell.
TEST(ModelThread, HistoryIsBoundedToOneMebibyteOfCells) {
  Model m(24, 80);
  m.feed(seq_output(1100));
  auto snap = m.fence(true);
  const auto& history = std::get<HistoryRows>(*snap.history);
  EXPECT_EQ(history.total, 1000u);
  EXPECT_EQ(history.rows.size(), 819u);
}

TEST(ModelThread, AlternateScreenRepaintRebuildsTheSameCells) {
  // The text switches to the alternate screen and clears it, then mixes bold, coloured and
  // reversed runs, so the repaint has to carry attributes as well as characters. The last sequence
  // parks the cursor at row 12, column 40, which the grid reports counted from zero: cursor_y is
  // 11.
  const std::string screen =
      "\x1b[?1049h\x1b[2J\x1b[H\x1b[1;31mtop\x1b[0m\x1b[5;10H\x1b[44mblue\x1b[0m"
      "\x1b[7mrev\x1b[m\x1b[24;1Hbottom line\x1b[12;40H";
  Model live(24, 80);
  live.feed("shell output\r\n");
  live.feed(screen);
  auto snap = live.fence(false, true);
  ASSERT_FALSE(snap.error);
  ASSERT_TRUE(std::holds_alternative<protocol::Bytes>(snap.vt));
  const auto& repaint = std::get<protocol::Bytes>(snap.vt);

  Model fresh(24, 80);
  fresh.feed(std::string(repaint.begin(), repaint.end()));
  auto again = fresh.fence();
  EXPECT_EQ(again.grid.cells, snap.grid.cells);
  EXPECT_EQ(again.grid.cursor_x, snap.grid.cursor_x);
  EXPECT_EQ(again.grid.cursor_y, snap.grid.cursor_y);
  EXPECT_EQ(snap.grid.cursor_y, 11);
  EXPECT_EQ(snap.grid.active_screen, 1);
  // Column 10 in the sequence leaves nine blank cells before the text, and row_text drops the
  // blanks after it.
  EXPECT_EQ(grid_row(snap.grid, 4), "         bluerev");
}

// A client drawing from the repaint asks for no cells: it gets the same
// size, cursor, title, screen and repaint, and a fresh terminal fed that
// repaint shows the same screen (full screens, blank bottom rows, a pending
// wrap, the alternate screen).
TEST(ModelThread, SnapshotWithoutCellsKeepsHeaderAndRepaint) {
  // A row is 19 columns wide on a 20-column screen, so none wraps. The tenth has no line break
  // after it, which keeps all ten on screen instead of scrolling the first one off.
  const std::string full = [] {
    std::string out = "\x1b]2;title\x07";
    for (int r = 1; r <= 10; ++r)
      out += fmt::format("\x1b[3{}mrow {:2} {}\x1b[m{}", r % 8, r, std::string(12, 'x'), r < 10 ? "\r\n" : "");
    return out;
  }();
  // The fourth screen is exactly 200 characters for 10 by 20 cells: the last one fills the corner
  // and leaves the wrap pending, a state that a plain cursor position can't express.
  const std::string screens[] = {
      full,
      full + "\x1b[3;5H",
      "top\r\nsecond\x1b[4;2H",
      std::string(20 * 10, 'w'),
      "\x1b[?1049h\x1b[2J\x1b[5;5Halt\x1b[10;1Hlast",
  };
  for (const auto& screen : screens) {
    Model m(10, 20);
    m.feed(screen);
    auto with = m.fence();
    // The last flag asks for cells. Nothing is fed between the two snapshots, so the repaints have
    // to match byte for byte, not just draw the same screen.
    m.send(request::Snapshot{{"no-cells", 1}, false, false, false});
    auto without = m.wait_for<reply::Snapshot>().snapshot;
    ASSERT_FALSE(without.error);
    EXPECT_TRUE(without.grid.cells.empty());
    EXPECT_EQ(without.grid.rows, with.grid.rows);
    EXPECT_EQ(without.grid.cols, with.grid.cols);
    EXPECT_EQ(without.grid.cursor_x, with.grid.cursor_x);
    EXPECT_EQ(without.grid.cursor_y, with.grid.cursor_y);
    EXPECT_EQ(without.grid.title, with.grid.title);
    EXPECT_EQ(without.grid.active_screen, with.grid.active_screen);
    ASSERT_TRUE(std::holds_alternative<protocol::Bytes>(without.vt));
    EXPECT_EQ(std::get<protocol::Bytes>(without.vt), std::get<protocol::Bytes>(with.vt));

    const auto& repaint = std::get<protocol::Bytes>(without.vt);
    Model fresh(10, 20);
    fresh.feed(std::string(repaint.begin(), repaint.end()));
    auto again = fresh.fence();
    EXPECT_EQ(again.grid.cells, with.grid.cells) << screen;
    EXPECT_EQ(again.grid.cursor_x, with.grid.cursor_x) << screen;
    EXPECT_EQ(again.grid.cursor_y, with.grid.cursor_y) << screen;
  }
}

// The history's alternative is compared before its rows are read, because std::get on b throws
// when b holds another one. A failed ASSERT leaves this helper but not the test that called it, so
// the caller's loop goes on.
void expect_same(const VtSnapshot& a, const VtSnapshot& b) {
  EXPECT_EQ(a.ticket, b.ticket);
  EXPECT_EQ(a.error, b.error);
  EXPECT_EQ(a.grid.cells, b.grid.cells);
  EXPECT_EQ(a.grid.title, b.grid.title);
  EXPECT_EQ(std::tie(a.grid.rows, a.grid.cols, a.grid.cursor_x, a.grid.cursor_y, a.grid.active_screen),
            std::tie(b.grid.rows, b.grid.cols, b.grid.cursor_x, b.grid.cursor_y, b.grid.active_screen));
  EXPECT_EQ(a.vt, b.vt);
  EXPECT_EQ(a.native, b.native);
  ASSERT_EQ(a.history.has_value(), b.history.has_value());
  if (!a.history) return;
  ASSERT_EQ(a.history->index(), b.history->index());
  if (const auto* rows = std::get_if<HistoryRows>(&*a.history)) {
    EXPECT_EQ(rows->total, std::get<HistoryRows>(*b.history).total);
    EXPECT_EQ(rows->rows, std::get<HistoryRows>(*b.history).rows);
  }
}

// A snapshot built on the asking thread while the model is idle is the one
// the model thread sends: the same cells, repaint, native bytes and
// scrollback, for each kind of client.
TEST(ModelThread, SnapshotAtOnceIsTheQueuedSnapshot) {
  // On ten rows the first screen leaves 31 rows of scrollback (40 lines and the red one, less 10),
  // so the kind that asks for history has rows to compare.
  const std::string screens[] = {
      seq_output(40) + "\x1b]2;title\x07\x1b[31mred\x1b[m",
      "\x1b[?1049h\x1b[2J\x1b[5;5Halt\x1b[10;1Hlast",
      "top\r\nsecond\x1b[4;2H",
      std::string(20 * 10, 'w'),
  };
  // The flags after the ticket are history, native and cells. The same request object is used for
  // both routes, so the tickets can be compared too.
  const request::Snapshot kinds[] = {
      {{"repaint", 1}, true, false, false},
      {{"grid", 2}, false, false, true},
      {{"stream", 3}, false, true, false},
  };
  for (const auto& screen : screens) {
    Model m(10, 20);
    m.feed(screen);
    for (const auto& kind : kinds) {
      m.send(kind);
      const VtSnapshot queued = m.wait_for<reply::Snapshot>().snapshot;
      ASSERT_FALSE(queued.error);
      // The thread lets its lock go once it waits again.
      std::optional<VtSnapshot> now;
      // at_once gives nothing while the model's thread is still busy, which it may be for a moment
      // after its reply has arrived. Hence the polling; the deadline turns a model that never
      // becomes idle into a failure instead of a hang.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!(now = m.at_once(kind)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_TRUE(now) << screen;
      SCOPED_TRACE(kind.ticket.client_id + " after " + screen);
      expect_same(*now, queued);
    }
  }
}

// A repaint is kept until the screen changes: asked again it is the same,
// after output or a resize it shows the new screen, whichever way it is
// asked for.
TEST(ModelThread, AKeptRepaintFollowsTheScreen) {
  Model m(10, 20);
  m.feed("first");
  std::uint64_t n = 0;
  // Every ask gets a new sequence number, so a repaint that was kept must still go out under the
  // ticket of the request it answers, not the one it was first built for.
  auto repaint = [&](bool at_once) {
    const request::Snapshot ask{{"c", ++n}, false, false, false};
    std::optional<VtSnapshot> snap;
    if (at_once) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!(snap = m.at_once(ask)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      m.send(ask);
      snap = m.wait_for<reply::Snapshot>().snapshot;
    }
    EXPECT_TRUE(snap && !snap->error);
    EXPECT_EQ(snap->ticket, ask.ticket);
    return snap ? std::get<protocol::Bytes>(snap->vt) : protocol::Bytes{};
  };
  auto text = [](const protocol::Bytes& b) { return std::string(b.begin(), b.end()); };
  for (const bool at_once : {false, true}) {
    SCOPED_TRACE(at_once ? "at once" : "queued");
    const auto before = repaint(at_once);
    // The other route is used here: a repaint kept by one way of asking has to serve the other as
    // well.
    EXPECT_EQ(repaint(!at_once), before);
    // This request changes the model's settings but not its screen, so the repaint stays as it
    // was.
    m.send(request::HostAnswers{true});
    EXPECT_EQ(repaint(at_once), before);
    m.feed(at_once ? " more" : " again");
    const auto fed = repaint(at_once);
    EXPECT_NE(text(fed).find(at_once ? "more" : "again"), std::string::npos) << text(fed);
    // The two passes share one model, so they use different words and sizes; with equal ones the
    // second pass would resize to the size it already had and the repaint need not differ.
    m.send(request::Resize{std::uint16_t(at_once ? 6 : 8), std::uint16_t(at_once ? 25 : 30), false});
    const auto resized = repaint(at_once);
    EXPECT_NE(resized, fed);
    m.fence();  // the resize's replies, if any, are served
  }
}

// A snapshot with the scrollback is kept apart from the repaint alone, and
// lines scrolled off since show in the next one.
TEST(ModelThread, AKeptSnapshotWithTheScrollbackFollowsIt) {
  // Four lines on three rows scroll one off. Two more lines later make it three, which a history
  // kept from the first request would miss.
  Model m(3, 20);
  m.feed("one\r\ntwo\r\nthree\r\nfour");
  std::uint64_t n = 0;
  auto ask = [&](bool history) {
    m.send(request::Snapshot{{"c", ++n}, history, false, false});
    return m.wait_for<reply::Snapshot>().snapshot;
  };
  auto history_rows = [](const VtSnapshot& snap) -> std::size_t {
    if (!snap.history) return 0;
    const auto* rows = std::get_if<HistoryRows>(&*snap.history);
    return rows ? rows->total : 0;
  };
  EXPECT_FALSE(ask(false).history);
  const auto first = ask(true);
  ASSERT_TRUE(first.history);
  EXPECT_EQ(history_rows(first), 1u);
  EXPECT_EQ(history_rows(ask(true)), 1u);
  // Asking without history between two asks with it shows that neither form is handed out in place
  // of the other.
  EXPECT_FALSE(ask(false).history);
  m.feed("\r\nfive\r\nsix");
  const auto later = ask(true);
  EXPECT_EQ(history_rows(later), 3u);
  EXPECT_NE(std::get<protocol::Bytes>(later.vt), std::get<protocol::Bytes>(first.vt));
}

TEST(ModelThread, GridDiffsCarryChangedRowsAndAKeyframeEveryN) {
  // With an interval of 3 the third update is a keyframe instead of a diff. It still uses up a
  // sequence number: diffs 1 and 2, the keyframe, then diff 4.
  Model m(10, 20, std::nullopt, 3);
  m.fence();  // start-up output (none) drained
  m.send(request::GridDiffs{true});
  m.feed("abc");
  auto d1 = m.wait_for<reply::GridDiff>();
  EXPECT_EQ(d1.seq, 1u);
  ASSERT_EQ(d1.dirty.size(), 1u);
  EXPECT_EQ(d1.dirty[0].row, 0);
  EXPECT_EQ(row_text(d1.dirty[0].cells), "abc");
  EXPECT_EQ(d1.cursor_x, 3);

  m.feed("\x1b[6;1Hxyz");
  auto d2 = m.wait_for<reply::GridDiff>();
  EXPECT_EQ(d2.seq, 2u);
  // Row 6 of the escape sequence is index 5. Other rows may be listed besides it, but row 0 has
  // not changed since the first diff.
  for (const auto& row : d2.dirty) EXPECT_NE(row.row, 0) << "unchanged row sent again";
  bool has5 = false;
  for (const auto& row : d2.dirty) has5 |= row.row == 5;
  EXPECT_TRUE(has5);

  m.feed("!");
  auto key = m.wait_for<reply::Keyframe>();
  EXPECT_EQ(key.grid.rows, 10);
  EXPECT_EQ(grid_row(key.grid, 5), "xyz!");
  m.feed("?");
  EXPECT_EQ(m.wait_for<reply::GridDiff>().seq, 4u);

  m.send(request::GridDiffs{false});
  m.feed("more");
  m.fence();
  // The fence has its reply, so a diff for "more" would have been passed over and would lie in
  // skipped by now.
  EXPECT_TRUE(m.skipped_of<reply::GridDiff>().empty());
}

TEST(ModelThread, ResizeChangesModelAndInputState) {
  struct Case {
    const char* name;
    bool reflow;
    const char* kept_row1;
  };
  // Without reflow the prompt the cursor sits on is erased (the shell redraws it).
  for (const Case& c : {Case{"reflow", true, "$ cmd"}, Case{"no reflow", false, ""}}) {
    SCOPED_TRACE(c.name);
    Model m(24, 80);
    // OSC 133;A marks the start of a shell prompt. That mark is how the model knows which row to
    // erase when it resizes without reflow; "hello" lies before it and stays in both cases.
    m.feed("hello\r\n\x1b]133;A\x07$ cmd");
    m.send(request::Resize{30, 100, c.reflow});
    auto snap = m.fence();
    EXPECT_EQ(snap.grid.rows, 30);
    EXPECT_EQ(snap.grid.cols, 100);
    EXPECT_EQ(grid_row(snap.grid, 0), "hello");
    EXPECT_EQ(grid_row(snap.grid, 1), c.kept_row1);
    // The model thread updates these encoders under the same mutex. The lock is declared after m,
    // so it is released before m is destroyed and can't stall the thread's last steps.
    std::lock_guard lock(m.input_->mutex);
    EXPECT_EQ(m.input_->encoders.rows, 30);
    EXPECT_EQ(m.input_->encoders.cols, 100);
  }
}

TEST(ModelThread, AnswersArriveOnlyWhenAnsweringIsOn) {
  struct Case {
    const char* query;
    bool answering, host;
    const char* expect;  // nullptr: no answer
  };
  // The device attributes query needs answering alone. The size query needs answering and host
  // together, and the reply holds the model's own size, 24 by 80; with either one off there is no
  // reply.
  const Case cases[] = {
      {"\x1b[c", false, true, nullptr},   {"\x1b[c", true, false, "\x1b[?62;22;52c"},
      {"\x1b[18t", true, false, nullptr}, {"\x1b[18t", true, true, "\x1b[8;24;80t"},
      {"\x1b[18t", false, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{:?} answering {} host {}", c.query, c.answering, c.host));
    Model m(24, 80);
    m.send(request::Answering{c.answering});
    m.send(request::HostAnswers{c.host});
    m.feed(c.query);
    m.fence();
    auto writes = m.skipped_of<reply::PtyWrite>();
    if (c.expect == nullptr) {
      EXPECT_TRUE(writes.empty());
    } else {
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_EQ(writes[0].bytes, c.expect);
    }
  }
}

TEST(ModelThread, XtversionReachesTheProgramPrintableAndBounded) {
  Model m;
  m.send(request::Answering{true});
  VtAnswers a;
  // ESC with a backslash would end the reply's string early and let the rest through as input. The
  // control bytes must go while the lone backslash stays: "term" and the backslash are 5
  // characters, then 251 of the 300 x's fill the limit of 256.
  a.xtversion = "term\x1b\\\x07\r\n" + std::string(300, 'x');
  m.send(request::Answers{a});
  m.feed("\x1b[>q");
  m.fence();
  auto writes = m.skipped_of<reply::PtyWrite>();
  ASSERT_EQ(writes.size(), 1u);
  const std::string& w = writes[0].bytes;
  ASSERT_TRUE(w.starts_with("\x1bP>|"));
  ASSERT_TRUE(w.ends_with("\x1b\\"));
  // The frame is 4 bytes in front (ESC P > |) and 2 behind (ESC and a backslash), 6 in all.
  const std::string text = w.substr(4, w.size() - 6);
  EXPECT_EQ(text.size(), 256u);
  EXPECT_TRUE(text.starts_with("term\\x"));
  for (char ch : text) EXPECT_GE(static_cast<unsigned char>(ch), 0x20);
}

TEST(ModelThread, FormerWritersAnswersAreDroppedWhenTheWriterChanges) {
  Model m;
  m.send(request::Answering{true});
  VtAnswers a;
  a.xtversion = "first-writer";
  a.scheme = 1;
  m.send(request::Answers{a});
  // Both queries arrive in one feed, and their two answers come back in a single write.
  m.feed("\x1b[>q\x1b[?996n");
  m.fence();
  auto before = m.skipped_of<reply::PtyWrite>();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_NE(before[0].bytes.find("first-writer"), std::string::npos);
  EXPECT_NE(before[0].bytes.find("\x1b[?997;1n"), std::string::npos);

  // skipped keeps what it has collected, so without this the writes from before the change would
  // be found again below.
  m.skipped.clear();
  m.send(request::WriterChanged{});
  m.feed("\x1b[>q\x1b[?996n");
  m.fence();
  // No answer at all passes, and so does one with other contents; what may not appear is the
  // former writer's version text or its colour scheme.
  for (const auto& w : m.skipped_of<reply::PtyWrite>()) {
    EXPECT_EQ(w.bytes.find("first-writer"), std::string::npos);
    EXPECT_EQ(w.bytes.find("997;"), std::string::npos);
  }
}

TEST(ModelThread, SchemeChangeIsReportedToProgramsThatAskedForIt) {
  struct Case {
    bool mode_2031;
    std::uint8_t scheme;
    const char* expect;
  };
  // Mode 2031 subscribes a program to scheme changes, so the report comes without a query. Scheme
  // 1 is reported as 1 and scheme 0 as 2; 2 gives no report, and neither does a program that has
  // not subscribed.
  for (const Case& c : {Case{true, 1, "\x1b[?997;1n"}, Case{true, 0, "\x1b[?997;2n"}, Case{true, 2, nullptr},
                        Case{false, 1, nullptr}}) {
    SCOPED_TRACE(fmt::format("2031 {} scheme {}", c.mode_2031, c.scheme));
    Model m;
    m.send(request::Answering{true});
    if (c.mode_2031) m.feed("\x1b[?2031h");
    VtAnswers a;
    a.scheme = c.scheme;
    m.send(request::Answers{a});
    m.fence();
    auto writes = m.skipped_of<reply::PtyWrite>();
    if (c.expect == nullptr) {
      EXPECT_TRUE(writes.empty());
    } else {
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_EQ(writes[0].bytes, c.expect);
    }
  }
}

TEST(ModelThread, ProgramStatusTitlesAndProgressAreReported) {
  Model m;
  std::vector<ReportItem> items;
  // Fencing after each step keeps the steps in separate batches. skipped is emptied so that a
  // report is not collected twice.
  auto collect = [&] {
    m.fence();
    for (auto& r : m.skipped_of<reply::Reports>()) items.insert(items.end(), r.items.begin(), r.items.end());
    m.skipped.clear();
  };
  m.feed("\x1b]7501;working:id=a\x1b\\");
  collect();
  m.feed("\x1b]7501;blocked:id=b\x07");
  collect();
  m.feed("\x1b]2;ti");  // a title split across two reads
  m.feed("tle\x07");
  collect();
  m.feed("\x1b]7501;clear:id=b\x07\x1b]9;4;1;50\x07");
  collect();
  m.feed("\x1b]7501;clear\x07");
  collect();
  // Clearing b brings back a's status 1, since a is still working; clearing without an id leaves
  // none, reported as 255. In the fourth step the progress item comes before the status although
  // its bytes were fed after.
  const std::vector<ReportItem> want = {
      item::AgentStatus{1}, item::AgentStatus{3},   item::Title{"title"}, item::Progress{status::Progress::active},
      item::AgentStatus{1}, item::AgentStatus{255},
  };
  EXPECT_EQ(items, want);
}

TEST(ModelThread, FocusReportingIsAnnouncedWhenTurnedOn) {
  Model m;
  m.feed("\x1b[?1004h\x1b[?2004h");
  // The encoders have to be up to date before the reply goes out, since a receiver may read them
  // straight away, as this test does.
  m.wait_for<reply::FocusReporting>();
  std::lock_guard lock(m.input_->mutex);
  EXPECT_TRUE(m.input_->encoders.focus_reporting);
  EXPECT_TRUE(m.input_->encoders.bracketed_paste);
}

TEST(ModelThread, TickCarriesScreenText) {
  Model m(3, 10);
  m.send(request::Watch{true, true});
  auto first = m.wait_for<reply::Tick>();
  // Three blank rows are joined by two line breaks. The first tick counts as changed although
  // nothing was fed; the third comes without new output and reports zero bytes.
  EXPECT_EQ(first.text, "\n\n");
  EXPECT_TRUE(first.changed);
  m.feed("hi");
  auto second = m.wait_for<reply::Tick>();
  EXPECT_EQ(second.text, "hi\n\n");
  EXPECT_EQ(second.bytes, 2u);
  EXPECT_TRUE(second.changed);
  auto third = m.wait_for<reply::Tick>();
  EXPECT_FALSE(third.changed);
  EXPECT_EQ(third.bytes, 0u);
}

TEST(ModelThread, HandoffSnapshotRestoresTheSameScreen) {
  const std::string screen = "\x1b]2;my title\x07prompt$ ls\r\n\x1b[32mgreen\x1b[m file\r\n$ ";
  Model m(24, 80);
  m.feed(seq_output(40));
  m.feed(screen);
  auto before = m.fence(true);
  boost::asio::io_context ctx;
  auto [tx, rx] = async::OneShot<HandoffSnapshot>::make(ctx.get_executor());
  m.end_with(request::Handoff{std::move(tx)});
  // try_receive does not wait and the io_context is never run, so the snapshot must have been
  // delivered by the time end_with returns. The inner optional tells whether there is a snapshot
  // in it.
  auto native = rx.try_receive();
  ASSERT_TRUE(native && native->has_value());

  Model restored(24, 80, **native);
  auto after = restored.fence(true);
  EXPECT_EQ(after.grid.cells, before.grid.cells);
  EXPECT_EQ(after.grid.cursor_x, before.grid.cursor_x);
  EXPECT_EQ(after.grid.title, "my title");
  EXPECT_EQ(std::get<HistoryRows>(*after.history).rows, std::get<HistoryRows>(*before.history).rows);
}

TEST(ModelThread, EndsOnStopClosedQueueAndClosedReplies) {
  {
    Model m;
    m.end_with(request::Stop{});
  }
  {
    Model m;
    m.end_with(std::nullopt);
  }
  {
    Model m;
    m.close_replies();
    // The request gives the thread a reply to send, and that is where it can find the channel
    // closed.
    m.send(request::Snapshot{{"c", 1}, false, false});
    // The queue stays open: this joins only when the thread noticed the
    // closed reply channel.
    m.join();
  }
}

TEST(ModelThread, ThreadIsNamedPlaxondVt) {
  Model m;
  // The fence's reply proves that the thread is running, so its name can be looked for. Linux
  // lists a process's threads under /proc/self/task, so a model thread left over from another test
  // in this process would be counted as well.
  m.fence();
  int named = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    named += name == "plaxond-vt";
  }
  EXPECT_EQ(named, 1);
}

TEST(ModelThread, UndecodableCarriedSnapshotGivesABlankModel) {
  // Three bytes that can't be decoded must not fail the start: the model takes the size it was
  // asked for and answers without an error.
  Model m(5, 20, protocol::Bytes{1, 2, 3});
  auto snap = m.fence();
  ASSERT_FALSE(snap.error);
  EXPECT_EQ(snap.grid.rows, 5);
  EXPECT_EQ(snap.grid.cols, 20);
}

}  // namespace
}  // namespace plaxon::session::model::testing
