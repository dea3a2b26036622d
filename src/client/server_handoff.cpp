// `server handoff`: the daemon re-executes itself from a new binary in the
// same process. The asking connection must close (every connection of the
// old image does); then the socket is probed until the same pid answers as
// the new build.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <variant>

#include <fmt/core.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/read_file.hpp"
#include "client/hello.hpp"
#include "client/server_records.hpp"
#include "client/server_verbs.hpp"
#include "client/version_text.hpp"
#include "client/within.hpp"
#include "json/codec.hpp"
#include "lifecycle/locate.hpp"
#include "paths/paths.hpp"
#include "protocol/frame_io.hpp"

namespace plaxon::client {
namespace asio = boost::asio;
namespace ctl = protocol::control;
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kHandoffLimit{15};

template <class T>
Result<T> failed(Error error) {
  return Result<T>(std::unexpected(std::move(error)));
}

void print_outcome(const HandoffOutcome& outcome, bool json) {
  if (json)
    fmt::print("{}", handoff_outcome_json(outcome));
  else
    fmt::print("{}\n", outcome.message);
}

std::string or_text(const std::optional<std::string>& value, std::string_view otherwise) {
  return value ? *value : std::string(otherwise);
}

std::string pid_text(std::optional<int> pid) { return pid ? std::to_string(*pid) : "?"; }

// The daemon's one answer to the handoff request; `answered` tells a
// refusal in its words from a connection that ended first.
asio::awaitable<Status> ask_handoff(DaemonStream& stream, std::string binary, bool& answered) {
  ctl::Handoff request;
  request.binary = std::move(binary);
  request.seq = 1;
  if (auto st = co_await protocol::write_control_frame(stream, protocol::Control(std::move(request))); !st)
    co_return st;
  for (;;) {
    auto frame = co_await protocol::read_frame(stream);
    if (!frame) co_return Status(std::unexpected(std::move(frame.error())));
    if (!*frame) co_return Status(fail("the daemon closed the connection without answering handoff"));
    const auto* control = (*frame)->get<protocol::Control>();
    if (!control) continue;
    answered = true;
    if (const auto* error = control->get_if<ctl::Error>()) co_return Status(fail(error->message));
    if (control->is<ctl::Ok>()) co_return Status();
    co_return Status(fail("the daemon answered handoff with something else"));
  }
}

// Reads and drops whatever arrives until the connection ends.
asio::awaitable<bool> drain_until_closed(DaemonStream& stream) {
  for (;;) {
    auto frame = co_await protocol::read_frame(stream);
    if (!frame || !*frame) co_return true;
  }
}

// The ids of the daemon's sessions; none when it does not answer a list
// within the limit.
asio::awaitable<std::optional<Result<std::vector<std::string>>>> list_ids(DaemonStream& stream) {
  auto listed = co_await within(kServerLimit, request_list(stream));
  if (!listed) co_return std::nullopt;
  if (!*listed) co_return Result<std::vector<std::string>>(std::unexpected(std::move(listed->error())));
  std::vector<std::string> ids;
  for (const auto& session : **listed) ids.push_back(session.id);
  co_return ids;
}

// How many of `ids` the tombstone log says a daemon's stop ended: a daemon
// that ended before it served again and was stopped, not lost, buried them.
std::size_t ended_by_a_stop(const std::vector<std::string>& ids) {
  const auto read = read_file(paths::state_dir_location() / paths::kTombstonesFile);
  if (!read || !*read) return 0;
  const auto tombstones = json::from_text<std::vector<protocol::Tombstone>>(**read);
  if (!tombstones) return 0;
  return std::count_if(ids.begin(), ids.end(), [&](const std::string& id) {
    return std::any_of(tombstones->begin(), tombstones->end(), [&](const protocol::Tombstone& t) {
      return t.id == id && t.reason == protocol::EndReason::daemon_stopped;
    });
  });
}

constexpr std::string_view kUnderWay = "a handoff is already under way";
// How a daemon refuses a connection it has no descriptor for.
constexpr std::string_view kNoDescriptorFree = "has no descriptor free for this connection";

// The daemon let this connection go before it answered while its process
// lives on: another handoff replaced (or is replacing) its image, which
// ends every connection of the old one. Also a list refused while sessions
// are being carried.
bool lost_to_another_handoff(const Error& error, std::optional<int> pid) {
  const std::string text = error.to_string();
  if (text.find("being handed to a new daemon") != std::string::npos) return true;
  const auto code = error.code();
  const bool ended = code == std::errc::connection_reset || code == std::errc::broken_pipe ||
                     text.find("closed the connection") != std::string::npos;
  return ended && pid && (::kill(*pid, 0) == 0 || errno == EPERM);
}

struct Answer {
  std::optional<int> pid;
  HelloInfo hello;
  DaemonStream stream;
};

// `refused`: the daemon's words when it refused the connection for want
// of a descriptor (it holds its sessions, but serves no connection now).
asio::awaitable<std::optional<Answer>> probe(const std::filesystem::path& socket,
                                             std::optional<std::string>* refused = nullptr) {
  auto stream = co_await try_connect_daemon(socket);
  if (!stream) co_return std::nullopt;
  const auto pid = daemon_peer_pid(*stream);
  auto hello = co_await hello_with_timeout(*stream, kServerLimit);
  if (!hello) {
    if (const std::string why = hello.error().to_string(); refused && why.find(kNoDescriptorFree) != std::string::npos)
      *refused = why;
    co_return std::nullopt;
  }
  co_return Answer{pid, std::move(*hello), std::move(*stream)};
}

// While the asking connection stays open: a daemon that answers a hello
// saying why its handoff did not happen has aborted it before the exec (the
// connection then stays open). Raced against the drain of that connection,
// so it touches nothing of the caller's: the race ends only once both have.
asio::awaitable<std::string> watch_for_abort(std::filesystem::path socket) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::milliseconds(200));
    co_await timer.async_wait(asio::use_awaitable);
    auto answer = co_await probe(socket);
    if (answer && answer->hello.handoff_failed) co_return std::move(*answer->hello.handoff_failed);
  }
}

