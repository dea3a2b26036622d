// The session task's bookkeeping without a pty: write token, delivery under
// the byte budget (resync, drop), size arbitration, and the registry.
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "fake_ports.hpp"
#include "session/core.hpp"
#include "session/core_gate.hpp"
#include "session/registry.hpp"

namespace plaxon::session {
namespace {

namespace asio = boost::asio;
using protocol::ErrorCode;

// One attached client as the test sees it. Its budget is the same object the core counts against,
// and neither rx nor budget is emptied by itself, so a test that skips take() and release() plays
// a slow client.
struct Client {
  std::string id;
  async::Receiver<SessionOutput> rx;
  std::shared_ptr<OutboundBudget> budget;
  protocol::control::Attached answer;

  // Takes what is queued now and does not wait: try_receive gives nothing once the channel is
  // empty. The bytes stay reserved in the budget until somebody calls release.
  std::vector<SessionOutput> take() {
    std::vector<SessionOutput> items;
    while (auto item = rx.try_receive()) items.push_back(std::move(*item));
    return items;
  }
};

// Copies the items whose variant holds T, in arrival order. The input stays whole, so one batch
// can be searched for several types.
template <class T>
std::vector<T> only(const std::vector<SessionOutput>& items) {
  std::vector<T> out;
  for (const auto& item : items)
    if (auto* v = std::get_if<T>(&item)) out.push_back(*v);
  return out;
}

// Filters twice: first for Message items, then for those carrying an Error. Comparing the result
// with a one-element vector therefore also shows that no second error came.
std::vector<ErrorCode> error_codes(const std::vector<SessionOutput>& items) {
  std::vector<ErrorCode> codes;
  for (const auto& m : only<output::Message>(items))
    if (auto* e = m.message.get_if<protocol::control::Error>()) codes.push_back(e->code);
  return codes;
}

// Each is<E>() adds 0 or 1, so the sum is the number of events of type E.
template <class E>
std::size_t count_events(const std::vector<SessionOutput>& items) {
  std::size_t n = 0;
  for (const auto& e : only<output::Event>(items)) n += e.event.is<E>();
  return n;
}

// The parenthesised constructor makes n copies of c, so chunk_of(3, 'a') is the three bytes "aaa".
Chunk chunk_of(std::size_t n, char c = 'x') { return std::make_shared<const std::vector<std::uint8_t>>(n, c); }

class SessionCoreTest : public ::testing::Test {
 protected:
  SessionCoreTest() {
    fake.model_alive = false;  // no terminal model: snapshots come from the ring
    core = std::make_unique<SessionCore>(SessionIdentity{"s1", "s1", "", "vim", 0, 0, {}}, pty::WindowSize{24, 80},
                                         EventBroadcast::make(kEventBroadcastCapacity), fake.ports());
  }

  // Calls the core directly on the test's thread, with no io_context running. The default size
  // equals the session's own 24x80, so a test that gives no size does not change it.
  Client attach(std::string id, bool interact, bool snapshot = false, std::uint16_t rows = 24,
                std::uint16_t cols = 80) {
    auto [tx, rx] = async::make_channel<SessionOutput>(io.get_executor());
    auto [reply_tx, reply_rx] = async::make_channel<protocol::control::Attached>(io.get_executor());
    // Keeps a second reference to the budget that goes into the command below, which lets a test
    // read its counters and give bytes back.
    Client c{id, std::move(rx), std::make_shared<OutboundBudget>(), {}};
    command::Attach a;
    a.client_id = id;
    a.flags.interact = interact;
    a.flags.snapshot = snapshot;
    a.rows = rows;
    a.cols = cols;
    a.output = tx;
    a.budget = c.budget;
    a.reply = reply_tx;
    // The answer is the return value; the receiving end of the reply channel is dropped unread
    // when this helper returns.
    c.answer = core->attach(std::move(a));
    return c;
  }

  // Sends input in the client's name whether or not it holds the write token, so refusals can be
  // tested as well.
  void type(const std::string& client, std::string_view text) { core->input(client, {text.begin(), text.end()}); }

