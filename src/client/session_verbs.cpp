/*
 * Coroutines that turn a tab argument into a session record, send the daemon a control request for
 * it and print the reply as plain text or as a JSON object with sorted keys. Verbs given a target
 * start in find_session, whose probe keeps its connection open so that the request that follows
 * can take it over. A request may also have been written behind that probe's listing; its answer
 * is then read first, and the request is repeated by session id when the name was refused. Screen
 * reads try the kept connection before opening their own, then collect frames until a snapshot, a
 * "ready" event or a quiet spell marks the screen as complete.
 */
#include "client/session_verbs.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "client/answer_limit.hpp"
#include "client/hello.hpp"
#include "client/render.hpp"
#include "client/reporting.hpp"
#include "client/tab_ids.hpp"
#include "client/text.hpp"
#include "client/within.hpp"
#include "json/codec.hpp"
#include "protocol/event.hpp"
#include "protocol/frame_io.hpp"

namespace plaxon::client {
namespace asio = boost::asio;
namespace ctl = protocol::control;
namespace {

// Moves past each inserted `to`, so a replacement that itself contains `from` is not replaced
// again. `from` must not be empty: an empty one matches at every position and the loop would not
// end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// Flushes after the line, because stdout into a pipe is block buffered and a reader there would
// otherwise wait for it.
void print_line(const std::string& text) {
  fmt::print(stdout, "{}\n", text);
  std::fflush(stdout);
}

// A JSON object whose members come out in alphabetical order.
class SortedObject {
 public:
  // Returns the object itself so that calls chain. The order of the calls does not matter, and a
  // key added twice is kept twice.
  SortedObject& add(std::string key, json::Value value) {
    members_.emplace_back(std::move(key), std::move(value));
    return *this;
  }
  SortedObject& add(std::string key, std::string text) { return add(std::move(key), json::Value{std::move(text)}); }
  // Sorts the members in place by the bytes of their keys, so "schema_version" comes before
  // "screen", then serialises a copy of them.
  std::string text() {
    std::sort(members_.begin(), members_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json::Writer w;
    json::write_value(w, json::Value{members_});
    return w.take();
  }

 private:
  json::Object members_;
};

json::Value yes() { return json::Value{true}; }
// The schema_version of the list, create, close, send and screen objects alike; changing it here
// changes them together.
json::Value one() { return json::Value{std::int64_t{1}}; }

// Serialises the record and parses it back to get its members as a generic object, so a new
// SessionInfo field that is serialised appears here without a change. "link" is added before the
// sort and takes its place by key; a session whose name is no tab id gets none.
json::Object sorted_record(const protocol::SessionInfo& session, std::string_view scheme) {
  auto parsed = json::parse(json::to_text(session));
  // A text that does not parse, or is no object, counts as an object without members, so the
  // record could then hold "link" at most.
  json::Object members = parsed && parsed->object() ? *parsed->object() : json::Object{};
  if (auto id = format_tab_id(session.name)) members.emplace_back("link", json::Value{tab_link(scheme, *id)});
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return members;
}

// Splits on blanks alone and knows nothing of shell quoting. For "  vim a.txt" begin is 2 and end
// is 5, which gives "vim"; a command of blanks only gives an empty string.
std::string first_word(std::string_view command) {
  const auto begin = command.find_first_not_of(" \t\n");
  if (begin == std::string_view::npos) return {};
  const auto end = command.find_first_of(" \t\n", begin);
  // Passing npos as the length takes the rest of the text, which is the case of a command with a
  // single word.
  return std::string(command.substr(begin, end == std::string_view::npos ? end : end - begin));
}

// The program's name: the last path component of its first word.
std::string program_name_of(const protocol::SessionInfo& session) {
  // The foreground argv wins over the command line when it has an element, as its first entry
  // needs no splitting.
  std::string first;
  if (session.foreground_argv && !session.foreground_argv->empty())
    first = session.foreground_argv->front();
  else
    first = first_word(session.command);
  // In "/usr/bin/vim" the last slash is at 8, so the name starts at 9. A word that ends in a slash
  // gives an empty name, which session_title passes over.
  const auto slash = first.rfind('/');
  return slash == std::string::npos ? first : first.substr(slash + 1);
}

}  // namespace

asio::awaitable<Result<std::optional<std::vector<protocol::SessionInfo>>>> probe_daemon_with_timeout(
    int seconds, bool keep_connection, std::optional<protocol::Control> ahead,
    std::optional<std::vector<std::string>> prefixes) {
  // Creating the awaitable does not run it yet; the probe starts once it is awaited, so its work
  // falls under the time limit.
  auto probing = probe_daemon(keep_connection, std::move(ahead), std::move(prefixes));
  co_return co_await answered_in_time(std::move(probing), std::chrono::seconds(seconds));
}

asio::awaitable<Result<protocol::SessionInfo>> find_session(std::string target, std::string scheme) {
  using R = Result<protocol::SessionInfo>;
  // Its connection serves the request that acts on the session found.
  auto probed = co_await probe_daemon_with_timeout(15, true, std::nullopt, tab_target_prefixes(target, scheme));
  if (!probed) co_return R(std::unexpected(std::move(probed.error())));
  // A probe that succeeds without a list is treated as an empty list, so it ends in the "no tab
  // matches" error like a list without a match.
  const std::vector<protocol::SessionInfo> sessions = probed->value_or(std::vector<protocol::SessionInfo>{});
  const auto match = match_tab_target(sessions, target, scheme);
  if (const auto* found = std::get_if<tab_match::Found>(&match)) co_return R(found->session);
  // The message goes in as an argument, not as the format string, so braces inside it are printed
  // as they are.
  if (const auto* failed = std::get_if<tab_match::Failed>(&match)) co_return R(fail("{}", failed->message));
  co_return R(fail("no tab matches '{}'", target));
}

std::string session_table(const std::vector<protocol::SessionInfo>& sessions) {
  // The text ends in its own newline, like each row of the table, so the caller prints the result
  // without adding one.
  if (sessions.empty()) return "no sessions\n";
  std::string out = fmt::format("{:<10} {:<14} {:>6} {:>7} {:>4}  COMMAND\n", "ID", "NAME", "PID", "CLIENTS", "SIZE");
  // Padding is applied after shown_text, so the column width is measured on what is printed.
  // Newlines in a command become "; " to keep each session on one row: "a\nb" shows as "a; b".
  for (const auto& s : sessions)
    out += fmt::format("{} {} {:>6} {:>7} {:>3}x{:<3} {}\n", pad_right(shown_text(s.id), 10),
                       pad_right(shown_text(display_tab_id(s.name)), 14), s.pid, s.attached_clients, s.rows, s.cols,
                       shown_text(replace_all(s.command, "\n", "; ")));
  return out;
}

std::string wrapped_sessions_json(const std::vector<protocol::SessionInfo>& sessions, std::string_view scheme) {
  json::Array records;
  // Sorting concerns the keys within a record; the records themselves keep the order of the list.
  for (const auto& s : sessions) records.push_back(json::Value{sorted_record(s, scheme)});
  return SortedObject().add("ok", yes()).add("schema_version", one()).add("sessions", json::Value{records}).text();
}

asio::awaitable<Status> list_sessions_output(bool json, bool wrapped, std::string scheme) {
  auto sessions = co_await list_sessions();
  if (!sessions) co_return Status(std::unexpected(std::move(sessions.error())));
  // `wrapped` has an effect only together with `json`; without `json` the table is printed either
  // way.
  if (!json)
    fmt::print(stdout, "{}", session_table(*sessions));
  else if (wrapped)
    print_line(wrapped_sessions_json(*sessions, scheme));
  else
    print_line(json::to_text(*sessions, true));
  // Needed for the table, which is printed without print_line; the JSON branches have flushed
  // already.
  std::fflush(stdout);
  co_return Status();
}

// `args` is held by reference across the await, so the caller must keep it alive until the
// coroutine has finished.
asio::awaitable<Status> create_session_reply(const CreateArgs& args) {
  protocol::CreateSpec spec;
  spec.name = args.name;
  // Made absolute on this side, because the daemon is a separate process with a working directory
  // of its own.
  spec.cwd = absolute_dir(args.cwd);
  spec.argv = args.argv;
  // The session starts at the size of the terminal this client runs in.
  const auto size = terminal_size();
  spec.rows = size.rows;
  spec.cols = size.cols;
  auto id = co_await create_session(std::move(spec));
  if (!id) co_return Status(std::unexpected(std::move(id.error())));
  if (args.json)
    print_line(SortedObject().add("id", *id).add("ok", yes()).add("schema_version", one()).text());
  else
    print_line(*id);
  co_return Status();
}

asio::awaitable<Status> close_found(const protocol::SessionInfo& session, bool json) {
  ctl::Kill kill;
  kill.id = session.id;
  kill.seq = 1;
  auto killing = request_reply(std::move(kill));
  auto reply = co_await std::move(killing);
  if (!reply) co_return Status(std::unexpected(std::move(reply.error())));
  if (const auto* error = reply->get_if<ctl::Error>()) co_return Status(fail("{}", error->message));
  // Only an Ok counts as closed. Any other reply is reported as unexpected, and the "closed" line
  // is not printed.
  if (!reply->is<ctl::Ok>()) co_return Status(fail("unexpected reply: {}", render_control(*reply)));
  const std::string title = display_tab_id(session.name);
  if (json)
    print_line(SortedObject()
                   .add("closed", session.id)
                   .add("id", session.id)
                   .add("ok", yes())
                   .add("schema_version", one())
                   .add("title", title)
                   .text());
  else
    print_line(fmt::format("closed {} ({})", shown_text(session.id), shown_text(title)));
  co_return Status();
}

asio::awaitable<Status> close_session(std::string target, bool json, std::string scheme) {
  // The record found stays in this coroutine's frame, which keeps the reference that close_found
  // holds valid until it is done.
  auto session = co_await find_session(std::move(target), std::move(scheme));
  if (!session) co_return Status(std::unexpected(std::move(session.error())));
  co_return co_await close_found(*session, json);
}

namespace {

// Shared by both ways of sending, so their output is the same. In the JSON object "id" and
// "target" both hold the session id.
void print_sent(const protocol::SessionInfo& session, bool json) {
  if (json)
    print_line(SortedObject()
                   .add("id", session.id)
                   .add("ok", yes())
                   .add("schema_version", one())
                   .add("target", session.id)
                   .add("title", display_tab_id(session.name))
                   .text());
  else
    print_line(fmt::format("sent to {}", shown_text(session.id)));
}

// The next answer on a connection, events skipped.
asio::awaitable<Result<protocol::Control>> next_answer(DaemonStream& stream) {
  using R = Result<protocol::Control>;
  // Every frame that is not a control frame is dropped, terminal data included, so this suits only
  // a connection whose output nobody needs.
  for (;;) {
    auto frame = co_await protocol::read_frame(stream);
    if (!frame) co_return R(std::unexpected(std::move(frame.error())));
    // The read succeeded but gave no frame, which stands for the end of the stream and not for a
    // transport error.
    if (!*frame) co_return R(fail("daemon closed the connection"));
    if (auto* control = (*frame)->get<protocol::Control>()) co_return R(std::move(*control));
  }
}

}  // namespace

asio::awaitable<Status> send_found(const protocol::SessionInfo& session, std::string text, bool enter, bool json) {
  // Return is a carriage return, the byte a terminal sends for that key: "ls" goes out as "ls\r".
  if (enter) text += '\r';
  auto sending = send_to_session(session.id, std::move(text));
  if (auto st = co_await std::move(sending); !st) co_return st;
  print_sent(session, json);
  co_return Status();
}

// The target travels in sole_name and the id is left unset, since this is written before the
// listing has told which session it is.
protocol::Control sole_name_send(std::string target, std::string data) {
  ctl::Send send;
  send.data.assign(data.begin(), data.end());
  send.sole_name = std::move(target);
  // answer_to_ahead uses 2 for its second try, so this number must stay different from that one.
  send.seq = 1;
  return send;
}

namespace {

// The answer to the input sent behind the lookup, on its connection; when
// it typed nothing, the answer to the input sent again by the session's id.
asio::awaitable<Result<protocol::Control>> answer_to_ahead(DaemonStream& stream, const protocol::SessionInfo& session,
                                                           const std::string& data) {
  auto answer = co_await next_answer(stream);
  // A failed read leaves this null, so the transport error is returned as it is and nothing is
  // sent again.
  const auto* refused = answer ? answer->get_if<ctl::Error>() : nullptr;
  // Found by no session, it typed nothing; any other refusal may come after
  // part of the input went in, which must not go twice.
  if (refused && refused->code == protocol::ErrorCode::no_such_session) {
    // The name was not the daemon's to resolve (an id prefix): by id, under
    // another seq, since the daemon answers a seq it has seen from its cache.
    ctl::Send by_id;
    by_id.id = session.id;
    by_id.data.assign(data.begin(), data.end());
    by_id.seq = 2;
    if (auto st = co_await protocol::write_control_frame(stream, protocol::Control(std::move(by_id))); !st)
      co_return Result<protocol::Control>(std::unexpected(std::move(st.error())));
    answer = co_await next_answer(stream);
  }
  // This can still be a refusal, the first one or that of the second try; send_found_ahead turns
  // it into an error.
  co_return answer;
}

}  // namespace

asio::awaitable<Status> send_found_ahead(const protocol::SessionInfo& session, std::string data, bool json) {
  auto probed = co_await take_probed_connection({}, true);
  if (!probed) {
    // Without a kept connection the input goes out the ordinary way. `enter` is false because
    // `data` already contains its Return, which would otherwise be typed twice.
    auto sending = send_found(session, std::move(data), false, json);
    co_return co_await std::move(sending);
  }
  // One limit covers both answers when the input has to be sent again. The stream, session and
  // data are passed by reference and live in this frame until the await ends.
  auto answering = answered_in_time(answer_to_ahead(probed->stream, session, data));
  auto answer = co_await std::move(answering);
  if (!answer) co_return Status(std::unexpected(std::move(answer.error())));
  if (const auto* error = answer->get_if<ctl::Error>()) co_return Status(fail(error->message));
  if (!answer->is<ctl::Ok>()) co_return Status(fail("unexpected reply: {}", render_control(*answer)));
  print_sent(session, json);
  co_return Status();
}

asio::awaitable<Status> send_text(std::string target, std::string text, bool enter, bool json, std::string scheme) {
  // Checked before the lookup, so the daemon is not asked at all. It holds even when `enter` is
  // set: Return alone is not sent by this verb.
  if (text.empty()) co_return Status(fail("send needs text to send"));
  auto session = co_await find_session(std::move(target), std::move(scheme));
  if (!session) co_return Status(std::unexpected(std::move(session.error())));
  co_return co_await send_found(*session, std::move(text), enter, json);
}

// Appends output bytes until the daemon marks the screen as complete. A snapshot is returned at
// once and replaces whatever bytes came before it; other events and controls are skipped. The loop
// has no time limit of its own, so the caller must set one.
asio::awaitable<Result<Screen>> read_screen(DaemonStream& stream, std::uint16_t cols, std::uint16_t rows) {
  using R = Result<Screen>;
  RawScreen raw{{}, cols, rows};
  for (;;) {
    auto frame = co_await protocol::read_frame(stream);
    if (!frame) co_return R(std::unexpected(std::move(frame.error())));
    if (!*frame) co_return R(fail("the daemon closed the stream before sending a screen"));
    auto& f = **frame;
    if (auto* data = f.get<protocol::Data>())
      raw.bytes.append(data->bytes.begin(), data->bytes.end());
    else if (auto* snap = f.get<protocol::Snapshot>())
      co_return R(std::move(*snap));
    else if (auto* event = f.get<protocol::Event>()) {
      if (event->is<protocol::event::Ready>()) co_return R(std::move(raw));
    } else if (auto* control = f.get<protocol::Control>()) {
      if (const auto* attached = control->get_if<ctl::Attached>()) {
        // The size the daemon reports replaces the one passed in, because the raw bytes are to be
        // laid out at that size.
        raw.cols = attached->cols;
        raw.rows = attached->rows;
      } else if (const auto* error = control->get_if<ctl::Error>()) {
        co_return R(fail("{}", error->message));
      }
    }
  }
}

// A daemon that grants no snapshots replays its output ring after
// "attached" and sends no "ready": the screen is the bytes received until
// the stream has been quiet for a moment.
asio::awaitable<Result<Screen>> read_replayed_screen(DaemonStream& stream, std::uint16_t cols, std::uint16_t rows) {
  using R = Result<Screen>;
  RawScreen raw{{}, cols, rows};
  bool attached = false;
  for (;;) {
    auto next = protocol::read_frame(stream);
    // Each frame restarts the wait. With "attached" at 0 ms and data at 200 and 400 ms, all bytes
    // are kept and the screen is returned at about 700 ms.
    auto frame = co_await within(std::chrono::milliseconds(attached ? 300 : 10000), std::move(next));
    if (!frame) {
      if (attached) co_return R(std::move(raw));
      // Silence before "attached" says nothing about the screen, so the wait goes on; the limit
      // set in session_screen_lines ends it.
      continue;
    }
    // Three layers are unwrapped in turn: the time limit, then the read's result, then the frame,
    // which is absent at the end of the stream.
    if (!*frame) co_return R(std::unexpected(std::move(frame->error())));
    if (!**frame) co_return R(fail("the daemon closed the stream before sending a screen"));
    auto& f = ***frame;
    if (auto* data = f.get<protocol::Data>())
      raw.bytes.append(data->bytes.begin(), data->bytes.end());
    else if (auto* control = f.get<protocol::Control>()) {
      if (const auto* reply = control->get_if<ctl::Attached>()) {
        attached = true;
        raw.cols = reply->cols;
        raw.rows = reply->rows;
      } else if (const auto* error = control->get_if<ctl::Error>()) {
        co_return R(fail("{}", error->message));
      }
    }
  }
}

// Takes rows before cols, while the screen readers take cols before rows. Both are 16-bit numbers,
// so the compiler does not notice a swap.
protocol::Control observe_attach(std::string target, std::uint16_t rows, std::uint16_t cols, std::uint64_t seq) {
  ctl::Attach attach;
  attach.target = std::move(target);
  attach.rows = rows;
  attach.cols = cols;
  attach.mode = protocol::AttachMode::observe;
  attach.seq = seq;
  return attach;
}

namespace {

// The answer to the attach that went behind the listing: the connection
// when it attached `id`. When it found nothing, the attach by id follows
// on the same connection; when it attached another session, none.
asio::awaitable<std::optional<DaemonStream>> take_attached_ahead(const protocol::SessionInfo& session) {
  std::vector<std::string> needs{"snapshot"};
  auto probed = co_await take_probed_connection(std::move(needs), true);
  if (!probed) co_return std::nullopt;
  auto& stream = probed->stream;
  // Has no time limit of its own; session_screen_lines wraps the whole call in one.
  for (;;) {
    auto frame = co_await protocol::read_frame(stream);
    if (!frame || !*frame) co_return std::nullopt;
    const auto* control = (*frame)->get<protocol::Control>();
    if (!control) continue;  // an event before the answer
    if (const auto* attached = control->get_if<ctl::Attached>()) {
      // The name led the daemon to another session, so the frames that follow on this connection
      // would show the wrong screen. It is given up and the caller connects by other means.
      if (attached->id != session.id) co_return std::nullopt;
      // The "attached" answer has been consumed here, so read_screen will not see it and keeps the
      // size from the listing for raw bytes.
      co_return std::move(stream);
    }
    // Any refusal leads to the attach by id, whatever its code. Observing types nothing, so unlike
    // input it can be asked for twice.
    if (control->get_if<ctl::Error>()) break;
  }
  // Under another seq: the daemon answers a seq it has seen from its cache.
  const protocol::Control by_id = observe_attach(session.id, session.rows, session.cols, 2);
  // The answer to this attach is not read here; read_screen takes the size or the refusal from it.
  if (auto st = co_await protocol::write_control_frame(stream, by_id); !st) co_return std::nullopt;
  co_return std::move(stream);
}

// A connection of its own, the observer's attach behind its hello; what
// the hello granted says how the answer is read.
struct OwnConnection {
  DaemonStream stream;
  // Chooses between read_screen and read_replayed_screen.
  bool snapshots = false;
};

asio::awaitable<Result<OwnConnection>> observe_alone(protocol::Control attach) {
  using R = Result<OwnConnection>;
  auto path = daemon_socket_path();
  if (!path) co_return R(std::unexpected(std::move(path.error())));
  auto connected = co_await connect_socket(*path);
  if (!connected) co_return R(std::unexpected(std::move(connected.error())));
  std::vector<std::string> caps{"events", "send_wait", "snapshot"};  // no history: see probe_caps
  auto greeting =
      hello_exchange(*connected, std::move(caps), std::move(attach), "this daemon cannot answer snapshot reads");
  auto hello = co_await std::move(greeting);
  if (!hello) co_return R(std::unexpected(std::move(hello.error())));
  // Looks at what the daemon granted, not at what was asked for; a daemon may accept the hello
  // without granting "snapshot".
  const bool snapshots = std::find(hello->caps.begin(), hello->caps.end(), "snapshot") != hello->caps.end();
  co_return OwnConnection{std::move(*connected), snapshots};
}

}  // namespace

asio::awaitable<Result<std::vector<std::string>>> session_screen_lines(const protocol::SessionInfo& session) {
  using R = Result<std::vector<std::string>>;
  const protocol::Control attach = observe_attach(session.id, session.rows, session.cols);
  std::optional<DaemonStream> stream;
  bool snapshots = false;
  // Right after the lookup that found the session, on its connection.
  std::vector<std::string> needs{"snapshot"};
  // Its answer is waited for within the limit the screen has.
  auto answered = co_await within(std::chrono::seconds(10), take_attached_ahead(session));
  // An empty outer optional means the time ran out. An empty inner one means only that no attach
  // ahead could be used, and the next way is tried.
  if (!answered) co_return R(fail("timed out waiting for the session's screen"));
  if (auto& ahead = *answered) {
    stream.emplace(std::move(*ahead));
    snapshots = true;
  } else if (auto probed = co_await take_probed_connection(std::move(needs))) {
    // This connection has a listing behind it but no attach, so the attach is written now. It was
    // taken on the condition of "snapshot", hence the flag below.
    if (auto st = co_await protocol::write_control_frame(probed->stream, attach); !st)
      co_return R(std::unexpected(std::move(st.error())));
    stream.emplace(std::move(probed->stream));
    snapshots = true;
  } else {
    auto own = co_await within(std::chrono::seconds(10), observe_alone(attach));
    if (!own) co_return R(fail("timed out waiting for the session's screen"));
    if (!*own) co_return R(std::unexpected(std::move(own->error())));
    stream.emplace(std::move((*own)->stream));
    snapshots = (*own)->snapshots;
  }
  auto reading = snapshots ? read_screen(*stream, session.cols, session.rows)
                           : read_replayed_screen(*stream, session.cols, session.rows);
  // The ten seconds start anew here, apart from those already spent on getting a connection, so
  // the whole read can last longer than ten.
  auto screen = co_await within(std::chrono::seconds(10), std::move(reading));
  if (!screen) co_return R(fail("timed out waiting for the session's screen"));
  if (!*screen) co_return R(std::unexpected(std::move(screen->error())));
  co_return screen_lines(**screen);
}

std::string session_title(const protocol::SessionInfo& session) {
  // An empty title counts as none. Without a title or a foreground argv, the command "/usr/bin/vim
  // a" gives "vim".
  if (session.title && !session.title->empty()) return *session.title;
  if (auto name = program_name_of(session); !name.empty()) return name;
  return "Terminal";
}

asio::awaitable<int> read_tab_screen(const protocol::SessionInfo& session, bool json,
                                     std::optional<std::uint64_t> lines, std::string scheme) {
  auto rows = co_await session_screen_lines(session);
  const std::string_view format = json ? "json" : "text";
  if (!rows) {
    print_json_error(format, "daemon", rows.error().to_string());
    co_return 1;
  }
  // Keeps the last `lines` rows: 24 rows with a limit of 5 lose the first 19. Zero or no limit
  // keeps them all, and the size check keeps the subtraction from passing the first row.
  if (lines && *lines > 0 && rows->size() > *lines)
    rows->erase(rows->begin(), rows->end() - static_cast<std::ptrdiff_t>(*lines));
  std::string screen;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    if (i > 0) screen += '\n';
    screen += (*rows)[i];
  }
  if (json) {
    const auto id = format_tab_id(session.name);
    print_line(SortedObject()
                   .add("ok", yes())
                   .add("schema_version", one())
                   .add("screen", screen)
                   .add("target", id ? tab_link(scheme, *id) : session.id)
                   .add("title", session_title(session))
                   .text());
  } else {
    // The placeholder belongs to text output; JSON carries the empty string. Empty means no rows
    // or one empty row, since two empty rows already join to a newline.
    print_line(screen.empty() ? "(blank screen)" : screen);
  }
  co_return 0;
}

}  // namespace plaxon::client
