#include "client/hello.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <boost/asio/this_coro.hpp>

#include "client/answer_limit.hpp"
#include "client/render.hpp"
#include "client/version_text.hpp"
#include "protocol/frame_io.hpp"
#include "protocol/payload_bytes.hpp"

namespace plaxon::client {
namespace asio = boost::asio;
namespace ctl = protocol::control;
namespace {

template <class T>
asio::awaitable<Result<T>> failed(Error error) {
  co_return Result<T>(std::unexpected(std::move(error)));
}

// A write that found the connection closed: the daemon may have refused it
// before reading (out of descriptors), and its refusal, already sent, says
// more than the write's error.
asio::awaitable<Error> refusal_or(DaemonStream& stream, Error write_error) {
  const auto code = write_error.code();
  if (code != std::errc::broken_pipe && code != std::errc::connection_reset) co_return write_error;
  auto frame = co_await protocol::read_frame(stream);
  if (frame && *frame)
    if (const auto* control = (*frame)->get<protocol::Control>())
      if (const auto* error = control->get_if<ctl::Error>()) co_return Error(error->message);
  co_return write_error;
}

std::string error_type_name(protocol::ErrorCode code) { return upper_camel(protocol::error_code_word(code)); }

ctl::Hello make_hello(protocol::HelloRole role, std::vector<std::string> caps, std::string client) {
  ctl::Hello hello;
  hello.proto = kProtocolVersion;
  hello.min_proto = kProtocolVersion;
  hello.role = role;
  hello.caps = std::move(caps);
  hello.client = std::move(client);
  return hello;
}

// The answer of a typed request: the one accepted variant, the message of
// an "error", or "unexpected reply: {}".
template <class Answer>
Result<Answer> expect(Result<protocol::Control> reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (const auto* answer = reply->get_if<Answer>()) return *answer;
  if (const auto* error = reply->get_if<ctl::Error>()) return fail(error->message);
  return fail("unexpected reply: {}", render_control(*reply));
}

// The connection of the last probe, once its listing was read: the
// command's next request goes on it (one connection, one hello). Kept as a
// bare descriptor, so nothing outlives the event loop it was made on.
struct Probed {
  int fd = -1;
  std::optional<std::string> client_id;
  std::vector<std::string> caps;
  bool ahead = false;  // a request went behind the listing; its answer is unread
};
Probed& probed_connection() {
  static Probed probed;
  return probed;
}

void keep_probed(DaemonStream stream, std::optional<std::string> client_id, std::vector<std::string> caps, bool ahead) {
  Probed& kept = probed_connection();
  if (kept.fd >= 0) ::close(kept.fd);
  boost::system::error_code ec;
  const int fd = stream.release(ec);
  kept = Probed{ec ? -1 : fd, std::move(client_id), std::move(caps), ahead};
}

bool granted(const std::vector<std::string>& caps, const std::vector<std::string>& wanted) {
  return std::all_of(wanted.begin(), wanted.end(),
                     [&](const std::string& c) { return std::find(caps.begin(), caps.end(), c) != caps.end(); });
}

// The probe's hello asks for these, so its connection serves what follows a
// lookup: a request, or a screen read by an observer's attach. Not
// "scrollback": a read shows the visible screen, and the daemon would
// capture the whole history before it sends the screen.
std::vector<std::string> probe_caps() { return {"events", "send_wait", "snapshot"}; }

}  // namespace

asio::awaitable<std::optional<DaemonConnection>> take_probed_connection(std::vector<std::string> needs,
                                                                        bool with_ahead) {
  // Kept for a taker that expects what it carries: the screen read looks
  // for an answer sent ahead first, then takes one without.
  if (probed_connection().ahead != with_ahead) co_return std::nullopt;
  Probed kept = std::exchange(probed_connection(), Probed{});
  if (kept.fd < 0) co_return std::nullopt;
  if (!granted(kept.caps, needs)) {
    ::close(kept.fd);
    co_return std::nullopt;
  }
  DaemonStream stream(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  stream.assign(asio::local::stream_protocol(), kept.fd, ec);
  if (ec) {
    ::close(kept.fd);
    co_return std::nullopt;
  }
  co_return DaemonConnection{std::move(stream), std::move(kept.client_id), std::move(kept.caps)};
}

std::vector<std::string> connect_caps(const ConnectOptions& options) {
  std::vector<std::string> caps{"events", "send_wait"};
  if (options.snapshots) {
    caps.push_back("snapshot");
    caps.push_back("scrollback");
  }
  if (options.grid_diff) caps.push_back("grid_diff");
  caps.insert(caps.end(), options.extra_caps.begin(), options.extra_caps.end());
  return caps;
}

namespace {
asio::awaitable<Result<DaemonStream>> reach_daemon(bool start) {
  if (start) co_return co_await connect_or_start_daemon();
  auto path = daemon_socket_path();
  if (!path) co_return Result<DaemonStream>(std::unexpected(std::move(path.error())));
  co_return co_await connect_socket(*path);
}
}  // namespace

asio::awaitable<Result<DaemonConnection>> connect_daemon(ConnectOptions options) {
  using R = Result<DaemonConnection>;
  auto stream = co_await reach_daemon(options.start_daemon);
  if (!stream) co_return R(std::unexpected(std::move(stream.error())));
  // The request behind the hello goes in the same write: the daemon wakes once.
  std::vector<protocol::Control> greeting;
  greeting.push_back(make_hello(options.role, connect_caps(options), std::string(kCliClientName)));
  if (options.after_hello) greeting.push_back(*options.after_hello);
  if (auto st = co_await protocol::write_control_frames(*stream, std::span<const protocol::Control>(greeting)); !st)
    co_return R(std::unexpected(co_await refusal_or(*stream, std::move(st.error()))));
  auto frame = co_await protocol::read_frame(*stream);
  if (frame && *frame) {
    if (const auto* control = (*frame)->get<protocol::Control>()) {
      if (const auto* ok = control->get_if<ctl::HelloOk>())
        co_return R(DaemonConnection{std::move(*stream), ok->client_id, ok->caps, ok->handoff_failed});
      if (const auto* err = control->get_if<ctl::HelloErr>())
        co_return R(fail("protocol negotiation failed ({}); host supports [{}]", error_type_name(err->code),
                         fmt::join(err->supported, ", ")));
    }
  }
  stream->close();
  auto second = co_await reach_daemon(options.start_daemon);
  if (!second) co_return R(std::unexpected(std::move(second.error())));
  if (options.after_hello)
    if (auto st = co_await protocol::write_control_frame(*second, *options.after_hello); !st)
      co_return R(std::unexpected(co_await refusal_or(*second, std::move(st.error()))));
  co_return R(DaemonConnection{std::move(*second), std::nullopt, {}});
}

namespace {

// daemon_request without its limit.
asio::awaitable<Result<protocol::Control>> unlimited_request(protocol::Control request,
                                                             std::vector<std::string> extra_caps) {
  using R = Result<protocol::Control>;
  // Right after a lookup, on the lookup's connection.
  if (auto probed = co_await take_probed_connection(extra_caps)) {
    auto& stream = probed->stream;
    if (auto st = co_await protocol::write_control_frame(stream, request); !st)
      co_return R(std::unexpected(std::move(st.error())));
    auto frame = co_await protocol::read_frame(stream);
    if (!frame) co_return R(std::unexpected(std::move(frame.error())));
    if (!*frame) co_return R(fail("daemon closed the connection"));
    if (auto* control = (*frame)->get<protocol::Control>()) co_return R(std::move(*control));
    co_return R(fail("daemon sent an unexpected frame"));
  }
  ConnectOptions options;
  options.extra_caps = std::move(extra_caps);
  // Written behind the hello: one round trip for both.
  options.after_hello = std::move(request);
  auto connection = co_await connect_daemon(std::move(options));
  if (!connection) co_return R(std::unexpected(std::move(connection.error())));
  auto& stream = connection->stream;
  auto frame = co_await protocol::read_frame(stream);
  if (!frame) co_return R(std::unexpected(std::move(frame.error())));
  if (!*frame) co_return R(fail("daemon closed the connection"));
  if (auto* control = (*frame)->get<protocol::Control>()) co_return R(std::move(*control));
  co_return R(fail("daemon sent an unexpected frame"));
}

}  // namespace

asio::awaitable<Result<protocol::Control>> daemon_request(protocol::Control request,
                                                          std::vector<std::string> extra_caps) {
  // The connection, the hello and the answer: the daemon's start included.
  co_return co_await answered_in_time(unlimited_request(std::move(request), std::move(extra_caps)));
}

asio::awaitable<Result<protocol::Control>> request_reply(protocol::Control request) {
  co_return co_await daemon_request(std::move(request), {});
}

asio::awaitable<Result<std::vector<protocol::SessionInfo>>> list_sessions() {
  // The callers show live sessions only: the kept ends are not asked for.
  protocol::Control request = ctl::List{1, false, false};
  auto reply = co_await request_reply(std::move(request));
  auto answer = expect<ctl::Sessions>(std::move(reply));
  if (!answer) co_return Result<std::vector<protocol::SessionInfo>>(std::unexpected(std::move(answer.error())));
  co_return std::move(answer->sessions);
}

asio::awaitable<Status> send_to_session(std::string id, std::string text) {
  ctl::Send send;
  send.id = std::move(id);
  send.data.assign(text.begin(), text.end());
  send.seq = 1;
  auto reply = co_await request_reply(std::move(send));
  auto answer = expect<ctl::Ok>(std::move(reply));
  if (!answer) co_return Status(std::unexpected(std::move(answer.error())));
  co_return Status();
}

asio::awaitable<Result<std::string>> create_session(protocol::CreateSpec spec) {
  ctl::Create create;
  create.spec = std::move(spec);
  create.seq = 1;
  auto reply = co_await request_reply(std::move(create));
  auto answer = expect<ctl::Created>(std::move(reply));
  if (!answer) co_return Result<std::string>(std::unexpected(std::move(answer.error())));
  co_return std::move(answer->id);
}

asio::awaitable<Result<protocol::View>> get_view() {
  protocol::Control request = ctl::View{1};
  std::vector<std::string> caps{"view"};
  auto reply = co_await daemon_request(std::move(request), std::move(caps));
  auto answer = expect<ctl::ViewState>(std::move(reply));
  if (!answer) co_return Result<protocol::View>(std::unexpected(std::move(answer.error())));
  co_return std::move(answer->view);
}

asio::awaitable<Result<HelloInfo>> hello_exchange(DaemonStream& stream, std::vector<std::string> caps,
                                                  std::optional<protocol::Control> after_hello,
                                                  std::string_view not_hello_ok) {
  using R = Result<HelloInfo>;
  std::vector<protocol::Control> greeting;
  greeting.push_back(
      make_hello(protocol::HelloRole::control, std::move(caps), fmt::format("plaxond-cli/{}", kProductVersion)));
  if (after_hello) greeting.push_back(std::move(*after_hello));
  if (auto st = co_await protocol::write_control_frames(stream, std::span<const protocol::Control>(greeting)); !st)
    co_return R(std::unexpected(co_await refusal_or(stream, std::move(st.error()))));
  auto frame = co_await protocol::read_frame(stream);
  if (!frame) co_return R(std::unexpected(std::move(frame.error())));
  if (!*frame) co_return R(fail("the daemon closed the connection during hello"));
  if (const auto* control = (*frame)->get<protocol::Control>()) {
    if (const auto* refused = control->get_if<ctl::Error>()) co_return R(fail(refused->message));
    if (const auto* ok = control->get_if<ctl::HelloOk>()) {
      HelloInfo info{ok->host_id, ok->caps, ok->version, ok->proto, ok->handoff_failed};
      if (info.version && info.version->empty()) info.version.reset();
      co_return R(std::move(info));
    }
    if (const auto* err = control->get_if<ctl::HelloErr>())
      co_return R(fail("the daemon speaks protocol [{}]; this binary speaks {}", fmt::join(err->supported, ", "),
                       kProtocolVersion));
  }
  co_return R(fail(std::string(not_hello_ok)));
}

asio::awaitable<Result<HelloInfo>> hello_with_timeout(DaemonStream& stream, std::chrono::milliseconds limit) {
  auto answer = co_await within(limit, hello_exchange(stream, {}));
  if (!answer) co_return Result<HelloInfo>(fail("the daemon did not answer hello in time"));
  co_return std::move(*answer);
}

asio::awaitable<Result<std::vector<protocol::SessionInfo>>> request_list(DaemonStream& stream, bool fresh_foreground) {
  using R = Result<std::vector<protocol::SessionInfo>>;
  const protocol::Control list = ctl::List{1, fresh_foreground, false};
  if (auto st = co_await protocol::write_control_frame(stream, list); !st)
    co_return R(std::unexpected(std::move(st.error())));
  co_return co_await read_list_answer(stream);
}

asio::awaitable<Result<std::vector<protocol::SessionInfo>>> read_list_answer(DaemonStream& stream) {
  using R = Result<std::vector<protocol::SessionInfo>>;
  for (;;) {
    auto raw = co_await protocol::read_raw_frame(stream);
    if (!raw) co_return R(std::unexpected(std::move(raw.error())));
    if (!*raw) co_return R(fail("the daemon closed the connection before answering list"));
    if ((*raw)->kind != protocol::FrameKind::Control) continue;
    // The answer's tombstones are not needed here (a daemon that does not
    // know the request's "tombstones" still sends them): not decoding them
    // saves most of the reading once sessions have ended.
    auto control = protocol::decode_control_json_without_tombstones(protocol::wire::as_text((*raw)->payload));
    if (!control) {
      // Decoded the usual way, for the usual outcome (an unknown op, an error).
      auto frame = protocol::decode_frame(std::move(**raw));
      if (!frame) co_return R(std::unexpected(std::move(frame.error())));
      continue;
    }
    if (auto* sessions = control->get_if<ctl::Sessions>()) co_return R(std::move(sessions->sessions));
    if (const auto* error = control->get_if<ctl::Error>()) co_return R(fail(error->message));
  }
}

asio::awaitable<Result<std::optional<std::vector<protocol::SessionInfo>>>> probe_daemon(
    bool keep_connection, std::optional<protocol::Control> ahead, std::optional<std::vector<std::string>> prefixes) {
  using R = Result<std::optional<std::vector<protocol::SessionInfo>>>;
  auto path = daemon_socket_path();
  if (!path) co_return R(std::unexpected(std::move(path.error())));
  auto stream = co_await connect_socket(*path);
  if (!stream) co_return R(std::nullopt);
  // The listing goes behind the hello, answered after it. Without a seq, so
  // that the request that follows on this connection may use any. All of
  // them go in one write: the daemon wakes once.
  std::vector<protocol::Control> requests;
  requests.push_back(make_hello(protocol::HelloRole::control, probe_caps(), std::string(kCliClientName)));
  requests.push_back(ctl::List{std::nullopt, false, false, std::move(prefixes)});
  if (ahead) requests.push_back(*ahead);
  if (auto st = co_await protocol::write_control_frames(*stream, std::span<const protocol::Control>(requests)); !st)
    co_return R(std::unexpected(co_await refusal_or(*stream, std::move(st.error()))));
  auto frame = co_await protocol::read_frame(*stream);
  if (!frame) co_return R(std::unexpected(std::move(frame.error())));
  const auto* control = *frame ? (*frame)->get<protocol::Control>() : nullptr;
  const auto* ok = control ? control->get_if<ctl::HelloOk>() : nullptr;
  if (!ok) co_return R(std::nullopt);
  std::optional<std::string> client_id = ok->client_id;
  std::vector<std::string> caps = ok->caps;
  auto sessions = co_await read_list_answer(*stream);
  if (!sessions) co_return R(std::unexpected(std::move(sessions.error())));
  if (keep_connection) keep_probed(std::move(*stream), std::move(client_id), std::move(caps), ahead.has_value());
  co_return R(std::move(*sessions));
}

}  // namespace plaxon::client
