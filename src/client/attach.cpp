// The attachment from the lookup of the TAB to its end: lookup, connection
// and attach request first; then the terminal is set up and the loop runs
// (attach_loop.cpp), again after each handoff that carried the session to
// a new daemon image. The user's terminal is put back on every way out
// once it was changed.
#include "client/attach.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>

#include <fmt/core.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/answer_limit.hpp"
#include "client/attach_link.hpp"
#include "client/attach_loop.hpp"
#include "client/attach_signals.hpp"
#include "client/attach_terminal.hpp"
#include "client/entry.hpp"
#include "client/hello.hpp"
#include "client/render.hpp"
#include "client/screen.hpp"
#include "client/server_verbs.hpp"
#include "client/tab_ids.hpp"
#include "client/text.hpp"
#include "client/within.hpp"
#include "protocol/attach_flags.hpp"
#include "protocol/frame_io.hpp"

namespace plaxon::client {
namespace asio = boost::asio;
namespace ctl = protocol::control;
using namespace asio::experimental::awaitable_operators;
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct AttachRequest {
  std::string target;
  std::optional<protocol::CreateSpec> create;
};

Result<AttachRequest> plan_request(const std::vector<protocol::SessionInfo>& sessions, const AttachArgs& args,
                                   std::string_view scheme, TermSize size) {
  const auto match = match_tab_target(sessions, args.target, scheme);
  if (const auto* failed = std::get_if<tab_match::Failed>(&match)) return fail("{}", failed->message);
  if (const auto* found = std::get_if<tab_match::Found>(&match)) return AttachRequest{found->session.id, std::nullopt};
  if (args.no_create) return AttachRequest{args.target, std::nullopt};
  protocol::CreateSpec spec;
  spec.name = args.target;
  spec.cwd = absolute_dir(args.cwd);
  spec.argv = args.argv;
  spec.rows = args.observe ? 24 : size.rows;
  spec.cols = args.observe ? 80 : size.cols;
  return AttachRequest{args.target, std::move(spec)};
}

// The first control message the daemon answers with.
asio::awaitable<Result<ctl::Attached>> read_attached(DaemonStream& stream) {
  using R = Result<ctl::Attached>;
  for (;;) {
    auto frame = co_await protocol::read_frame(stream);
    if (!frame) co_return R(std::unexpected(std::move(frame.error())));
    if (!*frame) co_return R(fail("unexpected attach reply: {}", render_frame(std::nullopt)));
    const auto* control = (*frame)->get<protocol::Control>();
    if (!control) continue;
    if (const auto* attached = control->get_if<ctl::Attached>()) co_return R(*attached);
    if (const auto* error = control->get_if<ctl::Error>()) co_return R(fail("{}", error->message));
    co_return R(fail("unexpected attach reply: {}", render_control(*control)));
  }
}

// This client runs in the session `id` of the daemon it talks to.
bool inside_session(const std::string& id) {
  const char* own = std::getenv("PLAXOND_SESSION_ID");
  return own && id == own;
}

bool has_cap(const std::vector<std::string>& caps, std::string_view cap) {
  return std::find(caps.begin(), caps.end(), cap) != caps.end();
}

// How long the daemon is asked whether the session still runs, once the
// attachment ended: a daemon that does not answer is taken for one that
// does not hold it.
constexpr std::chrono::seconds kAliveLimit{3};

// The daemon lets go of a live session's attachment only when the client
// fell too far behind its output.
asio::awaitable<bool> session_alive(const std::string& id) {
  auto probing = probe_daemon(false, std::nullopt, std::vector<std::string>{id});
  auto sessions = co_await within(kAliveLimit, std::move(probing));
  if (!sessions || !*sessions || !**sessions) co_return false;
  const auto& listed = ***sessions;
  co_return std::any_of(listed.begin(), listed.end(), [&](const auto& s) { return s.id == id; });
}

// `attach_flags` follow the id in the reattach hint (" --observe").
std::string end_message(const LoopEnd& end, std::string_view session_id, std::string_view attach_flags = {}) {
  switch (end.kind) {
    case LoopEnd::Quiet:
      return {};
    case LoopEnd::Detached:
      return fmt::format("[detached — session {} still running]\r\n", session_id);
    case LoopEnd::ReaderEnded:
      if (end.refused)
        return fmt::format(
            "[disconnected: this client refused a frame from plaxond ({}) — session {} still running]\r\n",
            shown_text(*end.refused), session_id);
      if (end.status) return fmt::format("[session exited: status {}]\r\n", *end.status);
      if (end.handed_off && end.lost)
        return fmt::format(
            "[disconnected: plaxond was to be replaced by a new build, but no daemon holds session {} now — it is "
            "lost]\r\n",
            session_id);
      if (end.handed_off)
        return fmt::format(
            "[disconnected: plaxond was replaced by a new build — session {0} is still running; reattach with: "
            "plaxon tab attach {0}{1}]\r\n",
            session_id, attach_flags);
      if (end.fell_behind)
        return fmt::format("[disconnected: this terminal fell behind the output — session {} still running]\r\n",
                           session_id);
      return "[disconnected]\r\n";
  }
  return {};
}

// How long a session carried to a new daemon image is asked for again,
// and each try at most (a daemon that accepts and never answers is left).
constexpr std::chrono::seconds kReattachLimit{15};
constexpr std::chrono::seconds kReattachTry{5};

// One try at attaching to the same session again: a connection to the
// daemon that listens now (none is started) and the attach request. An
// error that a retry cannot change (the session is gone) is final.
struct AttachTry {
  std::optional<DaemonConnection> connection;
  std::optional<ctl::Attached> attached;
  /// The daemon serves on as before: its handoff did not happen.
  std::optional<std::string> handoff_failed;
  bool tty = false;
  bool final = false;
};

asio::awaitable<AttachTry> try_attach_again(Attachment::Again again, std::string id) {
  AttachTry out;
  auto connection = co_await connect_daemon(again.options);
  // A connection whose hello went unanswered (the old image let it go as it
  // handed over) is tried again: without the hello the daemon would replay
  // the raw output, queries and all, for the terminal to answer as typing.
  if (!connection || !connection->client_id) co_return out;
  const TermSize size = again.observe ? TermSize{} : terminal_size();
  ctl::Attach request;
  request.target = std::move(id);
  request.rows = size.rows;
  request.cols = size.cols;
  request.mode = again.observe ? protocol::AttachMode::observe : protocol::AttachMode::interact;
  request.seq = 1;
  request.tty = again.offer_tty && has_cap(connection->caps, "local_tty");
  request.carry = !again.observe;
  if (!co_await protocol::write_control_frame(connection->stream, protocol::Control(request))) co_return out;
  for (;;) {
    auto frame = co_await protocol::read_frame(connection->stream);
    if (!frame || !*frame) co_return out;
    const auto* control = (*frame)->get<protocol::Control>();
    if (!control) continue;
    if (const auto* attached = control->get_if<ctl::Attached>()) {
      out.attached = *attached;
      out.handoff_failed = connection->handoff_failed;
      out.tty = request.tty;
      out.connection = std::move(*connection);
      co_return out;
    }
    if (const auto* error = control->get_if<ctl::Error>()) out.final = !error->retryable;
    co_return out;
  }
}

// The session was carried to a new daemon image: the same attachment on
// the image that answers now, tried until kReattachLimit passes. The
// attachment then goes on over the new connection; none when it cannot.
struct Reattached {
  ctl::Attached attached;
  std::optional<std::string> handoff_failed;
};

asio::awaitable<std::optional<Reattached>> attach_again(std::shared_ptr<Attachment> a) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  const auto until = std::chrono::steady_clock::now() + kReattachLimit;
  while (std::chrono::steady_clock::now() < until) {
    auto tried = co_await within(kReattachTry, try_attach_again(a->again, a->session_id));
    if (tried && tried->attached) {
      a->replace_stream(std::move(tried->connection->stream));
      auto& shared = a->shared;
      shared.client_id = tried->connection->client_id;
      shared.handed_off = false;
      shared.tty_handed = false;
      shared.tty_end = AttachShared::tty_open;
      shared.tty_keys = AttachShared::keys_daemon;
      shared.claim_pending = false;
      shared.is_writer = tried->attached->writer;
      shared.tty_seq = tried->tty ? 2 : 0;
      co_return Reattached{*tried->attached, tried->handoff_failed};
    }
    if (tried && tried->final) break;
    // The process that held the session ended: it is lost, said at once.
    if (const auto pid = a->again.daemon_pid; pid && ::kill(*pid, 0) != 0 && errno == ESRCH) break;
    pause.expires_after(std::chrono::milliseconds(50));
    co_await pause.async_wait(kTuple);
  }
  co_return std::nullopt;
}