  asio::io_context io;
  FakePorts fake;
  // These references are bound to fields of fake, which must therefore be declared above them.
  // Setting input_answer changes what the fake port says from then on.
  std::string& written = fake.written;
  pty::EnqueueResult& input_answer = fake.input_answer;
  std::vector<pty::WindowSize>& pty_sizes = fake.pty_sizes;
  int& input_releases = fake.input_releases;
  // Declared last and so destroyed first, while the fake whose ports it was given still exists.
  std::unique_ptr<SessionCore> core;
};

// The first interactive attach gets the token, a later one does not take it away, and an explicit
// claim moves it.
TEST_F(SessionCoreTest, WriteTokenFollowsClaimsAndDepartures) {
  Client a = attach("a", true);
  Client b = attach("b", true);
  Client o = attach("o", false);
  EXPECT_TRUE(a.answer.writer);
  EXPECT_FALSE(b.answer.writer);
  EXPECT_FALSE(core->claim_writer_command("o"));  // observers never write
  EXPECT_EQ(core->writer(), "a");
  // Throws away what attaching produced, so the counts below cover the claim and the departures
  // alone.
  a.take(), b.take(), o.take();

  EXPECT_TRUE(core->claim_writer_command("b"));
  EXPECT_EQ(core->writer(), "b");
  auto b_items = b.take();
  // The claimer learns of its success from a ResizeClaim message naming the writer, whereas the
  // observer gets a WriterChanged event.
  EXPECT_EQ(only<output::Message>(b_items).front().message.get_if<protocol::control::ResizeClaim>()->writer, "b");
  EXPECT_EQ(count_events<protocol::event::WriterChanged>(o.take()), 1u);

  core->detach("o");  // a bystander leaving changes nothing
  EXPECT_EQ(core->writer(), "b");
  core->detach("b");  // the token goes back to the last interactive attach left
  EXPECT_EQ(core->writer(), "a");
  // From the claim to b's departure a gets exactly one Message. Event items are a different
  // variant member and are not counted here.
  EXPECT_EQ(only<output::Message>(a.take()).size(), 1u);
  // With no interactive client left the token belongs to nobody, and writer() is empty.
  core->detach("a");
  EXPECT_FALSE(core->writer());
}

TEST_F(SessionCoreTest, InputOnlyFromTheWriterAndBusyWhenBacklogFull) {
  Client a = attach("a", true);
  Client b = attach("b", true);
  a.take(), b.take();
  // b is interactive but does not hold the token: it gets the error, and nothing reaches the
  // program.
  type("b", "nope");
  EXPECT_EQ(error_codes(b.take()), std::vector<ErrorCode>{ErrorCode::not_writer});
  EXPECT_EQ(written, "");
  type("a", "ls\r");
  EXPECT_EQ(written, "ls\r");
  type("a", "x\x1b]7501;?:states=idle\ay");  // an echoed query answer never reaches the program
  EXPECT_EQ(written, "ls\rxy");
  // a still holds the token, so the error that follows is about room in the input backlog and not
  // about who may write.
  input_answer = pty::EnqueueResult::busy;
  type("a", "more");
  EXPECT_EQ(error_codes(a.take()), std::vector<ErrorCode>{ErrorCode::busy});
  // send() names no client that could be told, so a full backlog shows in its return value.
  EXPECT_FALSE(core->send({'z'}));
}

// Covers the three ways held bytes can go: completed and removed, released by the end of the wait,
// or written when the writer leaves.
TEST_F(SessionCoreTest, QueryIntroducerSplitAcrossReadsIsHeldThenRemovedOrReleased) {
  Client a = attach("a", true);
  a.take();
  // "x" goes straight through. "\x1b]75" could be the start of "\x1b]7501;?", so it is kept back
  // and a release is asked for, which the fake counts in input_releases.
  type("a", "x\x1b]75");
  EXPECT_EQ(written, "x");
  EXPECT_EQ(input_releases, 1);
  // The held "\x1b]75" and these bytes join into one whole sequence ending at \a. It is removed,
  // and the "y" behind it is written.
  type("a", "01;?:states=idle\ay");
  EXPECT_EQ(written, "xy");
  core->release_held_input();  // a wait started before is void once the bytes went on
  EXPECT_EQ(written, "xy");

  // Nothing more typed: the wait's end releases the held bytes.
  type("a", "\x1b]7");
  // Holding bytes again asks for a release of its own; the first request does not cover them.
  EXPECT_EQ(input_releases, 2);
  EXPECT_EQ(written, "xy");
  core->release_held_input();
  EXPECT_EQ(written, "xy\x1b]7");
  type("a", "\x1b]");  // Alt+] is not held
  EXPECT_EQ(written, "xy\x1b]7\x1b]");
  EXPECT_EQ(input_releases, 2);

  // A writer that leaves before the wait ends still has its bytes written.
  type("a", "\x1b]750");
  // Detaching flushes the held "\x1b]750" without waiting for release_held_input.
  core->detach("a");
  EXPECT_EQ(written, "xy\x1b]7\x1b]\x1b]750");
}

// b watches while a holds the token. An event that looks like a real attempt to type gets a
// not-the-writer style refusal, and one that comes along by itself is ignored, so a watcher is not
// flooded with errors.
TEST_F(SessionCoreTest, ClientEventsFromWatchersAreRefusedOnceOrDroppedSilently) {
  using protocol::InputAction;
  Client a = attach("a", true);
  Client b = attach("b", true);
  a.take(), b.take();
  // Builds a key event; composing marks a press that belongs to an unfinished composition.
  auto key = [](std::string name, InputAction action, bool composing = false) {
    protocol::event::Key k;
    k.key = std::move(name);
    k.action = action;
    k.composing = composing;
    return protocol::Event(k);
  };
  auto mouse = [](InputAction action) {
    protocol::event::Mouse m;
    m.action = action;
    return protocol::Event(m);
  };
  // refused means exactly one error for the event, false means none. Press and repeat of "a" are
  // refused, but its release, a composing press and the modifier keys are not; a mouse press is
  // refused, plain motion is not.
  struct Case {
    protocol::Event event;
    bool refused;
  } cases[] = {
      {key("a", InputAction::press), true},
      {key("a", InputAction::repeat), true},
      {key("a", InputAction::release), false},
      {key("a", InputAction::press, true), false},
      {key("shift_left", InputAction::press), false},
      {key("fn_lock", InputAction::press), false},
      {mouse(InputAction::press), true},
      {mouse(InputAction::motion), false},
      {protocol::Event(protocol::event::Paste{}), true},
      {protocol::Event(protocol::event::Focus{true}), false},
  };
  // take() empties b's channel after each event, so every case is judged by its own errors.
  for (const auto& c : cases) {
    core->client_event("b", c.event);
    EXPECT_EQ(error_codes(b.take()).size(), c.refused ? 1u : 0u) << protocol::event_tag(c.event);
  }
  // The last case, Focus{true}, gives no error yet is still recorded: the core keeps the focus
  // state of clients that cannot write.
  EXPECT_EQ(core->attachments().at("b").focused, true);
  EXPECT_EQ(written, "");
}

// Here the query comes from the program's side, cut between two chunks, and the core itself has to
// answer it.
TEST_F(SessionCoreTest, OutputAnswersStatusQueriesAndReplaysRingOnReattach) {
  core->handle_output(chunk_of(3, 'a'));
  // The introducer without its end. The core must remember it across chunks and stay silent until
  // the terminator arrives.
  core->handle_output(std::make_shared<const std::vector<std::uint8_t>>(
      std::vector<std::uint8_t>{'\x1b', ']', '7', '5', '0', '1', ';', '?'}));
  EXPECT_EQ(written, "");
  // The bell byte completes the query, and the answer goes to the program's input.
  core->handle_output(std::make_shared<const std::vector<std::uint8_t>>(1, '\a'));
  EXPECT_EQ(written, std::string("\x1b]7501;?") + std::string(status::kStatusQueryFields) + "\a");
  // Attached after the output was handled, so what it receives as stream bytes is the replay.
  Client raw = attach("r", true);
  std::string replayed;
  // The pieces are joined first, so the check does not depend on how the replay is cut. The
  // program's 3 + 9 bytes come back with the query in them, but not the answer, which was input.
  for (const auto& b : only<output::StreamBytes>(raw.take())) replayed.append(b.bytes->begin(), b.bytes->end());
  EXPECT_EQ(replayed, std::string("aaa\x1b]7501;?\a"));
}

// The limit is inclusive: 4 MiB fit, one byte more does not, and giving back one byte makes room
// for exactly one.
TEST(OutboundBudget, ExactlyFourMiBIsAllowed) {
  OutboundBudget budget;
  std::uint64_t generation = 0;
  EXPECT_TRUE(budget.reserve(OutboundBudget::kLimit, generation));
  EXPECT_FALSE(budget.reserve(1, generation));
  budget.release(1, generation);
  EXPECT_TRUE(budget.reserve(1, generation));
  // Starts a new generation: what was queued moves to the stale count, so the queued count begins
  // at zero again.
  budget.reset();
  EXPECT_EQ(budget.stale_bytes.load(), OutboundBudget::kLimit);
  budget.release(100, generation);  // an old generation gives back to the stale count only
  EXPECT_EQ(budget.queued_bytes.load(), 0u);
  EXPECT_EQ(budget.stale_bytes.load(), OutboundBudget::kLimit - 100);
}

// 64 chunks of 65536 bytes are 4194304 bytes, exactly the limit, and the client survives them. The
// single byte after that does not fit. A client attached without the snapshot flag is not resynced
// but removed.
TEST_F(SessionCoreTest, SlowRawClientIsDroppedAtFirstOverflow) {
  Client raw = attach("r", true);
  for (int i = 0; i < 64; ++i) core->handle_output(chunk_of(65536));
  EXPECT_EQ(core->attachments().size(), 1u);
  core->handle_output(chunk_of(1));
  EXPECT_TRUE(core->attachments().empty());
  // The flag sits in the shared budget, so its other holder can still see the drop after the core
  // has forgotten the client.
  EXPECT_TRUE(raw.budget->dropped.load());
}

// The writer gives back what it wrote or skipped; here everything queued.
void take_all(Client& c) {
  // Bytes go back under the generation they were queued in, so those from before a resync lower
  // the stale count and later ones the queued count.
  for (const auto& b : only<output::StreamBytes>(c.take())) c.budget->release(b.bytes->size(), b.generation);
}

// The counterpart to the raw client: on overflow this one gets a new generation and a Resynced
// event and stays attached.
TEST_F(SessionCoreTest, SlowSnapshotClientIsResyncedEachTimeItFallsBehind) {
  Client s = attach("s", true, /*snapshot=*/true);
  s.take();
  // The first 64 chunks fill the budget and the 65th overflows it, which takes the generation from
  // 0 to 1.
  for (int i = 0; i < 65; ++i) core->handle_output(chunk_of(65536));
  ASSERT_EQ(core->attachments().size(), 1u);
  EXPECT_EQ(s.budget->generation.load(), 1u);
  // Taken but deliberately not released yet: these are the 64 old chunks and the replay, and the
  // old bytes stay in the stale count until the loop further down.
  auto items = s.take();
  EXPECT_EQ(count_events<protocol::event::Resynced>(items), 1u);
  // No terminal model: the ring (the newest 128 KiB) is replayed instead.
  EXPECT_EQ(s.budget->queued_bytes.load(), ReplayRing::kCapacity);

  // Behind again while the first 4 MiB are still queued: no second resync
  // and nothing more is queued until the connection has taken them.
  for (int i = 0; i < 70; ++i) core->handle_output(chunk_of(65536));
  EXPECT_EQ(s.budget->generation.load(), 1u);
  // The memory bound for one client: at most one limit of stale bytes and one of current bytes.
  EXPECT_LE(s.budget->queued_bytes.load() + s.budget->stale_bytes.load(), 2 * OutboundBudget::kLimit);
  // Old bytes are still outstanding, so catching up must not start another generation yet.
  core->catch_up(Clock::now());
  EXPECT_EQ(s.budget->generation.load(), 1u);

  // Releases the first batch, then takes and releases what was queued since. Both counters are
  // back at zero, and the next catch_up may resync.
  for (const auto& b : only<output::StreamBytes>(items)) s.budget->release(b.bytes->size(), b.generation);
  take_all(s);
  core->catch_up(Clock::now());
  EXPECT_EQ(s.budget->generation.load(), 2u);
  EXPECT_EQ(count_events<protocol::event::Resynced>(s.take()), 1u);
  EXPECT_EQ(core->attachments().size(), 1u);
  EXPECT_FALSE(s.budget->dropped.load());
}

TEST_F(SessionCoreTest, ClientBehindThatTakesNothingIsDroppedAfterTheLimit) {
  // Replaces the fixture's core, before anybody attaches, with one that gives a stalled client
  // five seconds.
  core = std::make_unique<SessionCore>(SessionIdentity{"s1", "s1", "", "vim", 0, 0, {}}, pty::WindowSize{24, 80},
                                       EventBroadcast::make(kEventBroadcastCapacity), fake.ports(),
                                       Settings{.stalled_client = std::chrono::seconds(5)});
  Client s = attach("s", true, /*snapshot=*/true);
  s.take();
  // 64 chunks fill the first generation, the 65th causes the resync, 62 more fill the second, and
  // the 128th overflows again. With 130 the client is surely left behind.
  for (int i = 0; i < 130; ++i) core->handle_output(chunk_of(65536));
  ASSERT_EQ(s.budget->generation.load(), 1u);
  // catch_up is given the time as an argument, so the test moves the clock forward without
  // sleeping.
  const auto start = Clock::now();
  core->catch_up(start + std::chrono::seconds(4));
  EXPECT_EQ(core->attachments().size(), 1u);
  s.budget->release(1, s.budget->generation.load());  // it took something: the clock starts again
  // Eight seconds from the start are over the limit; the one released byte is what keeps the
  // client here.
  core->catch_up(start + std::chrono::seconds(8));
  EXPECT_EQ(core->attachments().size(), 1u);
  // Six seconds after the last check and nothing more taken: now the limit of five applies.
  core->catch_up(start + std::chrono::seconds(14));
  EXPECT_TRUE(core->attachments().empty());
  EXPECT_TRUE(s.budget->dropped.load());
}

TEST_F(SessionCoreTest, GridClientWithoutModelGetsRetryableErrorAndIsRemoved) {
  // Built by hand because the attach() helper cannot set grid_diff. No reply channel is given; the
  // error arrives on the output channel.
  auto [tx, rx] = async::make_channel<SessionOutput>(io.get_executor());
  command::Attach a;
  a.client_id = "g";
  a.flags.interact = true;
  a.flags.snapshot = a.flags.grid_diff = true;
  a.output = tx;
  a.budget = std::make_shared<OutboundBudget>();
  core->attach(std::move(a));
  EXPECT_TRUE(core->attachments().empty());
  // The client asked to interact, but a failed attach must not leave the token with somebody who
  // is gone.
  EXPECT_FALSE(core->writer());
  std::vector<SessionOutput> items;
  while (auto item = rx.try_receive()) items.push_back(std::move(*item));
  EXPECT_EQ(error_codes(items), std::vector<ErrorCode>{ErrorCode::internal});
}

// Follows the size through its owners. The write token and the size are separate: claiming the one
// does not move the other.
TEST_F(SessionCoreTest, SizeFollowsOwnerTypistAndNewcomers) {
  Client a = attach("a", true, false, 30, 100);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(core->current_size(), (pty::WindowSize{30, 100}));
  Client b = attach("b", true, false, 40, 120);
  EXPECT_EQ(core->current_size(), (pty::WindowSize{30, 100}));  // the first claim owns the size
  core->claim_writer_command("b");
  EXPECT_EQ(core->current_size(), (pty::WindowSize{30, 100}));
  type("b", "x");  // typing as the writer with a claimed size takes it
  EXPECT_EQ(core->current_size(), (pty::WindowSize{40, 120}));

  Client c = attach("c", true, false, 50, 130);
  core->detach("b");  // everybody present becomes a bystander
  // Both repeat the size they attached with, and the session stays at 40x120 although its owner b
  // has left.
  core->viewport({"a", 30, 100, true});
  core->viewport({"c", 50, 130, true});
  EXPECT_EQ(core->current_size(), (pty::WindowSize{40, 120}));
  Client d = attach("d", true, false, 0, 90);  // a zero size never becomes the session's
  EXPECT_EQ(core->current_size(), (pty::WindowSize{40, 120}));
  core->viewport({"d", 20, 90, true});
  EXPECT_EQ(core->current_size(), (pty::WindowSize{20, 90}));  // a bystander's claim takes an ownerless size
  // The size changed three times: to 30x100, to 40x120 and to 20x90. a was attached for all of it
  // and must have heard of each change.
  EXPECT_GE(count_events<protocol::event::Resized>(a.take()), 3u);
}

TEST(SessionRegistry, DrawsAgainOnCollisionAndRemovesOnlyTheSameHandle) {
  asio::io_context io;
  SessionRegistry registry;
  // Draws numbered below 3 give the same id, so the second creation meets a reserved id and has to
  // draw until number 3.
  registry.set_id_source([](std::uint32_t n) { return n < 3 ? std::string("same") : "id" + std::to_string(n); });
  auto first = registry.begin_creation();
  ASSERT_EQ(first, "same");
  EXPECT_EQ(registry.begin_creation(), "id3");  // "same" is reserved
  EXPECT_EQ(registry.creations_in_flight(), 2u);
  auto [tx, rx] = async::make_channel<SessionCommand>(io.get_executor());
  auto queue = std::make_shared<const CommandQueue>(CommandQueue{tx});
  SessionHandle old{"same", queue, std::make_shared<EndCell>(), 1};
  // Finishing with a handle turns the reservation into an entry; finishing with nullopt, as below
  // for id3, just gives the reservation up.
  registry.finish_creation("same", old);
  registry.finish_creation("id3", std::nullopt);
  // Not idle with zero creations in flight: the registered session alone keeps the registry busy.
  EXPECT_TRUE(registry.idle() == false);
  EXPECT_EQ(registry.creations_in_flight(), 0u);

  // Same id and queue, but another end cell and another last number, so it stands for a different
  // session.
  SessionHandle other{"same", queue, std::make_shared<EndCell>(), 2};
  EXPECT_FALSE(registry.remove_if_same(other));  // an id drawn again belongs to another entry
  EXPECT_TRUE(registry.lookup("same"));
  EXPECT_TRUE(registry.remove_if_same(old));
  EXPECT_TRUE(registry.idle());
}

TEST(SessionRegistry, ResolvesIdsFirstThenTheFirstLiveSessionOfAName) {
  asio::io_context io;
  SessionRegistry registry;
  auto [tx, rx] = async::make_channel<SessionCommand>(io.get_executor());
  auto queue = std::make_shared<const CommandQueue>(CommandQueue{tx});
  // insert_locked expects the caller to hold the registry's lock. The handle is returned so that a
  // test can remove this very entry later.
  auto add = [&](std::string id, std::string name) {
    SessionHandle h{id, queue, std::make_shared<EndCell>(), 1, std::move(name)};
    auto lock = registry.lock();
    registry.insert_locked(h);
    return h;
  };
  add("b2", "work");
  const SessionHandle a1 = add("a1", "work");
  add("c3", "a1");  // a name equal to another session's id: the id wins
  // b2 was added first, yet a1 is found: among sessions sharing a name the smaller id wins, not
  // the older insertion.
  EXPECT_EQ(registry.resolve_now("work")->id, "a1");
  EXPECT_EQ(registry.resolve_now("a1")->id, "a1");
  EXPECT_EQ(registry.resolve_now("c3")->id, "c3");
  EXPECT_FALSE(registry.resolve_now("nobody"));
  // With a1 gone the name "work" falls to b2, and "a1", no longer an id, is now found as the name
  // of c3.
  EXPECT_TRUE(registry.remove_if_same(a1));
  EXPECT_EQ(registry.resolve_now("work")->id, "b2");
  EXPECT_EQ(registry.resolve_now("a1")->id, "c3");
  add("b2", "renamed");  // an entry replaced under its id leaves its old name
  EXPECT_EQ(registry.resolve_now("work"), std::nullopt);
}

// A creation that began before the drain may still finish. Its session must not outlive the drain,
// so it is killed as it is inserted.
TEST(SessionRegistry, DrainingRefusesCreationAndKillsLateInsertions) {
  asio::io_context io;
  SessionRegistry registry;
  auto id = registry.begin_creation();
  ASSERT_TRUE(id);
  registry.drain_and_kill(protocol::EndReason::daemon_stopped);
  EXPECT_FALSE(registry.begin_creation());
  EXPECT_FALSE(registry.idle());  // a creation is still in flight
  auto [tx, rx] = async::make_channel<SessionCommand>(io.get_executor());
  auto queue = std::make_shared<const CommandQueue>(CommandQueue{tx});
  SessionHandle late{*id, queue, std::make_shared<EndCell>(), 1};
  // The late handle is accepted, and the registry itself puts a Kill with the drain's reason on
  // its queue.
  registry.finish_creation(*id, late);
  auto queued = rx.try_receive();
  ASSERT_TRUE(queued);
  EXPECT_EQ(std::get<command::Kill>(*queued).reason, protocol::EndReason::daemon_stopped);
  // The reason is also stored in the end cell, as the enum's number.
  EXPECT_EQ(late.end->end_reason, static_cast<std::uint8_t>(protocol::EndReason::daemon_stopped));
}

TEST(SessionHandle, FirstKillReasonStays) {
  asio::io_context io;
  auto [tx, rx] = async::make_channel<SessionCommand>(io.get_executor());
  auto queue = std::make_shared<const CommandQueue>(CommandQueue{tx});
  SessionHandle h{"x", queue, std::make_shared<EndCell>(), 0};
  // Both commands are accepted, but the end cell keeps the reason of the first.
  EXPECT_TRUE(send_session_command(h, command::Kill{protocol::EndReason::killed}));
  EXPECT_TRUE(send_session_command(h, command::Kill{protocol::EndReason::daemon_stopped}));
  EXPECT_EQ(h.end->end_reason, static_cast<std::uint8_t>(protocol::EndReason::killed));
  // With the receiver closed nobody can take commands any more, and sending reports that.
  rx.close();
  EXPECT_FALSE(send_session_command(h, command::Detach{"c"}));
}

// A command from another thread reaches the core at once only while the
// task serves; before that, and once the core is gone, it is queued for the
// task.
TEST(CoreGate, CommandsGoStraightInOnlyWhileTheTaskServes) {
  asio::io_context io;
  FakePorts fake;
  auto gate = std::make_shared<CoreGate>(std::make_unique<SessionCore>(SessionIdentity{"s1", "s1", "", "vim", 0, 0, {}},
                                                                       pty::WindowSize{24, 80}, nullptr, fake.ports()));
  auto [out_tx, out_rx] = async::make_channel<SessionOutput>(io.get_executor());
  auto [reply_tx, reply_rx] = async::make_channel<protocol::control::Attached>(io.get_executor());
  command::Attach a;
  a.client_id = "c";
  a.flags.interact = true;
  a.rows = 24;
  a.cols = 80;
  a.output = out_tx;
  a.budget = std::make_shared<OutboundBudget>();
  a.reply = reply_tx;
  // Entering on the strand works before serving is switched on. The client has to be attached
  // first, or its input would have no writer.
  gate->enter_on_strand()->attach(std::move(a));
  auto [tx, rx] = async::make_channel<SessionCommand>(io.get_executor());
  SessionHandle h{"s1", std::make_shared<const CommandQueue>(CommandQueue{tx}), std::make_shared<EndCell>(), 0};
  // The handle now has both ways in, the queue and the gate, and apply_session_command picks one
  // for each command.
  h.gate = gate;
  auto type = [&](char key) { return apply_session_command(h, command::Input{"c", {std::uint8_t(key)}}); };

  ASSERT_TRUE(type('a'));
  EXPECT_EQ(fake.written, "");
  // Taking the queued 'a' away also empties the queue, so the later check for 'b' cannot find it
  // by mistake.
  EXPECT_TRUE(std::holds_alternative<command::Input>(rx.try_receive().value()));

  gate->enter_on_strand().set_serving(true);
  ASSERT_TRUE(type('b'));
  EXPECT_EQ(fake.written, "b");
  // 'b' went straight into the core and must not be queued as well, or it would be typed twice.
  EXPECT_FALSE(rx.try_receive());

  // Once closed, the gate lets nobody in, but a command is still accepted: 'c' lands in the queue
  // and the fake port sees nothing of it.
  gate->close();
  EXPECT_FALSE(gate->enter_if_serving());
  ASSERT_TRUE(type('c'));
  EXPECT_EQ(fake.written, "b");
  EXPECT_TRUE(rx.try_receive());
}

}  // namespace
}  // namespace plaxon::session
