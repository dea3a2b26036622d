// The terminal model end to end: the real daemon, clients that render from
// snapshots, scrollback, grid diffs and the terminal stream, pastes and
// resizes reaching the program, and a late client seeing the same screen.
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <thread>

#include "daemon_fixture.hpp"
#include "protocol/control.hpp"
#include "protocol/event.hpp"
#include "protocol/frame_fd.hpp"

namespace plaxon::e2e {
namespace {

namespace ctl = protocol::control;
using protocol::Control;

/// A screen kept from "S" cells and "G" rows, as a grid client draws it.
struct Screen {
  // Both stay 0 until a snapshot made of cells arrives, so a diff that comes first does not match
  // the size and is ignored.
  std::uint16_t rows = 0, cols = 0;
  // Row by row, rows * cols of them: the cell at row r, column c is at r * cols + c.
  std::vector<protocol::Cell> cells;
  bool alt = false;

  void apply(const protocol::Frame& frame) {
    // A snapshot in native or vt form carries no cells to draw here, so it is passed over and the
    // screen keeps its state.
    if (auto* s = frame.get<protocol::Snapshot>(); s && !s->native && !s->vt) {
      // A cell snapshot replaces everything, size included, which is how a keyframe or a resize
      // takes effect.
      rows = s->rows, cols = s->cols, cells = s->cells, alt = s->alt_screen;
    } else if (auto* g = frame.get<protocol::GridDiff>(); g && g->rows == rows && g->cols == cols) {
      // A dirty row overwrites the screen from its own first column: row 2 on 80 columns starts at
      // cell 160. The size check above keeps that offset inside the cells.
      for (const auto& row : g->dirty_rows)
        std::copy(row.cells.begin(), row.cells.end(), cells.begin() + std::size_t{row.row} * cols);
      alt = g->alt_screen;
    }
  }
  // One line per row, trailing blanks cut and a newline added. Codes outside 1 to 127 turn into a
  // blank, so columns keep their place but such characters cannot be compared through this text.
  std::string text() const {
    std::string out;
    for (std::uint16_t r = 0; r < rows; ++r) {
      std::string line;
      for (std::uint16_t c = 0; c < cols; ++c) {
        const auto cp = cells[std::size_t{r} * cols + c].codepoint;
        line += cp > 0 && cp < 128 ? static_cast<char>(cp) : ' ';
      }
      // On an all-blank row the search gives npos, and npos + 1 wraps to 0, so the whole line is
      // erased and an empty one remains.
      line.erase(line.find_last_not_of(' ') + 1);
      out += line + "\n";
    }
    return out;
  }
};

// The same rendering as Screen::text, for n cells of a flat array. The caller must keep from + n
// within the array.
std::string row_text(const std::vector<protocol::Cell>& cells, std::size_t from, std::size_t n) {
  std::string line;
  for (std::size_t i = from; i < from + n; ++i)
    line += cells[i].codepoint > 0 && cells[i].codepoint < 128 ? static_cast<char>(cells[i].codepoint) : ' ';
  line.erase(line.find_last_not_of(' ') + 1);
  return line;
}

/// One letter per frame: S, H, G, D, E[tag], C.
std::string kind_of(const protocol::Frame& frame) {
  if (frame.is<protocol::Snapshot>()) return "S";
  if (frame.is<protocol::History>()) return "H";
  if (frame.is<protocol::GridDiff>()) return "G";
  if (frame.is<protocol::Data>()) return "D";
  // The tag is part of the kind, so a test can wait for one particular event, such as "E[ready]".
  if (auto* e = frame.get<protocol::Event>()) return "E[" + std::string(protocol::event_tag(*e)) + "]";
  if (frame.is<Control>()) return "C";
  return "?";
}

// Each test gets a daemon that sends a keyframe at every third change, few enough for a short test
// to see several.
class ModelE2e : public DaemonTest {
 protected:
  // The variable has to be set before start(), and is removed afterwards so that it does not leak
  // into daemons started by other tests of this process.
  void SetUp() override {
    DaemonTest::SetUp();
    ::setenv("PLAXOND_KEYFRAME_EVERY", "3", 1);  // the daemon inherits it
    start();
    ::unsetenv("PLAXOND_KEYFRAME_EVERY");
  }