// While the session is asked for again: the detach key, or a terminating
// signal, ends the attachment at once; the other keys typed meanwhile are
// held for the session. Runs until then.
asio::awaitable<LoopEnd> left_while_asked(std::shared_ptr<Attachment> a, const SignalPipe& signals) {
  namespace posix = asio::posix;
  auto executor = co_await asio::this_coro::executor;
  posix::stream_descriptor keyboard(executor, ::dup(a->input));
  posix::stream_descriptor caught(executor, ::dup(signals.fd()));
  std::array<char, 8192> keys;
  for (;;) {
    auto ready = co_await (keyboard.async_wait(posix::descriptor_base::wait_read, kTuple) ||
                           caught.async_wait(posix::descriptor_base::wait_read, kTuple));
    const auto ec = ready.index() == 0 ? std::get<0>(std::get<0>(ready)) : std::get<0>(std::get<1>(ready));
    if (ec) {
      // Neither can be watched: the asking runs to its end.
      asio::steady_timer never(executor, std::chrono::steady_clock::time_point::max());
      co_await never.async_wait(kTuple);
      continue;
    }
    if (ready.index() == 1) {
      while (const int sig = signals.take())
        if (sig != SIGWINCH) co_return LoopEnd{LoopEnd::Detached, sig, std::nullopt, false};
      continue;
    }
    const ssize_t n = ::read(a->input, keys.data(), keys.size());
    if (n <= 0) continue;  // EAGAIN; the keyboard's end shows to the loop once attached again
    const std::string_view bytes(keys.data(), static_cast<std::size_t>(n));
    if (const auto at = a->keys.scan(bytes)) {
      a->held.clear();  // nothing typed before the key reaches the session
      co_return LoopEnd{LoopEnd::Detached, 0, std::nullopt, false};
    }
    a->held.add(bytes);
  }
}

