/*
 * Asks the target's daemon who it is by exchanging a hello and returns its version, protocol and
 * host id. daemon_check picks the route: the local socket, or an ssh child whose stdin and stdout
 * carry the same control frames. The remote route builds three pipes, spawns ssh, runs
 * hello_over_pipes under a time limit, and then kills and reaps the child whatever came back. Its
 * stderr is read after that, to explain a failure.
 */
#include "client/deploy_check.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>

#include "client/capture.hpp"
#include "client/hello.hpp"
#include "client/remote_words.hpp"
#include "client/rerun.hpp"
#include "client/ssh.hpp"
#include "client/text.hpp"
#include "client/version_text.hpp"
#include "client/within.hpp"
#include "protocol/frame_io.hpp"

namespace plaxon::client {
namespace asio = boost::asio;
namespace ctl = protocol::control;
namespace {

constexpr std::chrono::seconds kLocalHelloLimit{5};
constexpr std::chrono::seconds kRemoteHelloLimit{10};

template <class T>
Result<T> failed(Error error) {
  return Result<T>(std::unexpected(std::move(error)));
}

// The names are the child's view: `in` is its stdin, written here, and `out` its stdout, read
// here. One frame goes out and one is expected back; an error, a clean end of stream and an
// unexpected frame each give their own failure.
asio::awaitable<Result<DaemonAnswer>> hello_over_pipes(asio::posix::stream_descriptor& in,
                                                       asio::posix::stream_descriptor& out) {
  using R = Result<DaemonAnswer>;
  ctl::Hello hello;
  // Both ends of the offered range are the same number, so a daemon must speak exactly this
  // protocol version or refuse.
  hello.proto = kProtocolVersion;
  hello.min_proto = kProtocolVersion;
  hello.role = protocol::HelloRole::control;
  hello.client = fmt::format("plaxond-cli/{}", kProductVersion);
  if (auto st = co_await protocol::write_control_frame(in, protocol::Control(std::move(hello))); !st)
    co_return failed<DaemonAnswer>(std::move(st.error()));
  auto frame = co_await protocol::read_frame(out);
  if (!frame) co_return failed<DaemonAnswer>(std::move(frame.error()));
  if (!*frame) co_return R(fail("the daemon closed the connection during hello"));
  if (const auto* control = (*frame)->get<protocol::Control>()) {
    if (const auto* ok = control->get_if<ctl::HelloOk>()) {
      DaemonAnswer answer{ok->version, ok->proto, ok->host_id};
      // An empty version counts as none, so callers have one case to test for a daemon that does
      // not tell its build.
      if (answer.version && answer.version->empty()) answer.version.reset();
      co_return R(std::move(answer));
    }
    if (const auto* err = control->get_if<ctl::HelloErr>())
      co_return R(fail("the daemon speaks protocol [{}]; this binary speaks {}", fmt::join(err->supported, ", "),
                       kProtocolVersion));
  }
  co_return R(fail("the daemon answered hello with something other than hello_ok"));
}

// What is in the pipe now, without waiting for more.
std::string read_available(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// The child's pipes: parent ends kept, child ends closed once spawned.
struct Pipe {
  proc::UniqueFd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  // O_CLOEXEC keeps the parent's pipe ends from staying open across the child's exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail_errno(errno);
  return Pipe{proc::UniqueFd(fds[0]), proc::UniqueFd(fds[1])};
}

}  // namespace

std::string remote_check_command(const paths::Environment& env) {
  const std::string daemon = quote_remote_path(remote_daemon_path(env));
  if (remote_client_beside_daemon(env)) return daemon + " stdio";
  return fmt::format("PLAXOND_BIN={} {} stdio", daemon, daemon);
}

asio::awaitable<Result<DaemonAnswer>> local_daemon_check() {
  auto stream = co_await connect_or_start_daemon();
  if (!stream) co_return failed<DaemonAnswer>(std::move(stream.error()));
  auto hello = co_await hello_with_timeout(*stream, kLocalHelloLimit);
  if (!hello) co_return failed<DaemonAnswer>(std::move(hello.error()));
  co_return DaemonAnswer{hello->version, hello->proto, hello->host_id};
}

asio::awaitable<Result<DaemonAnswer>> remote_daemon_check(const std::string& host) {
  using R = Result<DaemonAnswer>;
  if (auto ok = check_ssh_host(host); !ok) co_return failed<DaemonAnswer>(std::move(ok.error()));
  auto in = make_pipe();
  if (!in) co_return failed<DaemonAnswer>(std::move(in.error()).context("ssh stdin"));
  auto out = make_pipe();
  if (!out) co_return failed<DaemonAnswer>(std::move(out.error()).context("ssh stdout"));
  auto err = make_pipe();
  if (!err) co_return failed<DaemonAnswer>(std::move(err.error()).context("ssh stderr"));

  proc::SpawnOptions options;
  options.program = "ssh";
  options.argv = {"ssh"};
  const auto batch = ssh_batch_options();
  options.argv.insert(options.argv.end(), batch.begin(), batch.end());
  options.argv.push_back(host);
  options.argv.push_back(remote_check_command());
  options.env = environment_entries();
  options.fds = {{in->read.get(), 0}, {out->write.get(), 1}, {err->write.get(), 2}};
  auto child = proc::spawn(options);
  if (!child) co_return failed<DaemonAnswer>(std::move(child.error()).context("spawning ssh"));
  // The parent must drop its copies of the child's ends: with out->write still open here, from_ssh
  // would not see end of file when ssh exits.
  in->read.reset();
  out->write.reset();
  err->write.reset();

  const auto executor = co_await asio::this_coro::executor;
  // release() hands the descriptors over to the stream objects, so each has one owner. The stderr
  // read end stays with its UniqueFd until the function returns.
  asio::posix::stream_descriptor to_ssh(executor, in->write.release());
  asio::posix::stream_descriptor from_ssh(executor, out->read.release());
  auto answer = co_await within(std::chrono::milliseconds(kRemoteHelloLimit), hello_over_pipes(to_ssh, from_ssh));
  to_ssh.close();
  from_ssh.close();
  proc::kill_and_reap(child->pid);
  // The outer value is empty when the time ran out, the inner one holds the hello's own error;
  // both must be good for an answer.
  if (answer && *answer) co_return std::move(**answer);

  Error error = answer ? std::move(answer->error()) : Error("no protocol reply within 10s");
  const std::string said = read_available(err->read.get());
  // Output that lossy conversion would change is not valid UTF-8 and is treated as "no output",
  // which leaves the error without a parenthesis.
  const std::string line = said == utf8::lossy(said) ? last_output_line(said) : "no output";
  if (line == "no output") co_return R(std::unexpected(std::move(error)));
  co_return R(fail("{} ({})", error.to_string(), line));
}

asio::awaitable<Result<DaemonAnswer>> daemon_check(const DeployTarget& target) {
  if (target.host) co_return co_await remote_daemon_check(*target.host);
  co_return co_await local_daemon_check();
}

}  // namespace plaxon::client
