/*
 * Spawns the daemon under a temporary root made for each test, exchanges framed messages with it
 * over a Unix socket, and reaps it at the end. SetUp must come before start, which returns once a
 * connection succeeds; stop or TearDown then ends the process. Waits for a reply or for output
 * pull frames through Client::next, which files terminal bytes in output_ on the way, so output
 * arriving ahead of a reply is kept. Replies are paired with requests by sequence number, drawn
 * from next_seq_ in the fixture's own requests. Looping waits fix their end time once, so repeated
 * polls cannot stretch it.
 */
#include "daemon_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fd_io.hpp"
#include "proc/spawn.hpp"
#include "protocol/frame_codec.hpp"
#include "protocol/frame_fd.hpp"

extern char** environ;

namespace plaxon::e2e {

namespace ctl = protocol::control;

// A const at namespace scope would be local to this source; the extern declaration in the header
// is what gives it external linkage.
const fs::path kDaemonProgram = fs::path(PLAXON_BINARY_DIR) / "bin" / "plaxond";

namespace {

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits for `pid` up to `deadline`; the status, or none.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // An exit gives its own code and a death by signal gives 128 plus the signal number, so
    // SIGKILL (9) comes back as 137.
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace

int connect_to(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying at most one byte less than the field holds leaves the last zero of the cleared struct
  // in place, so the path stays terminated; a longer path is cut short.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

void Client::send(const protocol::Control& message) { ASSERT_TRUE(protocol::write_control_frame_fd(fd_, message)); }

void Client::send_data(std::string_view bytes) {
  ASSERT_TRUE(protocol::write_frame_fd(fd_, protocol::FrameKind::Data,
                                       std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

// The deadline covers the wait for the descriptor to become readable, not the read that follows.
// Timeout, read error and end of stream all come back as none, so a caller that must tell them
// apart cannot use this.
std::optional<protocol::Frame> Client::next(std::chrono::milliseconds deadline) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(deadline.count())) <= 0) return std::nullopt;
  auto frame = protocol::read_frame_fd(fd_);
  if (!frame || !*frame) return std::nullopt;
  if (auto* data = (*frame)->get<protocol::Data>()) output_.append(data->bytes.begin(), data->bytes.end());
  return std::move(**frame);
}

// Frames that do not match are consumed and dropped, apart from the terminal bytes next has
// already put in output_. Waiting for one message therefore loses control messages and events that
// came before it.
std::optional<protocol::Control> Client::expect_control(const std::function<bool(const protocol::Control&)>& match,
                                                        std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto frame = next(left);
    if (!frame) return std::nullopt;
    if (auto* control = frame->get<protocol::Control>(); control && match(*control)) return *control;
  }
}

// Searches everything received since the connection began, and nothing is removed on a match: text
// that was seen earlier satisfies a later call at once, without a read.
bool Client::expect_output(std::string_view text, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (output_.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !next(left)) return false;
  }
  return true;
}

// Reads frames itself because next gives none for a timeout as well as for a close. Only a failed
// read or the end of the stream counts as closed here, and data frames passed over on the way are
// not added to output_.
bool Client::expect_closed(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    auto frame = protocol::read_frame_fd(fd_);
    if (!frame || !*frame) return true;
  }
}

ctl::HelloOk Client::hello(std::vector<std::string> caps) {
  ctl::Hello hello;
  hello.caps = std::move(caps);
  hello.client = "e2e/1";
  send(protocol::Control(hello));
  auto reply = expect_control([](const protocol::Control& c) { return c.is<ctl::HelloOk>(); });
  EXPECT_TRUE(reply);
  return reply ? *reply->get_if<ctl::HelloOk>() : ctl::HelloOk{};
}