  // The capabilities decide which frames the client is sent, so each test picks its way of
  // rendering here. The size defaults to 24 by 80, on which the row numbers expected below rest.
  Client attach_with(std::vector<std::string> caps, const std::string& target,
                     protocol::AttachMode mode = protocol::AttachMode::interact, std::uint16_t rows = 24,
                     std::uint16_t cols = 80) {
    ctl::Attach request;
    request.target = target;
    request.mode = mode;
    request.rows = rows;
    request.cols = cols;
    return attach(std::move(request), std::move(caps));
  }

  /// Reads frames until `done` holds for the frames so far.
  std::vector<protocol::Frame> read_until(Client& c,
                                          const std::function<bool(const std::vector<protocol::Frame>&)>& done,
                                          std::chrono::milliseconds deadline = kDeadline) {
    // `done` is called first with no frames and then once after each new one. Predicates therefore
    // check for empty before back(), and may apply back() to a screen without applying a frame
    // twice.
    std::vector<protocol::Frame> frames;
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done(frames)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // A timeout is not reported: the caller gets the frames read so far and must itself check
      // that what it waited for is there.
      if (left.count() <= 0) break;
      auto frame = c.next(left);
      if (!frame) break;
      frames.push_back(std::move(*frame));
    }
    return frames;
  }

  // A failed ASSERT leaves this helper, not the test that called it; the test is marked as failed
  // but runs on.
  static void send_event(Client& c, const protocol::Event& event) {
    const std::string json = protocol::event_to_json(event);
    ASSERT_TRUE(protocol::write_frame_fd(c.fd(), protocol::FrameKind::Event,
                                         std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size())));
  }

  /// Waits until a raw observer has seen `text` in the session's output.
  void wait_for_output(const std::string& id, std::string_view text) {
    // Attaches as an observer so that the write token stays free for the client under test; the
    // watcher detaches on return.
    Client watcher = attach(id, protocol::AttachMode::observe);
    ASSERT_TRUE(watcher.expect_output(text)) << watcher.output();
  }
};

TEST_F(ModelE2e, SnapshotThenReadyThenScrollbackThenLiveOutput) {
  const std::string id = create({"/bin/sh", "-c", "seq 1 200; read x; echo after-$x; sleep 60"});
  // All 200 lines must be out before the client attaches, or some would reach it as live output
  // instead of scrollback.
  wait_for_output(id, "200\r\n");
  Client c = attach_with({"events", "snapshot", "scrollback"}, id);
  auto frames = read_until(c, [](const auto& f) { return !f.empty() && kind_of(f.back()) == "E[ready]"; });
  ASSERT_GE(frames.size(), 2u);
  // The snapshot has to be the frame directly before "ready".
  auto* snapshot = frames[frames.size() - 2].get<protocol::Snapshot>();
  ASSERT_NE(snapshot, nullptr);
  const std::string repaint(snapshot->vt->begin(), snapshot->vt->end());
  EXPECT_NE(repaint.find("200"), std::string::npos);
  EXPECT_EQ(repaint.find("\r\n1\r\n"), std::string::npos);  // the first lines are scrollback now

  // The shell blocks in `read` until this line, so any "after-go" is output made after the attach.
  c.send_data("go\r");
  std::vector<std::string> order;
  std::vector<std::string> scrollback;
  // The predicate ignores the frames and looks at the client's collected output, which grows as
  // frames are read.
  auto rest = read_until(c, [&](const auto&) { return c.output().find("after-go") != std::string::npos; });
  for (const auto& frame : rest) {
    // A chunk holds several rows in one flat array; they are appended in the order received,
    // across chunks.
    if (auto* h = frame.get<protocol::History>())
      for (std::uint16_t r = 0; r < h->rows; ++r)
        scrollback.push_back(row_text(h->cells, std::size_t{r} * h->cols, h->cols));
    const std::string kind = kind_of(frame);
    // Runs of one kind are folded into one entry: H H D D becomes H D.
    if (order.empty() || order.back() != kind) order.push_back(kind);
  }
  ASSERT_FALSE(scrollback.empty());
  // After 200 lines the cursor stands on row 201. A screen of 24 rows then shows 178 to 200 and
  // the blank cursor row, which leaves 201 - 24 = 177 lines above it.
  EXPECT_EQ(scrollback.front(), "177");  // newest first: the row just above the screen
  EXPECT_EQ(scrollback.back(), "1");
  EXPECT_EQ(scrollback.size(), 177u);
  // Every "H" chunk comes before the live output of the typed line.
  auto last_history = std::find(order.rbegin(), order.rend(), "H");
  auto first_data = std::find(order.begin(), order.end(), "D");
  ASSERT_NE(first_data, order.end());
  // The left side turns the reverse iterator into a forward index. For H D it is 2 - 1 - 1 = 0,
  // below the index 1 of the first D.
  EXPECT_LT(order.rend() - last_history - 1, first_data - order.begin());
  EXPECT_NE(c.output().find("after-go"), std::string::npos);
}

