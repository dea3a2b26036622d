// The session task's side of the terminal model, without a thread: what is
// sent to the model, and how its replies reach attachments and the program.
#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "fake_ports.hpp"
#include "session/core.hpp"
#include "vt/input.hpp"

namespace plaxon::session {
namespace {

namespace asio = boost::asio;
namespace ev = protocol::event;
using protocol::ErrorCode;

// The receiving end of one attachment. The budget is shared with the core, so a test can see how
// many bytes are charged to the connection or fill it up on purpose.
struct Client {
  std::string id;
  async::Receiver<SessionOutput> rx;
  std::shared_ptr<OutboundBudget> budget;

  // Takes what is there now and doesn't wait, which is enough because the core delivers within the
  // call under test. Items are moved out, so the next call returns just what came since.
  std::vector<SessionOutput> take() {
    std::vector<SessionOutput> items;
    while (auto item = rx.try_receive()) items.push_back(std::move(*item));
    return items;
  }
};

/// One letter per item: S snapshot, H history, G grid diff, D bytes,
/// E event (its tag follows in brackets), M message.
std::string shape(const std::vector<SessionOutput>& items) {
  std::string out;
  for (const auto& item : items) {
    if (std::holds_alternative<output::Snapshot>(item)) out += "S";
    if (std::holds_alternative<output::History>(item)) out += "H";
    if (std::holds_alternative<output::GridDiff>(item)) out += "G";
    if (std::holds_alternative<output::StreamBytes>(item)) out += "D";
    if (std::holds_alternative<output::Message>(item)) out += "M";
    if (auto* e = std::get_if<output::Event>(&item)) out += "E[" + std::string(protocol::event_tag(e->event)) + "]";
  }
  return out;
}

Chunk chunk_of(std::string_view text) {
  return std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
}

std::vector<protocol::Cell> row_of(std::uint16_t cols) { return std::vector<protocol::Cell>(cols); }

// The core runs against fake ports in the test's own thread: requests to the model land in sent
// and snapshots, bytes for the program in written. Model replies are handed in by the test,
// through serve_snapshot or on_model_reply, so it decides how late they come and what happens in
// between.
class ModelCoreTest : public ::testing::Test {
 protected:
  ModelCoreTest() {
    // The command is "vim" because the core resizes shells differently: the resize test relies on
    // a program that isn't one.
    core = std::make_unique<SessionCore>(SessionIdentity{"s1", "s1", "", "vim", 0, 0, {}}, pty::WindowSize{24, 80},
                                         EventBroadcast::make(kEventBroadcastCapacity), fake.ports());
    input = std::make_shared<model::SharedInputState>();
    core->set_input_state(input);
    core->allow_answering();
  }

  // interact defaults to true, and the first such client becomes the writer. Tests that want a
  // mere onlooker turn it off, which also keeps writer events out of the expected shapes.
  struct Opts {
    bool interact = true, snapshot = false, scrollback = false, grid = false, stream = false;
    std::optional<AnswerSettings> answers = std::nullopt;
    std::optional<protocol::ResumeSpec> resume = std::nullopt;
    std::shared_ptr<OutboundBudget> budget = nullptr;  ///< the connection's; fresh when none
  };
  Client attach(std::string id, Opts o) {
    auto [tx, rx] = async::make_channel<SessionOutput>(io.get_executor());
    auto [reply_tx, reply_rx] = async::make_channel<protocol::control::Attached>(io.get_executor());
    Client c{id, std::move(rx), o.budget ? o.budget : std::make_shared<OutboundBudget>()};
    command::Attach a;
    a.client_id = id;
    a.flags.interact = o.interact;
    a.rows = 24;
    a.cols = 80;
    // Grid and stream clients start from a snapshot as well, so either flag turns the snapshot on.
    a.flags.snapshot = o.snapshot || o.grid || o.stream;
    a.flags.scrollback = o.scrollback;
    a.flags.grid_diff = o.grid;
    a.flags.vt_stream = o.stream;
    a.answers = o.answers;
    a.resume_point = o.resume;
    a.output = tx;
    // Two attachments given the same budget count as one connection, which is what attaching again
    // on a live connection needs.
    a.budget = c.budget;
    a.reply = reply_tx;
    core->attach(std::move(a));
    return c;
  }