// The message must already carry `seq`; it is not filled in here. When no reply comes, the test is
// marked failed and a default Control is returned, so callers still check the type they get.
protocol::Control Client::request(protocol::Control message, std::uint64_t seq) {
  send(message);
  auto reply = expect_control([seq](const protocol::Control& c) {
    if (auto* e = c.get_if<ctl::Error>()) return e->re == seq;
    if (auto* ok = c.get_if<ctl::Ok>()) return ok->re == seq;
    if (auto* created = c.get_if<ctl::Created>()) return created->re == seq;
    if (auto* sessions = c.get_if<ctl::Sessions>()) return sessions->re == seq;
    if (auto* wait = c.get_if<ctl::WaitResult>()) return wait->re == seq;
    if (auto* attached = c.get_if<ctl::Attached>()) return attached->re == seq;
    // Any other reply that carries `re`.
    return std::visit(
        [seq](const auto& m) {
          // Message types without an `re` member take the false branch at compile time, so a new
          // reply type is matched without being listed here.
          if constexpr (requires { m.re == seq; })
            return m.re == seq;
          else
            return false;
        },
        c.msg);
  });
  EXPECT_TRUE(reply) << "no reply to seq " << seq;
  return reply.value_or(protocol::Control{});
}

void DaemonTest::SetUp() {
  std::string pattern = (fs::temp_directory_path() / "plaxond-e2e-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so `pattern` holds the real directory name
  // afterwards.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  root_ = pattern;
  for (const char* dir : {"run", "state", "home"}) fs::create_directories(root_ / dir);
  socket_path_ = root_ / "run" / "plaxond" / "plaxond.sock";
  state_dir_ = root_ / "state" / "plaxon";
}

void DaemonTest::TearDown() {
  // Still positive only if a daemon was started and stop has not already reaped it.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (!wait_for(pid_, 30s)) {
      ::kill(pid_, SIGKILL);
      wait_for(pid_, 30s);
    }
    pid_ = -1;
  }
  // The copying thread writes to a file under root_, so it is joined before the tree is removed.
  end_stderr_copy();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

// Safe to call when no thread runs. Both flags are cleared after the join so that the next copy
// starts neither held nor ending; start calls this first because assigning to a std::thread that
// is still joinable terminates the program.
void DaemonTest::end_stderr_copy() {
  stderr_copy_ends_ = true;
  if (stderr_copy_.joinable()) stderr_copy_.join();
  stderr_copy_ends_ = false;
  stderr_held_ = false;
}

std::vector<std::string> DaemonTest::environment() const {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text = *entry;
    // The names include the '=', so "HOME=" does not also drop a variable such as HOMEPAGE. Those
    // not set again below, TMPDIR for one, are absent from the result unless extra_env_ brings
    // them back.
    for (std::string_view name : {"XDG_RUNTIME_DIR=", "XDG_STATE_HOME=", "HOME=", "PLAXOND_SOCK=", "PLAXOND_LOG=",
                                  "PLAXON_CHANNEL=", "SHELL=", "TMPDIR="})
      if (text.starts_with(name)) goto skip;
    env.emplace_back(text);
  skip:;
  }
  env.push_back("XDG_RUNTIME_DIR=" + (root_ / "run").string());
  env.push_back("XDG_STATE_HOME=" + (root_ / "state").string());
  env.push_back("HOME=" + (root_ / "home").string());
  env.push_back("SHELL=/bin/sh");
  for (const auto& extra : extra_env_) {
    // For "SHELL=/bin/bash" the name is "SHELL=", which removes the /bin/sh entry before the new
    // one is added. Entries must have the form NAME=value.
    const auto name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(name); });
    env.push_back(extra);
  }
  return env;
}

std::string DaemonTest::daemon_stderr() const { return read_file(root_ / "daemon.err"); }