TEST_F(ModelE2e, GridDiffsWithAKeyframeEveryThird) {
  // Each line waits for a key that is sent once the line before it is on the
  // screen: every line takes a change of the model of its own, however slow
  // the daemon runs.
  const std::string id =
      create({"/bin/sh", "-c", "stty -echo; for i in 1 2 3 4 5 6 7 8; do read x; echo line$i; done; sleep 60"});
  Client c = attach_with({"events", "snapshot", "grid_diff"}, id);
  Screen screen;
  auto first = read_until(c, [](const auto& f) { return !f.empty() && kind_of(f.back()) == "E[ready]"; });
  for (const auto& frame : first) screen.apply(frame);
  // Diffs only apply at a matching size, so without this first cell snapshot the rest of the test
  // would draw nothing.
  ASSERT_EQ(screen.rows, 24u);
  std::vector<std::uint32_t> seqs;
  std::size_t keyframes = 0;
  std::vector<protocol::Frame> frames;
  for (int i = 1; i <= 8; ++i) {
    c.send_data("\r");
    const std::string line = "line" + std::to_string(i);
    // Each frame is drawn and counted as it arrives, so reading stops at the very frame that
    // brings the line and the next key is sent after it.
    auto more = read_until(c, [&](const auto& f) {
      if (f.empty()) return false;
      screen.apply(f.back());
      if (auto* g = f.back().template get<protocol::GridDiff>()) seqs.push_back(g->seq);
      if (f.back().template is<protocol::Snapshot>()) ++keyframes;
      return screen.text().find(line) != std::string::npos;
    });
    // read_until also returns on a timeout, hence the second look for the line.
    ASSERT_NE(screen.text().find(line), std::string::npos) << screen.text();
    std::move(more.begin(), more.end(), std::back_inserter(frames));
  }
  EXPECT_NE(screen.text().find("line1\nline2\n"), std::string::npos) << screen.text();
  // Eight changes in a row include at least two whose number divides by three, and those arrive as
  // snapshots.
  EXPECT_GE(keyframes, 2u);
  ASSERT_GE(seqs.size(), 3u);
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    // Changes 3 and 6 would come as snapshots, so the diffs carry numbers such as 1, 2, 4, 5, 7,
    // 8: rising, with gaps, and none divisible by three.
    EXPECT_NE(seqs[i] % 3, 0u) << seqs[i];  // every third diff came as a keyframe
    if (i) {
      EXPECT_GT(seqs[i], seqs[i - 1]);
    }
  }
  // No raw bytes reach a grid-diff client.
  for (const auto& frame : frames) EXPECT_FALSE(frame.is<protocol::Data>());
}

TEST_F(ModelE2e, PasteInPartsReachesCatAsOneBracketedBlock) {
  // The program turns on bracketed paste before it prints READY, so waiting for READY ensures the
  // mode is set. `cat -v` shows the escape byte as ^[, which makes the paste markers searchable.
  const std::string id = create({"/bin/sh", "-c", "printf '\\033[?2004hREADY\\n'; exec cat -v"});
  wait_for_output(id, "READY");
  Client c = attach_with({"events", "snapshot", "vt_stream", "vt_input"}, id);
  auto frames = read_until(c, [](const auto& f) { return !f.empty() && kind_of(f.back()) == "E[stream_position]"; });
  ASSERT_GE(frames.size(), 3u);
  // The stream client starts from a native snapshot, with one frame between it and
  // "stream_position".
  EXPECT_TRUE(frames[frames.size() - 3].get<protocol::Snapshot>()->native.has_value());
  // The first two parts are flagged true and the last false. The program should see one start
  // marker before "one" and one end marker after "three", with none in between.
  send_event(c, protocol::event::Paste{"one ", true});
  send_event(c, protocol::event::Paste{"two ", true});
  send_event(c, protocol::event::Paste{"three\n", false});
  // The terminal hands `cat` whole lines, so the return pushes out what follows the pasted
  // newline, the end marker included.
  c.send_data("\r");
  ASSERT_TRUE(c.expect_output("^[[201~")) << c.output();
  EXPECT_NE(c.output().find("^[[200~one two three"), std::string::npos) << c.output();
  EXPECT_EQ(c.output().find("^[[201~o"), std::string::npos) << c.output();
}