  /// Where the stream stands, as a stream client that attaches now is told.
  ev::StreamPosition stream_position() {
    // This attaches a real client and so adds an entry to snapshots. Tests that count requests
    // have to call it before they note the count.
    Client p = attach("position", {.interact = false, .stream = true});
    core->serve_snapshot(reply_for("position"));
    ev::StreamPosition position;
    for (const auto& item : p.take())
      if (auto* e = std::get_if<output::Event>(&item))
        if (auto* at = e->event.get_if<ev::StreamPosition>()) position = *at;
    core->detach("position");
    return position;
  }

  /// A successful snapshot reply for the client's latest request.
  model::VtSnapshot reply_for(const std::string& id, std::size_t history_rows = 0) {
    // The loop keeps the last match, so the ticket carries the sequence number of the newest
    // request. A reply built earlier goes out of date once the client asks again.
    const SnapshotRequest* last = nullptr;
    for (const auto& r : snapshots)
      if (r.client_id == id) last = &r;
    EXPECT_NE(last, nullptr);
    model::VtSnapshot s;
    s.ticket = {id, last ? last->seq : 0};
    s.grid.rows = 24;
    s.grid.cols = 80;
    s.grid.cells.resize(24 * 80);
    s.vt = protocol::Bytes{'h', 'i'};
    // Native bytes and history are filled in when the request asked for them, as a stream client
    // or one with scrollback does.
    if (last && last->native) s.native = protocol::Bytes{'n'};
    if (last && last->scrollback) {
      model::HistoryRows rows;
      for (std::size_t i = 0; i < history_rows; ++i) rows.rows.push_back(row_of(80));
      rows.total = history_rows;
      s.history = rows;
    }
    return s;
  }

  // Copies the requests of one type in the order they were sent, over the whole test, so counts
  // include those made by earlier steps.
  template <class R>
  std::vector<R> sent_of() const {
    std::vector<R> out;
    for (const auto& r : sent)
      if (auto* v = std::get_if<R>(&r)) out.push_back(*v);
    return out;
  }

  // Sets what the model thread would set after the program switched modes, under the mutex that
  // guards the shared encoders.
  void set_modes(const vt::InputModes& modes) {
    std::lock_guard lock(input->mutex);
    vt::sync_input_encoders(input->encoders, modes);
  }