std::string reattached_line(const Reattached& again) {
  if (again.handoff_failed)
    return fmt::format("[plaxond was not replaced — the upgrade did not happen ({}); still attached to {} ({})]\r\n",
                       *again.handoff_failed, shown_text(again.attached.name), shown_text(again.attached.id));
  return fmt::format("[plaxond was replaced by a new build — reattached to {} ({})]\r\n",
                     shown_text(again.attached.name), shown_text(again.attached.id));
}

// The window title while attached again.
std::string reattached_title(const Reattached& again) {
  if (again.handoff_failed)
    return fmt::format("\x1b]2;{} — still attached; the upgrade did not happen — detach with Ctrl-\\\x07",
                       shown_text(again.attached.name));
  return fmt::format("\x1b]2;{} — reattached after plaxond was replaced — detach with Ctrl-\\\x07",
                     shown_text(again.attached.name));
}

// The loop ended because the session was carried to a new daemon image.
bool carried_away(const LoopEnd& end, const AttachShared& shared) {
  return end.kind == LoopEnd::ReaderEnded && !end.status && !end.refused && shared.handed_off;
}

// The program's title pushes the user's terminal still holds: those written
// here, unless the daemon wrote to the terminal itself, and then undid its
// own (and those relayed here) when it let go of it; and those an earlier
// daemon image left there, which the one that holds the terminal now knows
// nothing of.
TitlePushes program_titles(const AttachShared& shared) {
  TitlePushes titles = shared.tty_handed ? TitlePushes{} : shared.title_pushes;
  for (std::size_t i = 0; i < titles.size(); ++i) titles[i] += shared.carried_titles[i];
  return titles;
}