TEST_F(ModelE2e, TheSizeOwnersResizeReachesTheProgram) {
  const std::string id = create({"/bin/sh", "-c", "read x; stty size; sleep 60"});
  Client c = attach_with({"events", "snapshot", "viewport"}, id);
  read_until(c, [](const auto& f) { return !f.empty() && kind_of(f.back()) == "E[ready]"; });
  // 30 rows by 100 columns, the reverse order of a width-by-height notation.
  const auto viewport = protocol::encode_viewport({30, 100, true});
  ASSERT_TRUE(protocol::write_frame_fd(c.fd(), protocol::FrameKind::Viewport, viewport));
  // A fresh snapshot at the new size, then "ready", then "resized" (held behind the barrier).
  auto resized = read_until(c, [](const auto& f) { return !f.empty() && kind_of(f.back()) == "E[resized]"; });
  std::string kinds;
  for (const auto& frame : resized) {
    kinds += kind_of(frame);
    // Any snapshot sent after the resize must have the new width; one still at 80 columns would
    // fail here.
    if (auto* s = frame.get<protocol::Snapshot>()) {
      EXPECT_EQ(s->cols, 100u);
    }
  }
  // The kinds are joined into one string, so other frames may come first but none may fall between
  // these three.
  EXPECT_NE(kinds.find("SE[ready]E[resized]"), std::string::npos) << kinds;
  // `stty size` runs only after this key, when "resized" has been seen, so it cannot report the
  // old size by being early.
  c.send_data("\r");
  EXPECT_TRUE(c.expect_output("30 100")) << c.output();
}

TEST_F(ModelE2e, TheWritersXtversionReachesTheProgramPrintableAndNothingElse) {
  // With min 0 and time 10 a read gives up after one second without input. `cat` takes that as the
  // end of its input, and END marks that the whole answer has been printed.
  const std::string id = create({"/bin/sh", "-c",
                                 "read x; stty -icanon -echo min 0 time 10; printf '\\033[>q'; cat -v; echo END; "
                                 "sleep 60"});
  // The attach request is built by hand because attach_with cannot carry answers.
  Client c = client({"events", "vt_answers"});
  ctl::Attach request;
  request.target = id;
  // The name holds an escape byte and a bell byte among printable text.
  request.answers = protocol::AnswersSpec{"evil\x1b]0;pwn\x07 term 1.0", {}, {}, {}, {}, true};
  request.seq = ++next_seq_;
  ASSERT_TRUE(c.request(Control(request), *request.seq).is<ctl::Attached>());
  // The program sends its query after this key, when the client and its answers are attached.
  c.send_data("\r");
  ASSERT_TRUE(c.expect_output("END")) << c.output();
  EXPECT_NE(c.output().find("^[P>|evil]0;pwn term 1.0^[\\"), std::string::npos) << c.output();
  // ^G is how `cat -v` would show the bell byte.
  EXPECT_EQ(c.output().find("^G"), std::string::npos) << c.output();
}

TEST_F(ModelE2e, AStreamClientResumesWhereItLeftOff) {
  const std::string id = create({"/bin/sh", "-c", "echo first; read x; echo second-$x; sleep 60"});
  wait_for_output(id, "first");
  const std::vector<std::string> caps = {"events", "snapshot", "vt_stream", "vt_resume"};
  // Declared outside the block, as it must outlive the first client, whose place in the stream it
  // records.
  protocol::event::StreamPosition position;
  {
    Client c = attach_with(caps, id);
    auto frames = read_until(c, [](const auto& f) { return !f.empty() && kind_of(f.back()) == "E[stream_position]"; });
    ASSERT_FALSE(frames.empty());
    position = *frames.back().get<protocol::Event>()->get_if<protocol::event::StreamPosition>();
    // "first" was printed before the attach, so the stream has already moved past 0.
    EXPECT_GT(position.offset, 0u);
  }
  // The next attachment takes the write token only once this one is gone.
  ASSERT_TRUE(list_until([&](const ctl::Sessions& s) {
    return std::any_of(s.sessions.begin(), s.sessions.end(),
                       [&](const auto& info) { return info.id == id && info.attached_clients == 0; });
  }));
  {
    // Makes output while the stream client is away; the resume below has to deliver exactly this.
    Client writer = attach(id);
    writer.send_data("go\r");
    ASSERT_TRUE(writer.expect_output("second-go"));
  }
  Client c = client(caps);
  ctl::Attach request;
  request.target = id;
  request.mode = protocol::AttachMode::observe;
  // Hands back the recorded position unchanged.
  request.resume = protocol::ResumeSpec{position.epoch, position.offset, position.markers};
  request.seq = ++next_seq_;
  ASSERT_TRUE(c.request(Control(request), *request.seq).is<ctl::Attached>());
  auto frames = read_until(c, [](const auto& f) { return !f.empty() && kind_of(f.back()) == "E[stream_resumed]"; });
  ASSERT_FALSE(frames.empty());
  // Resuming replays bytes; a snapshot would mean the daemon had started the client afresh.
  for (const auto& frame : frames) EXPECT_FALSE(frame.is<protocol::Snapshot>());
  EXPECT_EQ(c.output().find("first"), std::string::npos) << c.output();  // only what came after
  EXPECT_NE(c.output().find("second-go"), std::string::npos) << c.output();
  auto* resumed = frames.back().get<protocol::Event>()->get_if<protocol::event::StreamResumed>();
  EXPECT_EQ(resumed->offset, position.offset);
  // The replay must fill the gap exactly, with no byte lost or sent twice. If the offset was 7,
  // after "first" and its line end, then the echoed "go" and "second-go" with their line ends add
  // 4 + 11 = 15, and live is 22.
  EXPECT_EQ(resumed->live, position.offset + c.output().size());
}

