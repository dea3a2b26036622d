#include "daemon/attachment.hpp"
#include "async/task_end.hpp"

#include "base/shortage.hpp"
#include "base/terminal_keys.hpp"
#include "daemon/express.hpp"
#include "daemon/gated_frame.hpp"
#include "daemon/memory_return.hpp"
#include "daemon/tty.hpp"
#include "daemon/typed_input.hpp"

#include <atomic>
#include <exception>
#include <functional>
#include <new>
#include <utility>
#include <variant>

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

namespace plaxon::daemon {

namespace asio = boost::asio;
namespace ctl = protocol::control;
using protocol::AttachFlags;
using protocol::Control;
using protocol::ErrorCode;

namespace {

// What the forwarder shares with the attached loop (on the connection's
// one thread).
struct ForwarderState {
  std::optional<OutboundSender> queue;
  std::shared_ptr<TypedInput> input;
  /// The session was carried to a new daemon image and the client told so.
  std::atomic<bool> handed_off{false};
};

std::optional<std::uint8_t> hex_digit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return std::nullopt;
}

OutboundItem to_outbound(session::SessionOutput item) {
  return std::visit(
      [](auto&& value) -> OutboundItem {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, session::output::Message>)
          return std::move(value.message);
        else if constexpr (std::is_same_v<T, session::output::Event>)
          return std::move(value.event);
        else if constexpr (std::is_same_v<T, session::output::Exit>)
          return Control{};
        else
          return std::move(value);
      },
      std::move(item));
}

void refund(session::OutboundBudget& budget, const session::SessionOutput& item) {
  const Charge charge = charge_of(item);
  if (charge.bytes != 0) budget.release(charge.bytes, charge.generation);
}

// The words an attachment ends in for want of memory, if there is room
// for them.
void end_attachment_for_shortage(ForwarderState& state, const std::exception_ptr& fault) {
  async::log_ended("an attachment", fault);
  if (!state.queue) return;
  try {
    const std::string text = "the attachment ended: " + shortage_text(fault).value_or("out of memory");
    state.queue->send(protocol::make_error_reply(std::nullopt, ErrorCode::internal, text, false));
  } catch (const std::bad_alloc&) {}
}

asio::awaitable<void> attachment_forwarder(std::string session_id, async::Receiver<session::SessionOutput> output,
                                           std::shared_ptr<ForwarderState> state,
                                           std::shared_ptr<session::OutboundBudget> budget, AttachFlags flags,
                                           std::shared_ptr<SocketExpress> express, std::shared_ptr<TtyLink> tty,
                                           async::Sender<InboxItem> inbox, std::function<bool()> handing_off) {
  // A shortage ends the attachment in words: an item it lost would leave
  // the client's screen wrong.
  std::exception_ptr fault;
  try {
    for (;;) {
      // Taken held, so no chunk overtakes it while it passes to the queue.
      auto item = express->take(output);
      if (!item) {
        if (output.finished()) break;
        co_await output.ready();
        continue;
      }
      struct Done {
        SocketExpress* express;
        ~Done() { express->done(); }
      } done{express.get()};
      if (!state->queue) {
        refund(*budget, *item);
        break;
      }
      state->input->follow(*item);
      if (auto* exit = std::get_if<session::output::Exit>(&*item)) {
        // The terminal is let go of (off the alternate screen) before the
        // client hears of the end and resets it.
        if (tty->state() == TtyLink::State::waiting || tty->state() == TtyLink::State::open)
          state->queue->send(TtyClose{true});
        ctl::Exited exited;
        exited.id = session_id;
        exited.status = exit->status;
        state->queue->send(Control(std::move(exited)));
        break;
      }
      if (!forwards(flags, *item)) {
        refund(*budget, *item);
        continue;
      }
      const Charge charge = charge_of(*item);
      if (!state->queue->send(to_outbound(std::move(*item)))) {
        if (charge.bytes != 0) budget->release(charge.bytes, charge.generation);
        break;
      }
    }
  } catch (...) {
    fault = std::current_exception();
    if (!is_shortage(fault)) throw;
  }
  if (fault) end_attachment_for_shortage(*state, fault);
  // Carried to a new daemon image: the client hears of it before this
  // image's connections end.
  if (state->queue && output.finished() && handing_off()) {
    state->handed_off = true;
    state->queue->send(protocol::make_error_reply(std::nullopt, ErrorCode::busy, std::string(kHandedOff), true));
  }
  // What the session queued and nobody will send goes back to the budget;
  // later sends fail and the session gives those back itself.
  for (const auto& left : output.close_and_drain()) refund(*budget, left);
  state->queue.reset();
  inbox.send(ForwarderEnded{});
}