bool accepted(const std::optional<std::string>& answered, const BinaryVersion& target) {
  if (!target.version) return true;
  const auto version = answered ? parse_version(*answered) : std::nullopt;
  return version && *version >= *target.version;
}

// Step 11: waits for the new build and reports what came through.
asio::awaitable<Result<HandoffOutcome>> wait_new_build(const std::filesystem::path& socket, const BinaryVersion& target,
                                                       std::optional<int> old_pid, HandoffOutcome outcome,
                                                       const std::vector<std::string>& held) {
  const std::size_t before = held.size();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = Clock::now() + kHandoffLimit;
  std::optional<std::string> last_seen;
  for (;;) {
    if (Clock::now() >= deadline) {
      std::string text = fmt::format("the daemon did not come back as {} within {}s (last seen: {})",
                                     or_text(target.text, "the requested build"), kHandoffLimit.count(),
                                     or_text(last_seen, "nothing answering"));
      // Replaced by a program that does not serve as plaxond: what it was
      // handed cannot come back.
      if (old_pid && !last_seen)
        text += ::kill(*old_pid, 0) == 0 || errno == EPERM
                    ? fmt::format(
                          "; pid {} runs a program that does not serve plaxond's socket, so the sessions it "
                          "held are lost",
                          *old_pid)
                    : fmt::format("; pid {} is gone, and the sessions it held are lost", *old_pid);
      co_return failed<HandoffOutcome>(Error(std::move(text)));
    }
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::use_awaitable);
    // The process ended before it served again: a stop (carried out before
    // any connection is served, by the new build or by the image it gave
    // the sessions back to), a build that did not come up as plaxond, or one
    // that could give nothing back.
    if (old_pid && ::kill(*old_pid, 0) != 0 && errno == ESRCH) {
      if (const std::size_t stopped = ended_by_a_stop(held); stopped > 0)
        co_return failed<HandoffOutcome>(Error(fmt::format(
            "pid {} was stopped after the exec before it served as {}: {} of {} session(s) ended as a stop ends "
            "them, their programs hung up{} (its log says which signal)",
            *old_pid, or_text(target.text, "the requested build"), stopped, before,
            stopped < before ? fmt::format(", and the other {} are lost", before - stopped) : std::string())));
      co_return failed<HandoffOutcome>(
          Error(fmt::format("pid {} ended after the exec before it served as {}, and the sessions it held are lost "
                            "(its log says why)",
                            *old_pid, or_text(target.text, "the requested build"))));
    }
    std::optional<std::string> refused;
    auto answer = co_await probe(socket, &refused);
    if (refused) last_seen = fmt::format("pid {} refusing connections: {}", pid_text(old_pid), *refused);
    if (!answer) continue;
    // The new image did not start and gave the sessions back: the reason
    // says how many came back, and names those lost.
    if (answer->hello.handoff_failed && (!old_pid || answer->pid == old_pid))
      co_return failed<HandoffOutcome>(Error(
          fmt::format("the handoff did not happen: {} — pid {} serves on as plaxond {}", *answer->hello.handoff_failed,
                      pid_text(answer->pid), or_text(answer->hello.version, "an unnamed build"))));
    if (!accepted(answer->hello.version, target)) {
      last_seen = answer->hello.version.value_or("no version");
      continue;
    }
    if (old_pid && answer->pid != old_pid)
      co_return failed<HandoffOutcome>(Error(fmt::format(
          "the daemon answering now is pid {} where the handoff started at pid {} — it was restarted, not handed "
          "off, and the sessions pid {} held are lost",
          pid_text(answer->pid), *old_pid, *old_pid)));
    const auto counted = co_await list_ids(answer->stream);
    if (!counted || !*counted) {
      last_seen = fmt::format("pid {} answering hello as {} but no request", pid_text(answer->pid),
                              or_text(answer->hello.version, "an unnamed build"));
      continue;
    }
    const std::size_t carried = (*counted)->size();
    outcome.pid = answer->pid;
    outcome.to = answer->hello.version;
    outcome.sessions = carried;
    outcome.message = fmt::format("pid {} is now plaxond {}; {} of {} session(s) carried", pid_text(answer->pid),
                                  or_text(answer->hello.version, "an unnamed build"), carried, before);
    co_return outcome;
  }
}