TEST_F(ModelE2e, ALateClientSeesTheSameFullScreenAsOneAttachedAllAlong) {
  // After the key the program enters the alternate screen, clears it and writes at row 5 column
  // 10, row 10 column 3 and the top left corner, out of screen order so that cursor moves matter.
  const std::string id = create({"/bin/sh", "-c",
                                 "read x; printf '\\033[?1049h\\033[2J\\033[5;10HHELLO-ALT\\033[10;3Hsecond "
                                 "row\\033[1;1Htop'; sleep 60"});
  Client early = attach_with({"events", "snapshot", "grid_diff"}, id);
  Screen along;
  for (const auto& frame :
       read_until(early, [](const auto& f) { return !f.empty() && kind_of(f.back()) == "E[ready]"; }))
    along.apply(frame);
  early.send_data("\r");
  // Waits for "top" as well, since it is written last: the text alone at row 10 could be a
  // half-drawn screen.
  read_until(early, [&](const auto& f) {
    if (!f.empty()) along.apply(f.back());
    return along.text().find("second row") != std::string::npos && along.text().find("top") == 0;
  });
  ASSERT_TRUE(along.alt);

  // An observer, because the early client still holds the write token.
  Client late = attach_with({"events", "snapshot", "grid_diff"}, id, protocol::AttachMode::observe);
  Screen fresh;
  for (const auto& frame :
       read_until(late, [](const auto& f) { return !f.empty() && kind_of(f.back()) == "E[ready]"; }))
    fresh.apply(frame);
  EXPECT_TRUE(fresh.alt);
  // One screen was built from diffs, the other from a single snapshot. Characters are compared,
  // not colours or other attributes.
  EXPECT_EQ(fresh.text(), along.text());
  // Column 10 counts from 1, so nine blanks stand before the text.
  EXPECT_NE(fresh.text().find("         HELLO-ALT"), std::string::npos) << fresh.text();
}

// A flood scrolled through an attached grid client must not take the
// daemon down (a too-small model thread stack once crashed it here).
TEST_F(ModelE2e, AFloodScrollingPastAnAttachedClientLeavesTheDaemonServing) {
  const std::string id = create({"/bin/sh", "-c", "read x; seq 1 2000000; echo FLOOD-DONE; sleep 60"});
  Client c = attach_with({"events", "snapshot", "grid_diff"}, id, protocol::AttachMode::interact, 50, 100);
  Screen screen;
  for (const auto& frame : read_until(c, [](const auto& f) { return !f.empty() && kind_of(f.back()) == "E[ready]"; }))
    screen.apply(frame);
  c.send_data("\r");
  // Generous: the model takes the whole flood (a sanitizer build is slow).
  read_until(
      c,
      [&](const auto& f) {
        // Frames are drawn as they come, since diffs build on the state before them.
        if (!f.empty()) screen.apply(f.back());
        return screen.text().find("FLOOD-DONE") != std::string::npos;
      },
      120s);
  // The last number directly above the marker shows that the end of the flood was drawn in order.
  EXPECT_NE(screen.text().find("2000000\nFLOOD-DONE"), std::string::npos) << screen.text();
  // A fresh listing proves that the daemon still answers and still has the session.
  EXPECT_TRUE(list_until([&](const ctl::Sessions& s) {
    return std::any_of(s.sessions.begin(), s.sessions.end(), [&](const auto& info) { return info.id == id; });
  }));
}

}  // namespace
}  // namespace plaxon::e2e