// An event frame given up for load holds an input event unless what came
// of it names another kind first.
bool input_event_given_up(const GivenUp& up) {
  using namespace protocol::event;
  if (up.kind != protocol::FrameKind::Event) return false;
  if (!up.event_tag) return true;
  const std::string_view tag = *up.event_tag;
  return tag == Key::tag || tag == Paste::tag || tag == Mouse::tag || tag == Wheel::tag || tag == Focus::tag;
}

// Handles one client frame while attached; false ends the attachment.
asio::awaitable<bool> attached_frame(Connection& c, const session::SessionHandle& session, const AttachFlags& flags,
                                     TypedInput& input, Result<std::optional<protocol::Frame>> read) {
  const std::string& me = c.client.client_id;
  if (!read && given_up_for_load(read.error())) {
    // An input event is named by its number, as the client counts them.
    auto up = std::exchange(c.stash->given_up, std::nullopt);
    if (up && input_event_given_up(*up))
      c.queue_error(std::nullopt, ErrorCode::busy, given_up_event_message(input.count_event(), up->stalled, up->length),
                    true);
    else
      c.queue_error(std::nullopt, ErrorCode::busy, read.error().message(), true);
    co_return true;
  }
  if (!read) {
    c.end_with_error(read.error().to_string());
    co_return false;
  }
  if (!*read) co_return false;
  protocol::Frame& frame = **read;
  if (auto* data = frame.get<protocol::Data>()) {
    c.paste_tracker->follow({reinterpret_cast<const char*>(data->bytes.data()), data->bytes.size()});
    input.pass(std::move(data->bytes), false);
    co_return true;
  }
  if (auto* viewport = frame.get<protocol::Viewport>()) {
    session::apply_session_command(session,
                                   session::command::Viewport{me, viewport->rows, viewport->cols, viewport->claim});
    co_return true;
  }
  if (auto* event = frame.get<protocol::Event>()) {
    using namespace protocol::event;
    if (event->is<Key>() || event->is<Paste>() || event->is<Mouse>() || event->is<Wheel>() || event->is<Focus>()) {
      const std::uint64_t number = input.count_event();
      if (flags.vt_input &&
          !session::apply_session_command(session, session::command::ClientEvent{me, std::move(*event)}))
        c.queue_error(std::nullopt, ErrorCode::busy, refused_event_message(number), true);
    } else if (auto* answers = event->get_if<Answers>(); answers && flags.vt_answers) {
      session::apply_session_command(session, session::command::SetAnswers{me, parse_answers(answers->answers)});
    }
    co_return true;
  }
  if (auto* unknown = frame.get<protocol::UnknownOp>()) {
    c.queue_error(unknown->tagged.seq, ErrorCode::proto_error, unknown_op_message(*unknown));
    co_return true;
  }
  if (auto message = host_only_frame_message(frame)) {
    c.end_with_error(std::string(*message));
    co_return false;
  }
  if (frame.is<protocol::UploadChunk>()) {
    c.end_with_error("upload frames ride the control channel, not an attachment");
    co_return false;
  }
  auto* control = frame.get<Control>();
  if (!control) co_return true;
  if (control->is<ctl::Detach>()) co_return false;
  if (auto* r = control->get_if<ctl::RequestSnapshot>()) {
    if (!flags.snapshot) {
      c.queue_error(r->seq, ErrorCode::proto_error, "this attachment did not negotiate snapshots");
      co_return true;
    }
    session::apply_session_command(session, session::command::RequestSnapshot{me});
    c.queue.send(Control(ctl::Ok{r->seq}));
    co_return true;
  }
  if (auto* r = control->get_if<ctl::ClaimWriter>()) {
    auto executor = co_await asio::this_coro::executor;
    auto [reply_tx, reply_rx] = async::OneShot<bool>::make(executor);
    auto ticket = std::make_shared<session::Ticket>();
    std::optional<bool> granted;
    if (session::apply_session_command(session, session::command::ClaimWriter{me, std::move(reply_tx), ticket})) {
      auto answering = session::answer_within(reply_rx, *ticket, session::kAnswerLimit);
      auto answer = co_await std::move(answering);
      if (answer.late) {
        // Dropped when the session comes to it: the token stays where it is.
        c.queue_error(r->seq, ErrorCode::busy,
                      fmt::format("session {} did not answer within {} s; the write token was not claimed — ask again",
                                  session.id, session::kAnswerLimit.count() / 1000),
                      true);
        co_return true;
      }
      granted = answer.value;
    }
    if (granted && *granted)
      c.queue.send(Control(ctl::Ok{r->seq}));
    else if (!granted && c.daemon.services.registry->handoff_under_way())
      c.queue_error(r->seq, ErrorCode::busy, std::string(kHandedOff), true);
    else
      c.queue_error(r->seq, ErrorCode::not_writer, "an observer cannot hold the write token");
    co_return true;
  }
  if (control->is<ctl::Unknown>()) co_return true;
  c.queue_error(std::nullopt, ErrorCode::busy, "attachment is already active on this channel");
  co_return true;
}