// Interactive, after "attached": raw mode, the title, the loop; then every
// way out puts the terminal back.
asio::awaitable<Status> run_interactive(std::shared_ptr<Attachment> a, const ctl::Attached& attached) {
  a->shared.is_writer = attached.writer;
  AttachTerminal terminal;
  if (!terminal.keep_settings()) co_return Status(fail("stdin is not a tty (tcgetattr failed)"));
  auto input = open_input();
  if (!input) co_return Status(std::unexpected(std::move(input.error())));
  a->input = *input;
  // The window size, and every signal from outside that would end the
  // client with the terminal still raw (Ctrl-C reaches the session as a
  // key, not as SIGINT).
  SignalPipe signals;
  if (auto st = signals.open({SIGWINCH, SIGTERM, SIGHUP, SIGQUIT, SIGINT}); !st) co_return st;
  if (auto st = terminal.make_raw(); !st) co_return st;
  // The first repaint wipes the attach line; the window title keeps the
  // way out in sight.
  terminal.push_title(fmt::format("{} — detach with Ctrl-\\", shown_text(attached.name)));
  if (a->shared.tty_seq != 0) hand_terminal(a);
  LoopEnd end = interactive_loop(a, signals);
  // Carried to a new daemon image: attached again there, the keys typed
  // meanwhile (still in the terminal) go to the session.
  while (carried_away(end, a->shared)) {
    auto asked = co_await (attach_again(a) || left_while_asked(a, signals));
    if (asked.index() == 1) {
      end = std::get<1>(std::move(asked));
      break;
    }
    auto& again = std::get<0>(asked);
    if (!again) break;
    say_raw(reattached_line(*again));
    if (::isatty(2) == 1) say_raw(reattached_title(*again));
    // The keys held meanwhile go first, in order: a daemon that takes the
    // terminal reads the later ones itself.
    while (!a->held.empty()) {
      const auto piece = a->held.front(protocol::kMaxDataFrame);
      const std::size_t n = piece.size();
      if (!send_input(a, piece)) break;
      a->held.taken(n);
    }
    if (a->shared.tty_seq != 0) hand_terminal(a);
    end = interactive_loop(a, signals);
  }
  // The rest of a paste the detach key was in, or that was still coming in
  // when a signal ended the client or the session or the daemon went away,
  // must not run in the shell.
  if (end.kind == LoopEnd::Detached && end.signal == 0)
    discard_typed_ahead(a->input, true, end.key_alone);  // the detach key: a paste may go on behind it
  else if (end.kind == LoopEnd::ReaderEnded || end.signal != 0)
    discard_typed_ahead(a->input, end.keys_flowing);
  a->stop();
  // A refused frame says itself why the attachment ended: the daemon is not asked.
  end.handed_off = carried_away(end, a->shared);
  if (end.kind == LoopEnd::ReaderEnded && !end.status && !end.refused && !end.handed_off)
    end.fell_behind = co_await session_alive(a->session_id);
  if (end.handed_off) end.lost = !co_await session_alive(a->session_id);
  terminal.put_back(a->shared, program_titles(a->shared));
  signals.restore();
  // A terminating signal caught after the loop still ends the client.
  while (const int sig = signals.take())
    if (sig != SIGWINCH && end.signal == 0) end.signal = sig;
  say_raw(end_message(end, a->session_id));
  print_scrollback_staged(a->shared.staged_history);
  if (end.signal != 0) {
    ::signal(end.signal, SIG_DFL);
    ::raise(end.signal);
  }
  co_return Status();
}

asio::awaitable<Status> run_observer(std::shared_ptr<Attachment> a, const ctl::Attached& attached) {
  const auto size = terminal_size();
  if (attached.rows != size.rows || attached.cols != size.cols)
    say_raw(fmt::format("session is {}x{}; your terminal is {}x{} — display may wrap differently\n", attached.rows,
                        attached.cols, size.rows, size.cols));
  // Ctrl-C and Ctrl-\ end the watch; a signal from outside also puts the
  // terminal back first.
  SignalPipe signals;
  if (auto st = signals.open({SIGINT, SIGQUIT, SIGTERM, SIGHUP}); !st) co_return st;
  AttachTerminal terminal;
  terminal.quiet_keyboard();
  terminal.push_title({});
  LoopEnd end;
  for (;;) {
    end = observe_loop(a, signals);
    if (end.kind != LoopEnd::ReaderEnded || end.refused || !a->shared.handed_off) break;
    // Carried to a new daemon image: watched again there.
    auto attached_again = co_await attach_again(a);
    if (!attached_again) break;
    say_raw(reattached_line(*attached_again));
  }
  a->stop();
  terminal.put_back(a->shared, a->shared.title_pushes);
  signals.restore();
  if (end.refused) say_raw(end_message(end, a->session_id));
  // A signal from outside still ends the client, once the terminal is back.
  if (end.signal == SIGTERM || end.signal == SIGHUP) {
    ::signal(end.signal, SIG_DFL);
    ::raise(end.signal);
  }
  if (a->shared.handed_off && !end.refused) {
    LoopEnd gone{LoopEnd::ReaderEnded, 0, std::nullopt, false, true};
    gone.lost = !co_await session_alive(a->session_id);
    say_raw(end_message(gone, a->session_id, " --observe"));
  }
  co_return Status();
}

}  // namespace