namespace plaxon::e2e {
namespace {

// Output without pause or end, so a client that stops reading falls behind. `seq` steps in where
// the file is missing.
constexpr auto kFlood = "while :; do cat /etc/services 2>/dev/null || seq 1 2000; done";

/// A client that renders from snapshots, on a small receive buffer.
class SlowReader : public ModelE2e {
 protected:
  // The frames sent on attaching are left unread, so the first snapshot is still to come when a
  // test begins to read.
  Client attach_slow(const std::string& id) {
    Client c = attach_with({"events", "snapshot"}, id);
    // With little room in the kernel, data soon backs up into the daemon, where the stall is
    // noticed.
    int small = 4096;
    ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    return c;
  }

  // Reads the daemon's log anew at each call and counts over its whole life, not since the last
  // call.
  std::size_t log_count(std::string_view text) const {
    const std::string log = daemon_stderr();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  // n is a total: the second stall is awaited with 2. It returns at once when the log already
  // holds that many.
  bool log_reaches(std::string_view text, std::size_t n, std::chrono::seconds deadline = 60s) const {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (log_count(text) < n) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // Gives 0 both for a session without clients and for one that did not show up in the list.
  std::size_t attached_clients(const std::string& id) {
    auto listed = list_until([&](const ctl::Sessions& s) {
      return std::any_of(s.sessions.begin(), s.sessions.end(), [&](const auto& info) { return info.id == id; });
    });
    if (!listed) return 0;
    for (const auto& info : listed->sessions)
      if (info.id == id) return info.attached_clients;
    return 0;
  }
};

TEST_F(SlowReader, ResynchronisedEachTimeItStallsAndNeverDropped) {
  const std::string id = create({"/bin/sh", "-c", kFlood});
  Client c = attach_slow(id);
  std::size_t snapshots = 0;
  // The client reads nothing while the log is polled, which is what makes it stall; it then
  // catches up and stalls again in the next round.
  for (std::size_t round = 1; round <= 3; ++round) {
    // It stops reading: the daemon resynchronises it instead of dropping it.
    ASSERT_TRUE(log_reaches("resyncing client", round)) << daemon_stderr();
    // It reads again: a fresh snapshot, then the "resynced" event.
    auto frames = read_until(c, [&](const auto& f) { return !f.empty() && kind_of(f.back()) == "E[resynced]"; });
    snapshots += std::count_if(frames.begin(), frames.end(), [](const auto& f) { return kind_of(f) == "S"; });
    // One more than the rounds, because the snapshot from attaching is read in round 1: at least 2
    // there, 3 and 4 after.
    EXPECT_GE(snapshots, round + 1);
  }
  EXPECT_EQ(log_count("dropping slow client"), 0u) << daemon_stderr();
  // Still the same attachment after three stalls.
  EXPECT_EQ(attached_clients(id), 1u);
}

// Shortens the time a stalled client is given, so that a test can wait for the drop.
class NeverReader : public SlowReader {
 protected:
  void SetUp() override {
    ::setenv("PLAXOND_STALLED_CLIENT_SECONDS", "3", 1);  // the daemon inherits it
    // The base SetUp starts the daemon, so the variable must be in place before this call.
    SlowReader::SetUp();
    ::unsetenv("PLAXOND_STALLED_CLIENT_SECONDS");
  }
};

TEST_F(NeverReader, DroppedOnceItTookNothingForTheBound) {
  const std::string id = create({"/bin/sh", "-c", kFlood});
  // Nothing reads from this client until the daemon has dropped it.
  Client c = attach_slow(id);
  // A resync is tried first; the drop follows when the client takes nothing of that either.
  ASSERT_TRUE(log_reaches("resyncing client", 1)) << daemon_stderr();
  ASSERT_TRUE(log_reaches("dropping slow client", 1)) << daemon_stderr();
  // The bound in the message is the 3 set in SetUp, which shows that the daemon took the setting.
  EXPECT_NE(daemon_stderr().find("it took no output for 3 s"), std::string::npos) << daemon_stderr();
  EXPECT_TRUE(c.expect_closed(60s));
  EXPECT_EQ(attached_clients(id), 0u);
}

}  // namespace
}  // namespace plaxon::e2e