std::atomic<std::size_t> carrying_count{0};

}  // namespace

CarryingAttachment::CarryingAttachment() { carrying_count.fetch_add(1); }
CarryingAttachment::~CarryingAttachment() { carrying_count.fetch_sub(1); }
std::size_t carrying_attachments() { return carrying_count.load(); }

std::optional<session::Rgb> parse_hex_color(std::string_view text) {
  if (text.starts_with('#')) text.remove_prefix(1);
  if (text.size() != 6) return std::nullopt;
  std::uint8_t bytes[3];
  for (int i = 0; i < 3; ++i) {
    auto high = hex_digit(text[2 * i]);
    auto low = hex_digit(text[2 * i + 1]);
    if (!high || !low) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(*high * 16 + *low);
  }
  return session::Rgb{bytes[0], bytes[1], bytes[2]};
}

session::AnswerSettings parse_answers(const protocol::AnswersSpec& spec) {
  session::AnswerSettings settings;
  settings.xtversion = spec.xtversion;
  settings.dark = spec.dark;
  auto colour = [](const std::optional<std::string>& text) -> std::optional<session::Rgb> {
    return text ? parse_hex_color(*text) : std::nullopt;
  };
  settings.foreground = colour(spec.foreground);
  settings.background = colour(spec.background);
  settings.cursor = colour(spec.cursor);
  if (spec.palette.size() == 256) {
    std::vector<session::Rgb> palette;
    palette.reserve(256);
    for (const auto& entry : spec.palette) {
      auto parsed = parse_hex_color(entry);
      if (!parsed) return settings;
      palette.push_back(*parsed);
    }
    settings.palette = std::move(palette);
  }
  return settings;
}

AttachFlags attach_flags(const ctl::Attach& request, const ClientState& client) {
  return protocol::attach_flags(
      request, [&client](std::string_view cap) { return client.granted(cap); }, client.hello_seen);
}

bool forwards(const AttachFlags& flags, const session::SessionOutput& item) {
  using namespace session::output;
  if (std::holds_alternative<StreamBytes>(item) || std::holds_alternative<Exit>(item)) return true;
  if (std::holds_alternative<Snapshot>(item)) return flags.snapshot;
  if (std::holds_alternative<History>(item)) return flags.scrollback;
  if (std::holds_alternative<GridDiff>(item)) return flags.grid_diff;
  if (std::holds_alternative<Message>(item)) return flags.control;
  const auto& event = std::get<Event>(item).event;
  if (event.is<protocol::event::Ready>()) return flags.snapshot || flags.events;
  if (event.is<protocol::event::VtResize>()) return true;
  return flags.events;
}

