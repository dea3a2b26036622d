// Admission and forwarding: a tailnet connection is admitted only from an
// untagged device of this node's owner (and never when this node is tagged),
// then piped byte for byte to the daemon's forward socket. The bytes are not
// looked at: the daemon checks the WebSocket upgrade and pairing token.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "helper.hpp"

namespace plaxon::tailnet_helper {
namespace {

Result<std::unique_ptr<Conn>> connect_forward(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return fail("{}: socket path too long", path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail_errno(errno);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(Error::errno_error(err).context(fmt::format("dial unix {}", path)));
  }
  return plain_conn(fd);
}

constexpr auto kQueryLimit = std::chrono::seconds(5);

// Copies until the end of input or an error; the error, unless it is the
// one of a closed connection.
std::optional<Error> copy(Conn& from, Conn& to) {
  char buffer[32 * 1024];
  for (;;) {
    auto n = from.read(buffer, sizeof buffer);
    if (!n) return closed_error(n.error()) ? std::nullopt : std::optional<Error>(std::move(n.error()));
    if (*n == 0) return std::nullopt;
    if (auto written = to.write_all(buffer, *n); !written)
      return closed_error(written.error()) ? std::nullopt : std::optional<Error>(std::move(written.error()));
  }
}

void pipe(Conn& tailnet, Conn& daemon) {
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread inbound([&] {
    if (auto error = copy(tailnet, daemon)) log_line("forwarding to plaxond: {}", error->to_string());
    daemon.shutdown_write();
    done.set_value();
  });
  if (auto error = copy(daemon, tailnet)) log_line("forwarding from plaxond: {}", error->to_string());
  tailnet.close();
  daemon.close();
  finished.wait();
  inbound.join();
}

// The login name of the caller when the answer names an untagged node and
// a user, else "a tagged device".
std::string caller_name(const WhoIs& who) {
  if (who.has_node && who.node_tags.empty() && who.has_user) return who.login_name;
  return "a tagged device";
}

void handle(std::unique_ptr<Conn> conn, Node& node, const std::string& forward) {
  const auto address = conn->remote_address();
  const auto deadline = std::chrono::steady_clock::now() + kQueryLimit;
  const auto left = [&] {
    return std::chrono::ceil<std::chrono::seconds>(
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
  };
  auto who = within(left(), [&node, address] { return node.who_is(address); });
  if (!who) {
    log_line("refused {}: unknown caller: {}", address, who.error().to_string());
    conn->close();
    return;
  }
  auto self = within(left(), [&node] { return node.status(); });
  if (!self || !self->has_self) {
    log_line("refused {}: reading this node: {}", address, self ? std::string("<nil>") : self.error().to_string());
    conn->close();
    return;
  }
  if (!self->tags.empty()) {
    log_line("refused {}: this node is tagged, so it has no owner", address);
    conn->close();
    return;
  }
  const bool owner = who->has_node && who->node_tags.empty() && who->has_user && who->user_id == self->user_id;
  if (!owner) {
    log_line("refused {}: {} is not this node's owner", address, caller_name(*who));
    conn->close();
    return;
  }
  auto daemon = connect_forward(forward);
  if (!daemon) {
    log_line("reaching plaxond: {}", daemon.error().to_string());
    conn->close();
    return;
  }
  pipe(*conn, **daemon);
}

}  // namespace

void start_accept_loop(std::shared_ptr<Listener> listener, Node& node, const std::string& forward, StopContext& stop) {
  stop.on_stop([listener] { listener->close(); });
  std::thread([listener, &node, forward, &stop] {
    for (;;) {
      auto conn = listener->accept();
      if (!conn) {
        if (stop.stopped() || listener->closed()) return;
        log_line("accepting: {}", conn.error().to_string());
        if (stop.wait_for(std::chrono::milliseconds(100))) return;
        continue;
      }
      std::thread([c = std::move(*conn), &node, forward]() mutable { handle(std::move(c), node, forward); }).detach();
    }
  }).detach();
}

}  // namespace plaxon::tailnet_helper