void DaemonTest::start(std::vector<std::string> wrapper, bool detached) {
  end_stderr_copy();
  int err = ::open((root_ / "daemon.err").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(err, 0);
  if (stderr_ != Stderr::file) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    // With the only read end closed, whatever the daemon writes to its standard error meets a
    // broken pipe.
    if (stderr_ == Stderr::gone_reader) {
      ::close(ends[0]);
      ::close(err);
    } else {
      // The thread owns `from` and `to` and closes both. It polls briefly instead of blocking in
      // read, so that it notices stderr_copy_ends_ even while some process still has the write end
      // open.
      stderr_copy_ = std::thread([this, from = ends[0], to = err] {
        char buffer[65536];
        for (;;) {
          pollfd readable{from, POLLIN, 0};
          if (stderr_held_ || ::poll(&readable, 1, 20) <= 0) {
            // Checked only while held or when no bytes are waiting, so a pipe that is not held is
            // drained before the thread ends.
            if (stderr_copy_ends_) break;
            if (stderr_held_) std::this_thread::sleep_for(20ms);
            continue;
          }
          const ssize_t n = ::read(from, buffer, sizeof buffer);
          if (n <= 0) break;
          if (::write(to, buffer, static_cast<std::size_t>(n)) != n) break;
        }
        ::close(from);
        ::close(to);
      });
    }
    err = ends[1];
  }
  proc::SpawnOptions options;
  options.program = wrapper.empty() ? daemon_.string() : wrapper.front();
  // A wrapper {"prlimit", "--nofile=64"} gives prlimit --nofile=64 DAEMON serve, with prlimit as
  // the program. Without one, argv is DAEMON serve and its first entry is then replaced by the
  // plain name.
  options.argv = wrapper;
  options.argv.insert(options.argv.end(), {daemon_.string(), "serve"});
  if (wrapper.empty()) options.argv.front() = "plaxond";
  options.env = environment();
  if (!detached) options.fds = {{err_fd_ >= 0 ? err_fd_ : err, 2}};
  auto child = proc::spawn(options);
  ::close(err);
  ASSERT_TRUE(child) << child.error().to_string();
  pid_ = child->pid;
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    // A completed connection shows that the daemon is listening, which the mere presence of the
    // socket file would not.
    const int fd = connect_to(socket_path_);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), until) << daemon_stderr();
    int status = 0;
    // waitpid gives 0 while the child runs, so a daemon that dies during startup fails the test at
    // once with its error output, not after the full deadline.
    ASSERT_EQ(::waitpid(pid_, &status, WNOHANG), 0) << "plaxond ended: " << daemon_stderr();
    std::this_thread::sleep_for(20ms);
  }
}

int DaemonTest::stop() {
  ::kill(pid_, SIGTERM);
  auto status = wait_for(pid_, 30s);
  if (!status) {
    ADD_FAILURE() << "plaxond did not stop";
    ::kill(pid_, SIGKILL);
    status = wait_for(pid_, 30s);
  }
  pid_ = -1;
  return status.value_or(-1);
}

// Output goes to files, not pipes, so a program that prints a lot cannot block on a full pipe
// while wait_for polls for its end. Each run truncates the same two files; their text is copied
// into the result before returning.
RunResult DaemonTest::run_program(const fs::path& program, std::string name, std::vector<std::string> args) {
  const fs::path out = root_ / "run.out", err = root_ / "run.err";
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  proc::SpawnOptions options;
  options.program = program.string();
  options.argv = {std::move(name)};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = environment();
  options.fds = {{out_fd, 1}, {err_fd, 2}};
  auto child = proc::spawn(options);
  ::close(out_fd);
  ::close(err_fd);
  RunResult result;
  if (!child) {
    ADD_FAILURE() << child.error().to_string();
    return result;
  }
  auto status = wait_for(child->pid, 30s);
  if (!status) {
    ::kill(child->pid, SIGKILL);
    wait_for(child->pid, 30s);
    ADD_FAILURE() << options.argv.front() << " " << testing::PrintToString(args) << " did not end";
  }
  result.status = status.value_or(-1);
  result.out = read_file(out);
  result.err = read_file(err);
  return result;
}

RunResult DaemonTest::run(std::vector<std::string> args) { return run_program(daemon_, "plaxond", std::move(args)); }

RunResult DaemonTest::run_plaxon(std::vector<std::string> args) {
  return run_program(fs::path(PLAXON_BINARY_DIR) / "bin" / "plaxon", "plaxon", std::move(args));
}