namespace {

// A reading that meets a shortage ends the attachment as the end of the
// terminal does (read again, the keys could overtake a handoff's stop).
asio::awaitable<void> read_tty_keys(std::shared_ptr<TtyLink> tty, std::shared_ptr<TypedInput> input,
                                    async::Sender<InboxItem> inbox, bool client_can_read) {
  TtyLink::KeysEnd end = TtyLink::KeysEnd::stopped;
  std::exception_ptr fault;
  try {
    end = co_await tty->read_keys(std::move(input), client_can_read);
  } catch (...) {
    fault = std::current_exception();
    if (!is_shortage(fault)) throw;
  }
  if (fault) {
    async::log_ended("an attachment's key reader", fault);
    inbox.send(TtyEnded{false, false});
    co_return;
  }
  if (end == TtyLink::KeysEnd::client_reads)
    inbox.send(TtyKeysBack{tty->in_paste()});
  else if (end != TtyLink::KeysEnd::stopped)
    inbox.send(TtyEnded{end == TtyLink::KeysEnd::detach, end == TtyLink::KeysEnd::detach && tty->detach_alone()});
}

// The client's terminal arrived with its "tty" request: from here the
// session's output goes to it and its keys are read here. Refused, the
// attachment goes on over the socket.
void take_tty(Connection& c, const std::shared_ptr<TypedInput>& input, const ctl::Tty& request) {
  if (c.tty->state() != TtyLink::State::waiting) {
    c.queue_error(request.seq, ErrorCode::proto_error, std::string(kTtyWithoutAttachment));
    return;
  }
  if (auto opened = c.tty->open(c.stash->take_fd()); !opened) {
    c.tty->give_up();
    c.express->open(c.queue.queue());
    c.queue_error(request.seq, ErrorCode::proto_error, opened.error().to_string());
    return;
  }
  c.express->open(c.queue.queue(), c.tty);
  c.tty_titles = request.titles;
  asio::co_spawn(c.tty->executor(), read_tty_keys(c.tty, input, c.inbox_sender, c.client.granted("tty_keys")),
                 async::LogShortage{"an attachment's key reader"});
}

// An attachment once the session took it: what its frame loop works with.
struct LiveAttachment {
  session::SessionHandle session;
  AttachFlags flags;
  std::shared_ptr<TypedInput> input;
  std::shared_ptr<ForwarderState> state;
};

// How the frame loop ended.
struct LoopEnd {
  bool client_gone = false;  ///< the connection ended or stalled: nobody resets the terminal
  bool client_detached = false;
  std::optional<TtyEnded> tty_end;
  /// The client hung up while attached: its terminal was let go of then.
  bool tty_let_go = false;
  bool tty_paste = false;  ///< a paste the daemon read there was left open
};

// Registers the attachment with the session, answers "attached" and starts
// the forwarder and the typed-input road; a Status when it did not attach
// (how the connection goes on).
asio::awaitable<std::variant<LiveAttachment, Status>> set_up_attachment(Connection& c, const AttachPlan& plan) {
  auto executor = co_await asio::this_coro::executor;
  const auto& request = plan.request;
  const AttachFlags flags = attach_flags(request, c.client);
  if (flags.carry) c.carrying.emplace();
  const session::SessionHandle& session = plan.handle;
  // The client's terminal follows the reply: output for it waits until then.
  if (flags.tty) c.tty->expect();

  auto [output_tx, output_rx] = async::make_channel<session::SessionOutput>(executor);
  auto [reply_tx, reply_rx] = async::OneShot<ctl::Attached>::make(executor);
  session::command::Attach attach;
  attach.client_id = c.client.client_id;
  attach.rows = request.rows;
  attach.cols = request.cols;
  attach.flags = flags;
  if (request.answers) attach.answers = parse_answers(*request.answers);
  if (flags.resume) attach.resume_point = request.resume;
  attach.output = std::move(output_tx);
  attach.budget = c.budget;
  attach.direct = c.express;  // shut until the reply below is queued
  attach.reply = std::move(reply_tx);
  auto ticket = std::make_shared<session::Ticket>();
  attach.ticket = ticket;
  session::apply_session_command(session, std::move(attach));

  auto answering = session::answer_within(reply_rx, *ticket, session::kAnswerLimit);
  auto [answer, late] = co_await std::move(answering);
  if (!answer) c.tty->give_up();
  if (late) {
    // It never attaches now: the session drops the command when it comes to it.
    c.queue_error(request.seq, ErrorCode::busy,
                  fmt::format("session {} did not answer within {} s; it was not attached — attach again", session.id,
                              session::kAnswerLimit.count() / 1000),
                  true);
    co_return Status();
  }
  if (!answer && c.daemon.services.registry->handoff_under_way()) {
    // Carried away between the lookup and the attach: the client may retry.
    c.queue_error(request.seq, ErrorCode::busy,
                  fmt::format("session {} is being handed to a new daemon; it was not attached — "
                              "reconnect and attach again",
                              session.id),
                  true);
    co_return Status();
  }
  if (!answer) co_return Status(fail("session ended while attaching"));
  const bool writer = answer->writer;
  answer->re = request.seq;
  c.queue.send(Control(std::move(*answer)));
  // From here the session may write stream bytes straight to the socket,
  // never before what is queued or on the output channel (nor before the
  // client's terminal arrives, when it was announced).
  if (!flags.tty) c.express->open(c.queue.queue());

  auto input = std::make_shared<TypedInput>(executor, session, c.client.client_id,
                                            flags.interact ? session.input_room : nullptr, c.queue, writer);
  auto state = std::make_shared<ForwarderState>();
  state->queue = c.queue;
  state->input = input;
  asio::co_spawn(
      executor,
      attachment_forwarder(session.id, std::move(output_rx), state, c.budget, flags, c.express, c.tty, c.inbox_sender,
                           [registry = c.daemon.services.registry] { return registry->handoff_under_way(); }),
      async::LogShortage{"an attachment's forwarder"});

  // Typed input goes to the program from the reader's task, without a turn
  // through the frame loop; the reader holds it back while the program's
  // input backlog is full. A paste it opened is followed, to be closed if
  // the client leaves in the middle of it.
  c.fast_input->set(
      [input, paste = c.paste_tracker](protocol::Data& data) {
        paste->follow({reinterpret_cast<const char*>(data.bytes.data()), data.bytes.size()});
        input->pass(std::move(data.bytes), false);
      },
      input);
  c.read_next->ring();
  co_return LiveAttachment{session, flags, std::move(input), std::move(state)};
}

// The client's frames and what else wakes the connection, until the
// attachment ends.
asio::awaitable<LoopEnd> frame_loop(Connection& c, const LiveAttachment& a) {
  LoopEnd end;
  for (;;) {
    auto item = co_await c.next();
    if (!item) break;
    // Carried away: what the client sent before it heard so is read until
    // it closes its side, and goes with the session.
    if (std::holds_alternative<ForwarderEnded>(*item)) {
      if (!a.state->handed_off) break;
      continue;
    }
    if (auto* ended = std::get_if<TtyEnded>(&*item)) {
      end.tty_end = *ended;
      break;
    }
    // The client reads the keys from here on, over the socket: a paste the
    // daemon's reading opened is followed on there.
    if (auto* back = std::get_if<TtyKeysBack>(&*item)) {
      if (back->paste) c.paste_tracker->follow(kPasteStart);
      c.queue.send(Control(ctl::TtyKeys{back->paste}));
      continue;
    }
    if (std::holds_alternative<ReadingResumed>(*item)) {
      c.read_next_frame();
      continue;
    }
    // Gone: its terminal is let go of at once, while the keys it sent
    // before are still read and passed on.
    if (std::holds_alternative<ClientHungUp>(*item)) {
      if (c.tty->state() == TtyLink::State::open && !a.state->handed_off) {
        end.tty_let_go = true;
        end.tty_paste = !c.tty->client_reads_keys() && c.tty->in_paste();
        c.tty->stop_reading();
        co_await c.tty->reading_stopped();
        c.tty->drop();
      }
      continue;
    }
    if (auto* done = std::get_if<InputDone>(&*item)) {
      send_input_reply(c, std::move(*done));
      continue;
    }
    if (std::holds_alternative<ClientStalled>(*item)) {
      c.drop_stalled();
      end.client_gone = true;
      break;
    }
    auto* arrived = std::get_if<FrameArrived>(&*item);
    if (!arrived) continue;
    if (arrived->frame ? !*arrived->frame : !given_up_for_load(arrived->frame.error())) end.client_gone = true;
    if (arrived->frame && *arrived->frame) {
      if (auto* control = (*arrived->frame)->get<Control>()) {
        if (auto* tty = control->get_if<ctl::Tty>()) {
          take_tty(c, a.input, *tty);
          c.read_next_frame();
          continue;
        }
        if (auto* drained = control->get_if<ctl::TtyDrained>()) {
          c.express->drained(drained->mark);
          c.read_next_frame();
          continue;
        }
        end.client_detached = control->is<ctl::Detach>();
      }
    }
    auto handled = attached_frame(c, a.session, a.flags, *a.input, std::move(arrived->frame));
    const bool more = co_await std::move(handled);
    if (!more) break;
    c.read_next_frame();
  }
  co_return end;
}

// Lets go of the session and of the client's terminal.
asio::awaitable<void> end_attachment(Connection& c, const LiveAttachment& a, const LoopEnd& end) {
  c.fast_input->set(nullptr);
  const bool had_tty = c.tty->state() == TtyLink::State::open;
  if (had_tty) {
    // A key read that was completing goes on before the attachment counts
    // as gone (a handoff carries the session's input once none is left).
    c.tty->stop_reading();
    co_await c.tty->reading_stopped();
  }
  // A paste left open would keep the program in paste mode.
  const bool tty_keys = had_tty && !c.tty->client_reads_keys();
  const bool open_paste = end.tty_let_go ? end.tty_paste || c.paste_tracker->in_paste()
                                         : (tty_keys ? c.tty->in_paste() : c.paste_tracker->in_paste());
  if ((end.client_detached || end.client_gone) && open_paste)
    session::apply_session_command(a.session,
                                   session::command::Input{c.client.client_id, {kPasteEnd.begin(), kPasteEnd.end()}});
  session::apply_session_command(a.session, session::command::Detach{c.client.client_id});
  c.express->close();
  c.tty->give_up();  // never came: what waited for it goes to the socket
  if (had_tty && end.client_gone && a.state->handed_off && c.tty_titles) {
    // Carried to a new image: the client closed its side and reads on until
    // this one ends. The titles the program pushed stay pushed on the
    // terminal; the client undoes them when it leaves, as the new image
    // knows nothing of them.
    c.queue.send(TtyClose{false, true});
  } else if (had_tty && end.client_gone) {
    c.tty->drop();
  } else if (had_tty) {
    // Let go of at once, whatever output is still queued for it (dropped
    // unwritten): the user has the terminal back. Off the alternate screen
    // here, or through the client behind what it relayed.
    if (c.express->relaying())
      c.tty->drop();
    else
      co_await c.tty->close(true);
    c.queue.send(TtyClose{true});
    if (end.tty_end) c.queue.send(Control(ctl::TtyClosed{end.tty_end->detached, end.tty_end->alone}));
  }
  a.state->queue.reset();
  trim_when_quiet(c.socket->get_executor());
}

}  // namespace

asio::awaitable<Status> run_attachment(Connection& c, AttachPlan plan) {
  auto setting_up = set_up_attachment(c, plan);
  auto set_up = co_await std::move(setting_up);
  if (auto* status = std::get_if<Status>(&set_up)) co_return std::move(*status);
  const LiveAttachment& attached = std::get<LiveAttachment>(set_up);
  auto looping = frame_loop(c, attached);
  const LoopEnd end = co_await std::move(looping);
  auto ending = end_attachment(c, attached, end);
  co_await std::move(ending);
  co_return Status();
}

}  // namespace plaxon::daemon