  // Order matters here. The references below are bound to members of fake, so fake has to come
  // first, and the core, which uses its ports, has to be destroyed before it.
  asio::io_context io;
  FakePorts fake;
  std::string& written = fake.written;
  std::vector<SnapshotRequest>& snapshots = fake.snapshots;
  std::vector<model::VtRequest>& sent = fake.sent;
  ModelFeed& feed_answer = fake.feed_answer;
  std::unique_ptr<SessionCore> core;
  std::shared_ptr<model::SharedInputState> input;
};

TEST_F(ModelCoreTest, SnapshotThenReadyThenFirstChunkThenHeldOutputThenTheRestOfTheScrollback) {
  Client c = attach("c", {.snapshot = true, .scrollback = true});
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_TRUE(snapshots[0].scrollback);
  EXPECT_EQ(shape(c.take()), "");  // everything waits behind the barrier
  // This chunk came after the snapshot was asked for, so it is held and must follow the snapshot,
  // or the client would draw it on a screen it doesn't have yet.
  core->handle_output(chunk_of("meanwhile"));
  core->serve_snapshot(reply_for("c", 120));
  // 120 rows at 80 columns: chunks of 51, 51 and 18 rows.
  EXPECT_EQ(shape(c.take()), "SE[ready]HDME[writer_changed]E[roster]");
  EXPECT_TRUE(core->history_pending());
  core->handle_output(chunk_of("live"));
  // Each step sends one chunk, so live output can get in between; here "live" overtakes both
  // remaining chunks. The offset counts rows from 1: 51 and 51 rows are gone, so the last chunk
  // starts at 103 and holds 18.
  core->deliver_history_step();
  core->deliver_history_step();
  auto rest = c.take();
  EXPECT_EQ(shape(rest), "DHH");
  auto last = protocol::decode_history_payload(*std::get<output::History>(rest[2]).payload);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->rows, 18u);
  EXPECT_EQ(last->offset, 103u);
  EXPECT_FALSE(core->history_pending());
}

TEST_F(ModelCoreTest, RepliesToOlderRequestsAreDroppedAndFailuresReplayTheRing) {
  Client c = attach("c", {.snapshot = true});
  // The reply is built before the second request and so carries the first one's number. After it
  // is dropped the client is still waiting, and "abc" is held for it.
  model::VtSnapshot old = reply_for("c");
  core->request_snapshot_command("c");
  core->serve_snapshot(old);  // superseded
  EXPECT_EQ(shape(c.take()), "");
  core->handle_output(chunk_of("abc"));
  model::VtSnapshot failed = reply_for("c");
  failed.error = "VT sidecar initialization failed";
  // There is exactly one D in the result: the ring already contains "abc", and sending the held
  // copy too would show it twice.
  core->serve_snapshot(failed);
  // The held chunk is dropped: the ring replay carries it.
  EXPECT_EQ(shape(c.take()), "DME[writer_changed]E[roster]");
}

TEST_F(ModelCoreTest, StreamClientsGetTheNativeSnapshotAndTheirStreamPosition) {
  Client s = attach("s", {.interact = false, .stream = true});
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_TRUE(snapshots[0].native);
  EXPECT_FALSE(snapshots[0].scrollback);
  core->handle_output(chunk_of("0123456789"));
  core->handle_output(chunk_of("held"));  // arrives before the reply: after the position
  // The position is where the stream stood at the request, not at the reply. Nothing had been
  // output then, so the offset is 0 and both chunks follow it.
  core->serve_snapshot(reply_for("s"));
  auto items = s.take();
  EXPECT_EQ(shape(items), "SE[ready]E[stream_position]DDE[roster]");
  EXPECT_TRUE(std::get<output::Snapshot>(items[0]).snapshot.native.has_value());
  auto position = std::get<output::Event>(items[2]).event.get_if<ev::StreamPosition>();
  EXPECT_EQ(position->offset, 0u);
  // The resume spec is epoch, offset and number of markers seen. The epoch has to be the stream's
  // own for the resume to be accepted.
  Client r = attach("r", {.interact = false, .stream = true, .resume = protocol::ResumeSpec{position->epoch, 0, 0}});
  EXPECT_NE(shape(r.take()).find("stream_resumed"), std::string::npos);  // the epoch is the stream's
}

TEST_F(ModelCoreTest, StreamWithoutNativeSnapshotIsRefusedAndDetached) {
  Client s = attach("s", {.interact = false, .stream = true});
  model::VtSnapshot reply = reply_for("s");
  // A stream client can't use the repaint instead, so it gets the error alone, with no snapshot or
  // ready event before it.
  reply.native.reset();
  core->serve_snapshot(reply);
  auto items = s.take();
  ASSERT_EQ(shape(items), "M");
  auto* error = std::get<output::Message>(items[0]).message.get_if<protocol::control::Error>();
  EXPECT_EQ(error->code, ErrorCode::vt_stream_unavailable);
  EXPECT_EQ(error->message, "vt_stream unavailable: the native snapshot could not be encoded");
  EXPECT_EQ(core->attachments().count("s"), 0u);
}

TEST_F(ModelCoreTest, LeavingWhileASnapshotIsPendingGivesTheHeldBytesBack) {
  struct Case {
    const char* name;
    std::function<void(const std::shared_ptr<OutboundBudget>&)> leave;
  };
  // Leaving takes the budget as an argument because attaching again replaces the attachment but
  // stays on the same connection, and what the old one held must be returned to that budget.
  const Case cases[] = {
      {"detach", [this](const auto&) { core->detach("c"); }},
      {"attach again",
       [this](const auto& budget) { attach("c", {.interact = false, .snapshot = true, .budget = budget}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = std::make_shared<OutboundBudget>();
    Client waiting = attach("c", {.interact = false, .snapshot = true, .budget = budget});
    core->handle_output(chunk_of("held behind the barrier"));
    // Held bytes are charged to the connection although none have been sent yet.
    ASSERT_GT(budget->queued_bytes.load(), 0u);
    c.leave(budget);
    EXPECT_EQ(budget->queued_bytes.load(), 0u);  // the connection's budget is not lost
    core->detach("c");
  }
}

TEST_F(ModelCoreTest, GridDiffsAndKeyframesGoOnlyToLiveGridClients) {
  Client g = attach("g", {.grid = true});
  EXPECT_TRUE(sent_of<model::request::GridDiffs>().back().on);
  core->serve_snapshot(reply_for("g"));
  g.take();
  Client waiting = attach("w", {.interact = false, .grid = true});
  // One dirty row, 3, with sequence number 7, on a grid of 24 by 80.
  model::reply::GridDiff diff{{{3, row_of(80)}}, 7, 24, 80, 0, 3, 0};
  core->on_model_reply(diff);
  model::reply::Keyframe key;
  key.grid.rows = 24;
  key.grid.cols = 80;
  key.grid.cells.resize(24 * 80);
  core->on_model_reply(key);
  auto items = g.take();
  // The roster event comes from w attaching. A keyframe reaches a live grid client as a snapshot
  // with a ready event; w has no snapshot yet, so a diff would have nothing to apply to.
  ASSERT_EQ(shape(items), "E[roster]GSE[ready]");
  auto decoded = protocol::decode_grid_diff_payload(*std::get<output::GridDiff>(items[1]).payload);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->seq, 7u);
  EXPECT_EQ(decoded->dirty_rows.front().row, 3u);
  EXPECT_EQ(shape(waiting.take()), "");

  // A connection 4 MiB behind is dropped at the next diff.
  std::uint64_t generation = 0;
  // Reserves exactly what is left, so the next diff no longer fits.
  ASSERT_TRUE(g.budget->reserve(OutboundBudget::kLimit - g.budget->queued_bytes.load(), generation));
  core->on_model_reply(diff);
  EXPECT_EQ(core->attachments().count("g"), 0u);
}

// Each switch wakes the model thread: it is sent only when the first grid
// client comes or the last one goes, never for other clients.
TEST_F(ModelCoreTest, GridDiffsAreSwitchedOnlyWhenTheFirstGridClientComesOrTheLastGoes) {
  auto switches = [this] {
    std::vector<bool> out;
    for (const auto& r : sent_of<model::request::GridDiffs>()) out.push_back(r.on);
    return out;
  };
  // A snapshot client that isn't a grid client causes no switch, neither when it comes nor when it
  // goes.
  attach("o", {.interact = false, .snapshot = true});
  core->detach("o");
  EXPECT_EQ(switches(), std::vector<bool>{});
  attach("g1", {.grid = true});
  attach("g2", {.interact = false, .grid = true});
  attach("s", {.snapshot = true});
  // g2 still wants diffs, so g1 leaving must not turn them off.
  core->detach("g1");
  core->detach("s");
  EXPECT_EQ(switches(), std::vector<bool>{true});
  core->detach("g2");
  EXPECT_EQ(switches(), (std::vector<bool>{true, false}));
}

TEST_F(ModelCoreTest, StaleModelStopsDisconnectsGridClientsAndReplaysTheRing) {
  Client g = attach("g", {.grid = true});
  Client c = attach("c", {.interact = false, .snapshot = true});
  core->handle_output(chunk_of("x"));
  // The fake feed reports the model as too far behind from here on. "x" has already gone to the
  // ring and is held for both clients.
  feed_answer = ModelFeed::stale;
  core->handle_output(chunk_of("y"));
  EXPECT_EQ(core->vt_failure(), "VT sidecar fell more than 16 MiB behind the PTY");
  EXPECT_EQ(sent_of<model::request::Stop>().size(), 1u);
  auto grid = g.take();
  // g can't be served without a model. It was also the writer, and its removal is what brings c
  // the writer_changed event.
  EXPECT_EQ(shape(grid), "M");  // what its barrier held is dropped
  EXPECT_EQ(std::get<output::Message>(grid[0]).message.get_if<protocol::control::Error>()->code, ErrorCode::internal);
  EXPECT_EQ(core->attachments().count("g"), 0u);
  // The waiting snapshot client gets the ring, the events it was held, then the chunk that went stale.
  EXPECT_EQ(shape(c.take()), "DE[roster]E[vt_stale]E[writer_changed]D");
}

TEST_F(ModelCoreTest, APasteInPartsIsOneBracketedBlockAndHoldsTheModelsAnswers) {
  Client a = attach("a", {});
  set_modes({.rows = 24, .cols = 80, .bracketed_paste = true});
  // more tells whether further parts follow. The opening marker is written with the first part and
  // the closing one after the last, so the program sees one paste.
  auto paste = [&](std::string text, bool more) { core->client_event("a", ev::Paste{std::move(text), more}); };
  paste("one ", true);
  // An answer written now would land between the brackets and be read as pasted text.
  core->on_model_reply(model::reply::PtyWrite{"\x1b[?1;2c"});  // held while the paste is open
  paste("two ", true);
  paste("three", false);
  EXPECT_EQ(written, "\x1b[200~one two three\x1b[201~\x1b[?1;2c");

  written.clear();
  paste("a", true);
  core->client_event("a", ev::Key{protocol::InputAction::press, "enter", 0, 0, std::string("\r"), 0, false});
  EXPECT_EQ(written, "\x1b[200~a\x1b[201~\r");  // a keystroke closes the paste first

  written.clear();
  paste("b", true);
  core->on_model_reply(model::reply::PtyWrite{"\x1b[?1;2c"});
  // Without the closing marker the program would take everything that follows as part of the
  // paste, and the held answer would never be let go.
  core->detach("a");
  EXPECT_EQ(written, "\x1b[200~b\x1b[201~\x1b[?1;2c");  // its client leaving closes it too
}

TEST_F(ModelCoreTest, WheelFollowsTheProgramsModes) {
  Client a = attach("a", {});
  struct Case {
    vt::InputModes modes;
    std::int32_t rows;
    std::string expected;
  } cases[] = {
      {{.alternate_scroll = true, .alternate_screen = true},
       800,
       [] {
         std::string s;
         for (int i = 0; i < 500; ++i) s += "\x1b[B";
         return s;
       }()},
      {{.cursor_keys_application = true, .alternate_scroll = true, .alternate_screen = true}, -2, "\x1bOA\x1bOA"},
      {{.alternate_scroll = true}, 3, ""},  // primary screen: nothing
  };
  for (auto& c : cases) {
    c.modes.rows = 24;
    c.modes.cols = 80;
    set_modes(c.modes);
    written.clear();
    core->client_event("a", ev::Wheel{c.rows, 0, 0, 1, 1, 10, 20});
    // The size is checked first so that a wrong count shows as a number, not just as a difference
    // between strings of 1,500 bytes.
    EXPECT_EQ(written.size(), c.expected.size()) << c.rows;
    EXPECT_EQ(written, c.expected) << c.rows;
  }
}

TEST_F(ModelCoreTest, FocusReportsOnlyForTheWriterWhenTheProgramAsks) {
  Client a = attach("a", {});
  Client w = attach("w", {.interact = false});
  set_modes({.rows = 24, .cols = 80, .focus_reporting = true});
  // w is attached but isn't the writer, so its focus says nothing to the program.
  core->client_event("w", ev::Focus{false});
  EXPECT_EQ(written, "");
  core->client_event("a", ev::Focus{false});
  EXPECT_EQ(core->writer(), "a");
  EXPECT_EQ(written, "\x1b[O");
  // The program has just turned reporting on, so it is told the writer's last known state, focus
  // lost, once more.
  core->on_model_reply(model::reply::FocusReporting{});
  EXPECT_EQ(written, "\x1b[O\x1b[O");

  // The modes set above don't include bracketed paste, so no markers are written; the paste still
  // counts as open until its last part, and the focus report waits for it.
  written.clear();  // a report during an open paste follows its end
  core->client_event("a", ev::Paste{"p", true});
  core->client_event("a", ev::Focus{true});
  core->client_event("a", ev::Paste{"q", false});
  EXPECT_EQ(written, "pq\x1b[I");
}

TEST_F(ModelCoreTest, AFormerWritersAnswersDoNotStayInForce) {
  AnswerSettings mine;
  mine.xtversion = "term 1";
  mine.dark = true;
  Client a = attach("a", {.answers = mine});
  ASSERT_EQ(sent_of<model::request::Answers>().size(), 1u);
  EXPECT_EQ(sent_of<model::request::Answers>()[0].answers.xtversion, "term 1");
  EXPECT_EQ(sent_of<model::request::Answers>()[0].answers.scheme, 1);
  EXPECT_TRUE(sent_of<model::request::Answering>().back().on);
  // While a client is attached the host's own answers are off; they come back at the end, when the
  // last client has gone.
  EXPECT_FALSE(sent_of<model::request::HostAnswers>().back().on);

  Client b = attach("b", {});  // no answers of its own
  // The claim makes b the writer. It brought no answers, so a's must be withdrawn and not go on
  // speaking for another terminal.
  ASSERT_TRUE(core->claim_writer_command("b"));
  EXPECT_EQ(sent_of<model::request::WriterChanged>().size(), 1u);
  EXPECT_FALSE(sent_of<model::request::Answering>().back().on);
  EXPECT_FALSE(core->answers_in_force());

  // The second Answers request is a's settings sent anew, since the model dropped them at the
  // change of writer.
  core->detach("b");  // the token goes back to a: its answers again
  EXPECT_EQ(sent_of<model::request::Answers>().size(), 2u);
  core->detach("a");
  EXPECT_TRUE(sent_of<model::request::HostAnswers>().back().on);
}

TEST_F(ModelCoreTest, ResizeMarkersReachStreamClientsAndResumeReplaysFromAPosition) {
  const std::uint64_t epoch = stream_position().epoch;
  Client s = attach("s", {.interact = false, .stream = true});
  core->serve_snapshot(reply_for("s"));
  core->handle_output(chunk_of("abc"));
  Client o = attach("o", {});  // the owner claims 30x100
  core->viewport(command::Viewport{"o", 30, 100, true});
  core->handle_output(chunk_of("def"));
  auto resize = sent_of<model::request::Resize>();
  ASSERT_FALSE(resize.empty());
  EXPECT_EQ(resize.back().rows, 30u);
  EXPECT_TRUE(resize.back().reflow);  // vim is not a shell
  const std::string seen = shape(s.take());
  // The marker has to sit between the two chunks: "abc" was written for the old size and "def" for
  // the new one, and a client that replays them needs the switch at the same place.
  EXPECT_LT(seen.find('D'), seen.find("E[vt_resize]")) << seen;
  EXPECT_LT(seen.find("E[vt_resize]"), seen.rfind('D')) << seen;

  // Resuming from offset 1 with no markers: the rest of the stream in order.
  Client r = attach("r", {.interact = false, .stream = true, .resume = protocol::ResumeSpec{epoch, 1, 0}});
  auto resumed = r.take();
  // Offset 1 skips the "a", so the first chunk is cut to "bc"; the marker and "def" follow. Just
  // the start is compared, because other events come after it.
  const std::string expected = "DE[vt_resize]DE[stream_resumed]";
  ASSERT_EQ(shape(resumed).substr(0, expected.size()), expected);
  EXPECT_EQ(std::string(std::get<output::StreamBytes>(resumed[0]).bytes->begin(),
                        std::get<output::StreamBytes>(resumed[0]).bytes->end()),
            "bc");
  const std::size_t asked = snapshots.size();
  // Offsets mean nothing outside their epoch, so nothing is replayed.
  Client x = attach("x", {.interact = false, .stream = true, .resume = protocol::ResumeSpec{epoch + 1, 1, 0}});
  EXPECT_EQ(snapshots.size(), asked + 1);  // another epoch: a fresh snapshot instead
}

TEST_F(ModelCoreTest, AResumeItsConnectionCannotTakeWhollyStartsFromASnapshot) {
  core->handle_output(chunk_of("abc"));
  core->handle_output(chunk_of("def"));
  auto budget = std::make_shared<OutboundBudget>();
  std::uint64_t generation = 0;
  ASSERT_TRUE(budget->reserve(OutboundBudget::kLimit - 4, generation));  // room for "bc", not for "def"
  // This client has a budget of its own, so the full one above doesn't hold it up.
  const std::uint64_t epoch = stream_position().epoch;
  const std::size_t asked = snapshots.size();
  Client r =
      attach("r", {.interact = false, .stream = true, .resume = protocol::ResumeSpec{epoch, 1, 0}, .budget = budget});
  EXPECT_EQ(shape(r.take()).find("stream_resumed"), std::string::npos);  // never resumed with a gap
  EXPECT_EQ(snapshots.size(), asked + 1);
}

TEST_F(ModelCoreTest, AResumeMissingMarkersNoLongerKeptStartsFromASnapshot) {
  core->handle_output(chunk_of("abc"));
  // The rows alternate between 20 and 21, so each resize differs from the one before. They all
  // happen at offset 3, after "abc", so no bytes are missing from the resume below, just markers.
  for (int i = 0; i < 4100; ++i) core->broadcast_vt_resize({std::uint16_t(20 + i % 2), 80}, true);
  const ev::StreamPosition position = stream_position();
  // The position counts every marker so far, including those no longer kept; with four gone, 4,096
  // are left.
  ASSERT_EQ(position.markers, 4100u);
  const std::size_t asked = snapshots.size();
  Client r = attach("r", {.interact = false, .stream = true, .resume = protocol::ResumeSpec{position.epoch, 3, 0}});
  EXPECT_EQ(shape(r.take()).find("stream_resumed"), std::string::npos);  // four markers are gone
  EXPECT_EQ(snapshots.size(), asked + 1);
}

// With an idle model, a snapshot asked for during a command is built once
// the command is over, on the same thread; a busy model gets the request
// through its queue as before.
class AtOnceTest : public ModelCoreTest {
 protected:
  // Answers the core's attempt to build a snapshot on its own thread. Each attempt is noted in
  // built, also when busy refuses it; snapshots then gets the request either from here or through
  // the queue, never both. The title holds the sequence number, which lets a test see which
  // request was served.
  AtOnceTest() {
    fake.at_once = [this](const SnapshotRequest& r) -> std::optional<model::VtSnapshot> {
      built.push_back(r);
      if (busy) return std::nullopt;
      snapshots.push_back(r);  // reply_for() answers the latest
      auto snapshot = reply_for(r.client_id, 120);
      snapshot.grid.title = std::to_string(r.seq);
      return snapshot;
    };
  }
  std::vector<SnapshotRequest> built;
  bool busy = false;
  int& history_wakes = fake.history_wakes;
};

TEST_F(AtOnceTest, AnIdleModelServesTheSnapshotWhenTheCommandIsOver) {
  Client c = attach("c", {.snapshot = true, .scrollback = true});
  EXPECT_EQ(shape(c.take()), "");  // not inside the command
  // The attach is over, so the snapshot can be built without entering the core again halfway
  // through a command.
  core->settle_snapshots();
  ASSERT_EQ(built.size(), 1u);
  EXPECT_TRUE(built[0].scrollback);
  EXPECT_FALSE(built[0].cells);
  EXPECT_EQ(shape(c.take()), "SE[ready]HME[writer_changed]E[roster]");  // as a queued reply would be served
  EXPECT_TRUE(core->history_pending());
  // One history chunk went out with the snapshot, and two of the 120 rows' three are left. No
  // queued reply will come to drive them, so the core has to wake the loop itself.
  EXPECT_EQ(history_wakes, 1);  // the task's loop sends the rest
  EXPECT_TRUE(sent_of<model::request::Snapshot>().empty());

  // Asked for twice in one step: only the newer one is served.
  core->request_snapshot_command("c");
  core->request_snapshot_command("c");
  core->settle_snapshots();
  // One attempt from before and both of these: the older snapshot is built too but carries an
  // outdated number, so just one reaches the client.
  ASSERT_EQ(built.size(), 3u);
  auto items = c.take();
  ASSERT_EQ(shape(items), "SE[ready]");
  EXPECT_EQ(std::get<output::Snapshot>(items[0]).snapshot.title, std::to_string(built.back().seq));
}

TEST_F(AtOnceTest, ABusyModelGetsTheRequestQueuedAndOutputWaitsBehindIt) {
  busy = true;
  Client c = attach("c", {.snapshot = true});
  core->settle_snapshots();
  ASSERT_EQ(built.size(), 1u);
  ASSERT_EQ(snapshots.size(), 1u);  // sent through the queue
  core->handle_output(chunk_of("meanwhile"));
  // The request is already queued, so settling again must neither send the snapshot nor let the
  // held chunk out.
  core->settle_snapshots();
  EXPECT_EQ(shape(c.take()), "");
  core->serve_snapshot(reply_for("c"));
  EXPECT_EQ(shape(c.take()), "SE[ready]DME[writer_changed]E[roster]");
}

}  // namespace
}  // namespace plaxon::session

namespace plaxon::session {
namespace {

TEST(ModelQueue, EverySendWakesAReceiverThatFellAsleep) {
  // Sends one at a time, each after the receiver took the one before (so
  // it is asleep or about to be), woken at once or queued quietly and woken
  // after; then bursts that land while it is awake. A lost wake-up stalls
  // the receiver until its deadline.
  constexpr int kSingles = 2000;
  constexpr int kBursts = 200;
  // The sender is moved into the thread's lambda and goes away with it. That closes the queue,
  // which is how the receiving loop ends.
  auto [tx, rx] = model::make_queue<int>();
  std::atomic<int> taken{0};
  std::thread sender([tx = std::move(tx), &taken] {
    for (int i = 0; i < kSingles; ++i) {
      if (i % 2 == 0) {
        tx.send(i);
      } else {
        // Odd numbers take the two-step way, a quiet send and then a wake; even ones use send,
        // which wakes by itself.
        tx.send_quiet(i);
        tx.wake();
      }
      while (taken.load() <= i) std::this_thread::yield();
    }
    // 2,000 sends without waiting, so several may arrive in one batch or while the receiver is
    // just going to sleep.
    for (int i = 0; i < kBursts * 10; ++i) tx.send(i);
  });
  plaxon::RingQueue<int> got;
  using Outcome = model::QueueReceiver<int>::Outcome;
  for (;;) {
    // The deadline is set anew for each wait. A time-out is neither closed nor item, so it fails
    // the assertion below.
    const auto outcome = rx.receive_all_until(std::chrono::steady_clock::now() + std::chrono::seconds(20), got);
    if (outcome == Outcome::closed) break;
    ASSERT_EQ(outcome, Outcome::item) << "a wake-up was lost after " << taken.load();
    // Raising the count is what releases the sender for its next single. got is emptied before the
    // next wait, so its size is that of the new batch.
    taken += static_cast<int>(got.size());
    got.clear();
  }
  sender.join();
  EXPECT_EQ(taken.load(), kSingles + kBursts * 10);
}

TEST(ModelLink, FeedsUpToSixteenMebibytesBehindThenReportsStaleAndGoneOnceTheThreadEnds) {
  auto [tx, rx] = model::make_queue<model::VtRequest>();
  auto pending = std::make_shared<std::atomic<std::uint64_t>>(0);
  ModelLink link("s1", std::move(tx), pending, std::make_shared<model::SharedInputState>(), model::ModelThreadHandle());
  const auto mib = std::make_shared<const std::vector<std::uint8_t>>(1024 * 1024, 'x');
  for (int i = 0; i < 16; ++i) ASSERT_EQ(link.feed(mib), ModelFeed::fed) << i;  // exactly 16 MiB passes
  EXPECT_EQ(link.feed(std::make_shared<const std::vector<std::uint8_t>>(1, 'y')), ModelFeed::stale);
  // The refused byte is not counted: pending stands at exactly the limit.
  EXPECT_EQ(pending->load(), ModelLink::kPendingLimit);

  // Room has to be made first, since at the limit the next feed would be refused as stale before
  // the closed queue was noticed. That leaves 15 MiB, and the failed feed must not add its own.
  model::release_pending(*pending, 1024 * 1024);  // the thread consumed one chunk
  { auto gone = std::move(rx); }                  // and ended
  EXPECT_EQ(link.feed(mib), ModelFeed::gone);
  EXPECT_EQ(pending->load(), ModelLink::kPendingLimit - 1024 * 1024);  // given back
  EXPECT_TRUE(link.stopped());
  EXPECT_FALSE(link.send(model::request::GridDiffs{true}));
}

TEST(ModelLink, HoldsTheReaderWhileFarBehindUntilTheThreadCatchesUp) {
  auto [tx, rx] = model::make_queue<model::VtRequest>();
  auto pending = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto pace = std::make_shared<model::FeedPace>();
  pace->resume_at = ModelLink::kResumeAt;
  int wakes = 0;
  pace->wake = [&] { ++wakes; };
  ModelLink link("s1", std::move(tx), pending, std::make_shared<model::SharedInputState>(), model::ModelThreadHandle(),
                 pace);
  // The count is set directly and no output is fed: the marks are compared with this number.
  pending->store(ModelLink::kPaceAt);
  EXPECT_FALSE(link.hold_reader());  // exactly the mark: read on
  pending->store(ModelLink::kPaceAt + 1);
  ASSERT_TRUE(link.hold_reader());
  // There are two marks: holding starts above one and ends at the other. One byte above the resume
  // mark must not wake the reader yet.
  pace->drained(ModelLink::kResumeAt + 1);
  EXPECT_EQ(wakes, 0);
  pace->drained(ModelLink::kResumeAt);
  pace->drained(0);
  EXPECT_EQ(wakes, 1);  // once per hold

  // Pending is still above the mark, so the reader is held once more, and this time stopping has
  // to wake it, because a stopped model drains nothing further.
  ASSERT_TRUE(link.hold_reader());
  link.stop();  // a stopped model never holds the reader back
  EXPECT_EQ(wakes, 2);
  EXPECT_FALSE(link.hold_reader());
}

}  // namespace
}  // namespace plaxon::session
