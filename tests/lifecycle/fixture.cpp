/*
 * Builds temporary directory trees with a matching environment, and runs a small daemon on a
 * thread of the test process. The thread optionally waits for a write to a FIFO, then binds the
 * socket, accepts one connection at a time and answers its frames until the peer leaves. Its waits
 * also watch a stop pipe, and the destructor closes the write end of that pipe before joining.
 */
#include "fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "paths/paths.hpp"
#include "protocol/control.hpp"
#include "protocol/frame.hpp"
#include "protocol/frame_fd.hpp"

namespace plaxon::lifecycle::testing {
namespace {

// Limits each single wait, not the daemon's whole life, so a forgotten client or trigger cannot
// hold the thread for ever.
constexpr int kDeadlineMs = 30000;

// Waits for `fd` or `stop`; true for `fd`.
bool wait(int fd, int stop) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
  if (::poll(fds, 2, kDeadlineMs) <= 0) return false;
  // Closing the pipe's write end reports POLLHUP, which poll delivers unasked, so the test is for
  // any event and not for POLLIN. If both descriptors are ready, stopping wins. A timeout or a
  // poll error also counts as a stop.
  return fds[1].revents == 0;
}

}  // namespace

Scratch::Scratch() {
  // mkdtemp replaces the X characters in place, so it needs a writable string.
  std::string tmpl = (fs::temp_directory_path() / "plaxon-life-XXXXXX").string();
  root_ = ::mkdtemp(tmpl.data());
  for (const char* dir : {"home", "run", "state", "config", "fakebin"}) fs::create_directories(root_ / dir);
}

Scratch::~Scratch() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

paths::Environment Scratch::env(std::vector<paths::Environment::Entry> extra) const {
  std::vector<paths::Environment::Entry> entries = {{"HOME", (root_ / "home").string()},
                                                    {"XDG_RUNTIME_DIR", (root_ / "run").string()},
                                                    {"XDG_STATE_HOME", (root_ / "state").string()},
                                                    {"XDG_CONFIG_HOME", (root_ / "config").string()},
                                                    {"PATH", (root_ / "fakebin").string() + ":/usr/bin:/bin"}};
  // An entry with a known name overrides the default and a new one is appended: PATH replaces the
  // fakebin path, TRIGGER becomes a sixth entry.
  for (auto& e : extra) {
    bool replaced = false;
    for (auto& have : entries)
      if (have.first == e.first) have.second = e.second, replaced = true;
    if (!replaced) entries.push_back(e);
  }
  return paths::Environment(entries);
}

fs::path Scratch::socket() const { return paths::socket_path(env()); }

void write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << body;
  fs::permissions(path, fs::perms(0755));
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

FakeDaemon::FakeDaemon(fs::path socket, FakeDaemonOptions options)
    : socket_(std::move(socket)), options_(std::move(options)) {
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) == 0) stop_read_.reset(stop[0]), stop_write_.reset(stop[1]);
  // Either step is done before the thread starts: the FIFO exists when run() opens it, or clients
  // can connect as soon as the constructor returns.
  if (options_.trigger_fifo)
    ::mkfifo(options_.trigger_fifo->c_str(), 0600);
  else
    bind_socket();
  thread_ = std::thread([this] { run(); });
}

FakeDaemon::~FakeDaemon() {
  // Must precede the join, otherwise the thread would sit in its current wait until the deadline.
  stop_write_.reset();
  thread_.join();
}

std::string FakeDaemon::trigger_text() const { return triggered_ ? trigger_text_ : std::string(); }

bool FakeDaemon::bind_socket() {
  // Bind fails if the path exists, so a leftover socket file is removed first.
  fs::create_directories(socket_.parent_path());
  ::unlink(socket_.c_str());
  listen_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
  return ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listen_.get(), 8) == 0;
}

void FakeDaemon::run() {
  if (options_.trigger_fifo) {
    // A blocking open would hang until a writer appears, out of reach of the stop pipe.
    // Non-blocking, it returns at once and the waiting is left to poll.
    proc::UniqueFd fifo(::open(options_.trigger_fifo->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fifo || !wait(fifo.get(), stop_read_.get())) return;
    char buf[256];
    const ssize_t n = ::read(fifo.get(), buf, sizeof buf);
    trigger_text_.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    // Set after the text is stored: trigger_text() reads the atomic flag first, so a true value
    // guarantees that the finished string is visible.
    triggered_ = true;
    if (!bind_socket()) return;
  }
  // The next client is accepted only after serve() returns; until then it waits in the listen
  // queue.
  while (wait(listen_.get(), stop_read_.get())) {
    proc::UniqueFd conn(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn) serve(conn.get());
  }
}

void FakeDaemon::serve(int fd) {
  namespace control = protocol::control;
  while (wait(fd, stop_read_.get())) {
    auto frame = protocol::read_frame_fd(fd);
    if (!frame || !*frame) return;
    // Frames are still read and dropped, so the client sees an open connection that stays silent
    // rather than a closed one.
    if (!options_.answer) continue;
    if (auto* data = (*frame)->get<protocol::Data>()) {
      (void)protocol::write_frame_fd(fd, protocol::FrameKind::Data, data->bytes);
    } else if (auto* message = (*frame)->get<protocol::Control>()) {
      if (message->is<control::Hello>()) {
        control::HelloOk ok;
        ok.version = options_.version;
        ok.host_id = "h_fake";
        ok.host = "fake";
        ok.client_id = "c_1";
        (void)protocol::write_control_frame_fd(fd, ok);
      } else if (auto* list = message->get_if<control::List>(); list && options_.answer_requests) {
        control::Sessions sessions;
        sessions.sessions = options_.sessions;
        // Carries the request's sequence number back, so the client can match the reply to its
        // question.
        sessions.re = list->seq;
        (void)protocol::write_control_frame_fd(fd, sessions);
      }
    }
  }
}

}  // namespace plaxon::lifecycle::testing