Result<std::filesystem::path> target_binary(const ServerHandoff& args) {
  std::filesystem::path given;
  if (args.binary) {
    given = *args.binary;
  } else {
    PLAXON_TRY_ASSIGN(given, lifecycle::locate_daemon_binary());
  }
  std::error_code ec;
  auto resolved = std::filesystem::canonical(std::filesystem::absolute(given, ec), ec);
  if (ec) return fail(Error::io(ec).context(fmt::format("resolving {}", given.string())));
  return resolved;
}

}  // namespace

asio::awaitable<Status> run_server_handoff(const ServerHandoff& args) {
  auto binary = target_binary(args);
  if (!binary) co_return Status(std::unexpected(std::move(binary.error())));
  const auto target = binary_version(*binary);
  auto socket = daemon_socket_path();
  if (!socket) co_return Status(std::unexpected(std::move(socket.error())));

  auto stream = co_await try_connect_daemon(*socket);
  if (!stream) {
    HandoffOutcome none;
    none.message = std::string("no daemon is running; the next client to connect starts this build");
    print_outcome(none, args.json);
    co_return Status();
  }
  const auto old_pid = daemon_peer_pid(*stream);
  std::vector<std::string> caps{std::string("handoff")};
  auto hello = co_await within(kServerLimit, hello_exchange(*stream, std::move(caps)));
  if (!hello) co_return Status(fail("the daemon did not answer hello in time"));
  if (!*hello && lost_to_another_handoff(hello->error(), old_pid)) co_return Status(fail("{}", kUnderWay));
  if (!*hello) co_return Status(fail(std::move(hello->error()).context("asking the daemon what it is")));
  const auto& info = **hello;
  if (std::find(info.caps.begin(), info.caps.end(), std::string_view("handoff")) == info.caps.end())
    co_return Status(fail("the daemon running here ({}) cannot replace its own binary; stop it to upgrade",
                          or_text(info.version, "no version")));
  const auto counted = co_await list_ids(*stream);
  if (!counted) co_return Status(fail("the daemon answered hello but not a list in time; it is not serving"));
  if (!*counted) {
    if (lost_to_another_handoff(counted->error(), old_pid)) co_return Status(fail("{}", kUnderWay));
    co_return Status(fail(std::move(counted->error()).context("listing the daemon's sessions")));
  }
  const std::vector<std::string> held = **counted;

  bool answered = false;
  auto asked = co_await within(kServerLimit, ask_handoff(*stream, binary->string(), answered));
  if (!asked)
    co_return Status(fail("the daemon did not answer the handoff request in time; its log says whether it began one"));
  // A refusal is the daemon's own words; a connection that ended unanswered
  // while the process lives went with another handoff's exec.
  if (!*asked && !answered && lost_to_another_handoff(asked->error(), old_pid)) co_return Status(fail("{}", kUnderWay));
  if (!*asked) co_return *asked;
  // Ends when the asking connection closes (the exec), when the limit
  // passes, or when a probe finds the handoff aborted.
  using namespace asio::experimental::awaitable_operators;
  auto ended = co_await (within(kHandoffLimit, drain_until_closed(*stream)) || watch_for_abort(*socket));
  if (const auto* aborted = std::get_if<1>(&ended))
    co_return Status(
        fail("the handoff did not happen: {} — the daemon serves on with every session it held", *aborted));
  const bool closed = std::get<0>(ended).has_value();
  if (!closed)
    co_return Status(
        fail("the daemon accepted the handoff but is still answering on the connection that asked for it, so the exec "
             "never happened — the sessions are untouched; its log says why"));
  stream->close();

  HandoffOutcome outcome;
  outcome.from = info.version;
  auto done = co_await wait_new_build(*socket, target, old_pid, std::move(outcome), held);
  if (!done) co_return Status(std::unexpected(std::move(done.error())));
  print_outcome(*done, args.json);
  co_return Status();
}

}  // namespace plaxon::client