// A failed connection marks the test failed but still yields a Client holding -1, which its
// destructor leaves alone.
Client DaemonTest::connect() {
  const int fd = connect_to(socket_path_);
  EXPECT_GE(fd, 0);
  return Client(fd);
}

Client DaemonTest::client(std::vector<std::string> caps) {
  Client c = connect();
  c.hello(std::move(caps));
  return c;
}

// Works over a connection of its own that closes on return; only the id is handed back, empty if
// the daemon did not answer with Created.
std::string DaemonTest::create(std::vector<std::string> argv, std::string name) {
  Client c = client();
  ctl::Create request;
  request.spec.argv = std::move(argv);
  if (!name.empty()) request.spec.name = name;
  const auto seq = ++next_seq_;
  request.seq = seq;
  auto reply = c.request(protocol::Control(request), seq);
  auto* created = reply.get_if<ctl::Created>();
  EXPECT_NE(created, nullptr) << protocol::control_to_json(reply);
  return created ? created->id : std::string();
}

Client DaemonTest::attach(const std::string& target, protocol::AttachMode mode, bool carry) {
  ctl::Attach request;
  request.target = target;
  request.mode = mode;
  request.carry = carry;
  return attach(std::move(request));
}

Client DaemonTest::attach(ctl::Attach request, std::vector<std::string> caps) {
  Client c = client(std::move(caps));
  const auto seq = ++next_seq_;
  request.seq = seq;
  auto reply = c.request(protocol::Control(request), seq);
  EXPECT_TRUE(reply.is<ctl::Attached>()) << protocol::control_to_json(reply);
  return c;
}

// Polls over one connection with a fresh seq each time, so a reply is matched to its own request.
// A reply of another kind ends the wait early with none.
std::optional<ctl::Sessions> DaemonTest::list_until(const std::function<bool(const ctl::Sessions&)>& match) {
  Client c = client();
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < until) {
    const auto seq = ++next_seq_;
    auto reply = c.request(protocol::Control(ctl::List{seq}), seq);
    auto* sessions = reply.get_if<ctl::Sessions>();
    if (!sessions) return std::nullopt;
    if (match(*sessions)) return *sessions;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// Raw mode turns off echo and newline translation, so typed keys do not turn up in `shown` by
// themselves and output arrives byte for byte.
Terminal::Terminal() {
  ::openpty(&master, &slave, nullptr, nullptr, nullptr);
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);
}

Terminal::~Terminal() {
  if (master >= 0) ::close(master);
  if (slave >= 0) ::close(slave);
}

void Terminal::type(std::string_view keys) const {
  ASSERT_EQ(::write(master, keys.data(), keys.size()), ssize_t(keys.size()));
}

bool Terminal::shows(std::string_view text, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (shown.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) read_once();
  }
  return true;
}

// The read blocks when nothing is waiting, which is why shows polls first.
void Terminal::read_once() {
  char buffer[4096];
  const ssize_t n = ::read(master, buffer, sizeof buffer);
  if (n > 0) shown.append(buffer, static_cast<std::size_t>(n));
}

// Header and JSON leave in a single sendmsg so that the descriptor travels with the frame's own
// bytes. MSG_NOSIGNAL makes a closed peer a failed assertion instead of a SIGPIPE that ends the
// test program.
void send_with_fd(const Client& c, const protocol::Control& request, int fd) {
  const std::string json = protocol::control_to_json(request);
  auto header = protocol::encode_frame_header(protocol::FrameKind::Control, json.size());
  ASSERT_TRUE(header);
  iovec iov[2] = {{header->data(), header->size()}, {const_cast<char*>(json.data()), json.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  OneFdControl control;
  if (fd >= 0) carry_fd(msg, control, fd);
  ASSERT_EQ(::sendmsg(c.fd(), &msg, MSG_NOSIGNAL), ssize_t(header->size() + json.size()));
}

void send_tty(const Client& c, int fd, std::uint64_t seq) {
  protocol::control::Tty request;
  request.seq = seq;
  send_with_fd(c, protocol::Control(request), fd);
}

}  // namespace plaxon::e2e