namespace {

// The connection, the lookup sent with the hello, and the attach request on
// it, up to the daemon's "attached".
struct Handshake {
  DaemonConnection connection;
  ctl::Attached attached;
  protocol::AttachFlags flags;
};

asio::awaitable<Result<Handshake>> attach_handshake(const AttachArgs& args, std::string scheme, ConnectOptions options,
                                                    bool offer_tty) {
  using R = Result<Handshake>;
  options.after_hello = ctl::List{1, false, false, tab_target_prefixes(args.target, scheme)};
  auto connection = co_await connect_daemon(std::move(options));
  if (!connection) co_return R(std::unexpected(std::move(connection.error())));
  auto sessions = co_await read_list_answer(connection->stream);
  if (!sessions) co_return R(std::unexpected(std::move(sessions.error())));
  const TermSize size = args.observe ? TermSize{} : terminal_size();
  auto plan = plan_request(*sessions, args, scheme, size);
  if (!plan) co_return R(std::unexpected(std::move(plan.error())));
  if (!plan->create && inside_session(plan->target))
    co_return R(fail("cannot attach to session {} from inside it", plan->target));

  ctl::Attach request;
  request.target = plan->target;
  request.create_if_missing = plan->create;
  request.rows = size.rows;
  request.cols = size.cols;
  request.mode = args.observe ? protocol::AttachMode::observe : protocol::AttachMode::interact;
  request.seq = 2;  // the list was 1: replies are cached by seq
  request.tty = offer_tty && has_cap(connection->caps, "local_tty");
  request.carry = !args.observe;  // told of a handoff, it closes its side at once
  // What the daemon makes of this request, by its own rule.
  const auto flags = protocol::attach_flags(
      request, [&caps = connection->caps](std::string_view cap) { return has_cap(caps, cap); }, true);
  const protocol::Control message = request;
  if (auto st = co_await protocol::write_control_frame(connection->stream, message); !st)
    co_return R(std::unexpected(std::move(st.error())));
  auto attached = co_await read_attached(connection->stream);
  if (!attached) co_return R(std::unexpected(std::move(attached.error())));
  co_return Handshake{std::move(*connection), *attached, flags};
}

}  // namespace

asio::awaitable<Status> attach_session(const AttachArgs& args, std::string scheme) {
  // Checked before the attach request, whose size would resize the session.
  if (termios probe{}; !args.observe && ::tcgetattr(0, &probe) != 0)
    co_return Status(fail("stdin is not a tty (tcgetattr failed)"));
  run_on_one_thread();
  // One connection: the lookup, sent with the hello, then the attach
  // request on it.
  ConnectOptions options;
  options.role = protocol::HelloRole::attach;
  options.snapshots = !args.observe || args.grid_diff;
  options.grid_diff = args.grid_diff;
  // The daemon may take the terminal itself: a keystroke and its echo then
  // skip this process.
  const bool offer_tty = !args.observe && !args.grid_diff && terminal_to_hand();
  // The daemon may give the keys back when the program is slow to take a
  // paste, so the detach key behind it is still read.
  if (offer_tty) options.extra_caps.insert(options.extra_caps.end(), {"local_tty", "tty_keys"});
  // Asked again on the image a handoff brings, without a lookup; an
  // observer then starts from a repaint of the screen, not from the
  // output it already showed.
  Attachment::Again again{options, args.observe, offer_tty, std::nullopt};
  again.options.start_daemon = false;
  if (args.observe && !args.grid_diff) again.options.extra_caps.emplace_back("snapshot");
  auto handshake = co_await answered_in_time(attach_handshake(args, std::move(scheme), std::move(options), offer_tty));
  if (!handshake) co_return Status(std::unexpected(std::move(handshake.error())));
  auto& connection = handshake->connection;
  const auto& attached = handshake->attached;
  const auto& flags = handshake->flags;

  again.daemon_pid = daemon_peer_pid(connection.stream);
  auto a = std::make_shared<Attachment>(std::move(connection.stream));
  a->shared.client_id = connection.client_id;
  a->shared.grid_mode = flags.grid_diff;
  a->session_id = attached.id;
  a->again = std::move(again);
  if (flags.tty) a->shared.tty_seq = 3;
  if (!flags.interact) {
    auto observing = run_observer(a, attached);
    co_return co_await std::move(observing);
  }
  say_raw(fmt::format("[attached to {} ({}) — detach with Ctrl-\\ ]\r\n", shown_text(attached.name),
                      shown_text(attached.id)));
  auto interacting = run_interactive(a, attached);
  co_return co_await std::move(interacting);
}

}  // namespace plaxon::client
