/*
 * Carries one JSON request over a Unix stream socket and sorts the outcome into a reply, an app
 * that is not running, or a failure already told on standard error. app_call runs the whole chain:
 * app_request finds the path, builds the line, connects and exchanges, then print_app_reply prints
 * and classifies the result. open_app_stream and app_is_running share the connecting step but read
 * no reply. Inner steps report positive errno values, plus -1 and -2 for two failures that have
 * none, and app_request gives them their wording.
 */
#include "client/app_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>

#include <fmt/core.h>

#include "client/capture.hpp"
#include "client/text.hpp"
#include "json/writer.hpp"
#include "proc/fd.hpp"

namespace plaxon::client {
namespace fs = std::filesystem;
namespace {

// stat follows symbolic links, so a link to a socket counts; a failing stat, whatever its reason,
// reads as no socket.
bool socket_file(const fs::path& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A connected stream socket, or the errno of socket() or connect(). A path
// too long for a socket address is ENOENT when nothing is there (no app
// made a socket at it), ENAMETOOLONG otherwise. An app whose queue of
// connections is full is waited for `secs` (0: as long as it takes), then
// EAGAIN.
std::variant<proc::UniqueFd, int> connect_unix(const fs::path& path, std::uint64_t secs) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  // The array must also hold the closing NUL, hence >=: with room for 108 bytes, a path of 107 is
  // the longest that fits.
  if (p.size() >= sizeof addr.sun_path) {
    struct stat st;
    // lstat does not follow links, so a dangling link counts as something there. ENOENT matters to
    // callers: app_request and app_is_running take it as an app that is not running.
    return ::lstat(p.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR) ? ENOENT : ENAMETOOLONG;
  }
  proc::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return errno;
  // Set before connect, since this limit also bounds the wait for a place in the app's queue. It
  // stays on the socket, and open_app_stream relies on it for sending.
  if (secs != 0) {
    const timeval tv{static_cast<time_t>(secs), 0};
    if (setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return errno;
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  while (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINTR) return errno;
  }
  return fd;
}

// Sends the whole line within the send limit connect_unix set.
int send_line(int fd, const std::string& line) {
  std::size_t sent = 0;
  while (sent < line.size()) {
    // One send may take only part: of 10 bytes with 6 taken, the next starts at offset 6 with 4
    // left. Without MSG_NOSIGNAL a peer that has closed would raise SIGPIPE and end the client,
    // instead of giving EPIPE.
    const ssize_t n = send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EWOULDBLOCK ? EAGAIN : errno;
    if (n == 0) return -2;
    sent += static_cast<std::size_t>(n);
  }
  return 0;
}

// An lsof that cannot answer in this time (a hung mount) tells nothing.
constexpr std::chrono::seconds kLsofLimit{5};

// Only a clean exit with some output counts as held; an lsof that cannot be run, fails or exceeds
// the limit gives false.
bool held_by_someone(const fs::path& path) {
  auto run = capture_command({"lsof", "-t", path.string()}, kLsofLimit);
  return run && run->status && run->status->code == 0 && !trim_ascii(run->out).empty();
}

void say(const std::string& message) { fmt::print(stderr, "{}\n", message); }

std::string timeout_message(std::uint64_t secs) {
  return fmt::format(
      "plaxon: no reply from the app within {}s — it may be busy or wedged; check the app, or raise "
      "PLAXON_CLI_TIMEOUT",
      secs);
}

// Sends the whole line, then reads until the app closes or the deadline.
// Errors are errno values; 0 with an empty text is a quiet time-out.
int exchange(int fd, std::uint64_t secs, const std::string& line, std::string& reply, bool& timed_out) {
  // A zero timeval would mean no limit to the socket options below, so 0 is turned away before
  // anything is sent.
  if (secs == 0) return -1;  // the caller words this one
  timeval tv{static_cast<time_t>(secs), 0};
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return errno;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return errno;
  if (const int err = send_line(fd, line)) return err;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
  char buf[16384];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT)) {
      // Only a silent app counts as timed out; bytes that came before the limit are kept and
      // treated as the reply.
      timed_out = reply.empty();
      return 0;
    }
    if (n < 0) return errno;
    if (n == 0) return 0;
    reply.append(buf, static_cast<std::size_t>(n));
    // Stops an app that keeps sending past the deadline. It is looked at only after bytes arrive;
    // silence is ended by the receive limit, which starts anew with each recv.
    if (std::chrono::steady_clock::now() >= deadline) return 0;
  }
}

}  // namespace

fs::path app_socket_path(std::string_view bundle_id, const paths::Environment& env) {
  fs::path dir = fs::path("Library") / "Application Support" / std::string(bundle_id);
  // Without HOME the path stays relative to the working directory.
  if (auto home = env.get("HOME")) dir = fs::path(*home) / dir;
  const auto app = dir / "app.sock";
  if (socket_file(app)) return app;
  if (const auto legacy = dir / "session-control.sock"; socket_file(legacy)) return legacy;
  return app;
}

std::optional<fs::path> require_app_socket(std::string_view bundle_id) {
  auto path = app_socket_path(bundle_id);
  if (socket_file(path)) return path;
  fmt::print(stderr, "plaxon: app is not running (no control socket at {})\n", path.string());
  return std::nullopt;
}

bool socket_held(const fs::path& path) {
  if (held_by_someone(path)) return true;
  std::error_code ec;
  // The second look is made only when resolving links gives a different path; each look may take
  // up to kLsofLimit.
  const auto canonical = fs::canonical(path, ec);
  return !ec && canonical != path && held_by_someone(canonical);
}

std::uint64_t cli_timeout_secs(const paths::Environment& env) {
  const auto value = env.get("PLAXON_CLI_TIMEOUT");
  if (!value || value->empty()) return 15;
  std::uint64_t secs = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), secs);
  // The whole value must be digits that fit: "30s", "-5" and an overflowing number all give 15,
  // while "0" is returned as 0.
  if (ec != std::errc() || end != value->data() + value->size()) return 15;
  return secs;
}

bool cli_timeout_set(const paths::Environment& env) { return env.get_nonempty("PLAXON_CLI_TIMEOUT").has_value(); }

// Tab and ESC are escaped, the other control characters (CR included)
// dropped, one trailing line feed removed and the others escaped.
std::string app_json_string(std::string_view text) {
  // Line feeds stay raw in this first pass so that one at the end can be removed before the rest
  // are escaped. The text a, CR, LF, LF becomes a, LF, LF, then a, LF, and comes out as "a\n" in
  // quotes.
  std::string body;
  body.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\t':
        body += "\\t";
        break;
      case '\x1b':
        body += "\\u001b";
        break;
      case '"':
        body += "\\\"";
        break;
      case '\\':
        body += "\\\\";
        break;
      case '\n':
        body += '\n';
        break;
      default:
        // The cast keeps UTF-8 bytes from 0x80 up, which a signed char would make negative and so
        // drop.
        if (static_cast<unsigned char>(c) >= 0x20) body += c;
    }
  }
  if (body.ends_with('\n')) body.pop_back();
  std::string out = "\"";
  for (char c : body) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out + "\"";
}

std::string caller_cwd() {
  std::error_code ec;
  const auto cwd = fs::current_path(ec);
  if (const char* pwd = std::getenv("PWD"); pwd && *pwd) {
    std::error_code a, b;
    const auto left = fs::canonical(pwd, a);
    const auto right = ec ? fs::path() : fs::canonical(cwd, b);
    // PWD is preferred because it keeps the symbolic links the user came through. It is taken when
    // both paths resolve to the same directory, or when neither can be resolved, as after the
    // directory was removed.
    if ((a && (ec || b)) || (!a && !ec && !b && left == right)) return pwd;
  }
  if (!ec) return utf8::lossy(cwd.string());
  return "";
}

std::string app_request_line(const AppRequest& r, const paths::Environment& env) {
  std::string line = fmt::format(
      "{{\"op\":{},\"format\":{},\"caller_session\":{},\"caller_cwd\":{},\"target\":{},\"agent\":{},\"text\":{}",
      app_json_string(r.op), app_json_string(r.format), app_json_string(env.get("PLAXON_TAB").value_or("")),
      app_json_string(caller_cwd()), app_json_string(r.target), app_json_string(r.agent), app_json_string(r.text));
  // Pasted in unescaped, so it must already be valid members without a leading comma, such as
  // "wait":true.
  if (!r.extra.empty()) line += "," + r.extra;
  return line + "}";
}

AppResult app_request(std::string_view bundle_id, std::uint64_t timeout_secs, const AppRequest& request) {
  const auto path = app_socket_path(bundle_id);
  const std::string line = app_request_line(request);
  auto connected = connect_unix(path, timeout_secs);
  int err = 0;
  std::string reply;
  bool timed_out = false;
  if (auto* fd = std::get_if<proc::UniqueFd>(&connected))
    err = exchange(fd->get(), timeout_secs, line, reply, timed_out);
  else
    err = std::get<int>(connected);

  switch (err) {
    case 0:
      break;
    case ENOENT:
      return app::NotRunning{path, false};
    case ECONNREFUSED:
      // A refusal alone does not tell a leftover socket file from a busy app; a process still
      // holding the socket does.
      if (!socket_held(path)) return app::NotRunning{path, true};
      say(fmt::format("plaxon: the app refused the connection to {} — it is running but busy; try again",
                      path.string()));
      return app::Reported{};
    case EACCES:
    case EPERM:
      say(
          fmt::format("plaxon: the OS denied the connection to {} — this process is likely sandboxed (Codex "
                      "workspace-write blocks unix sockets); plaxon itself is fine and restarting it will not "
                      "help — run the command outside the sandbox",
                      path.string()));
      return app::Reported{};
    // Reached when connecting or sending ran out of time; a receive limit that passes comes back
    // from exchange as 0.
    case EAGAIN:
    case ETIMEDOUT:
      say(timeout_message(timeout_secs));
      return app::Reported{};
    default: {
      const std::string what = err == -1   ? "cannot set a 0 duration timeout"
                               : err == -2 ? "failed to write whole buffer"
                                           : std::strerror(err);
      say(fmt::format("plaxon: the app's socket at {} failed: {}", path.string(), what));
      return app::Reported{};
    }
  }
  std::string text = utf8::lossy(reply);
  while (text.ends_with('\n')) text.pop_back();
  // A reply of nothing but line feeds is empty by now and is reported as no reply, even if the app
  // closed the connection early.
  if (timed_out || text.empty()) {
    say(timeout_message(timeout_secs));
    return app::Reported{};
  }
  return app::Reply{std::move(text)};
}

AppOutcome print_app_reply(const AppResult& result, std::string_view format, std::string_view extra) {
  if (const auto* reply = std::get_if<app::Reply>(&result)) {
    fmt::print(stdout, "{}\n", reply->text);
    std::fflush(stdout);
    const std::string_view text = reply->text;
    // Plain substring tests, not parsing: "ok": false with a space would not match.
    if (text.starts_with("error:") || text.find("\"ok\":false") != std::string_view::npos) return AppOutcome::failed;
    if (extra.find("\"wait\":true") == std::string_view::npos) return AppOutcome::done;
    // In text form only the first line is searched, so the same words further down, in output the
    // reply quotes, do not count as a time-out.
    const bool timed_out = format == "json"
                               ? text.find("\"timed_out\":true") != std::string_view::npos
                               : text.substr(0, text.find('\n')).find("— timed out") != std::string_view::npos;
    return timed_out ? AppOutcome::timed_out : AppOutcome::done;
  }
  // A Reported result matches neither branch: its message is already out, so it only yields
  // failed.
  if (const auto* down = std::get_if<app::NotRunning>(&result)) {
    if (down->refused)
      say(
          fmt::format("plaxon: nothing is listening at {} (connection refused) — the socket file outlived the app "
                      "that made it; restart plaxon",
                      down->path.string()));
    else
      say(fmt::format("plaxon: app is not running (no control socket at {})", down->path.string()));
    // A caller that asked for JSON also gets an object on standard output to parse, besides the
    // message on standard error.
    if (format == "json") {
      fmt::print(stdout, "{}\n", json_error_object("needs_app", "this needs the Plaxon app, and it is not running"));
      std::fflush(stdout);
    }
  }
  return AppOutcome::failed;
}

AppOutcome app_call(std::string_view bundle_id, std::uint64_t timeout_secs, AppRequest request) {
  // The request was passed by value, so the caller's own copy keeps its agent.
  request.agent.clear();
  const auto result = app_request(bundle_id, timeout_secs, request);
  return print_app_reply(result, request.format, request.extra);
}

// No receive limit is set, so reads on the returned socket are the caller's to bound. When sending
// fails, the socket closes as the local variant goes away.
std::variant<proc::UniqueFd, int> open_app_stream(const fs::path& path, std::uint64_t secs, const std::string& line) {
  auto connected = connect_unix(path, secs);
  if (auto* fd = std::get_if<proc::UniqueFd>(&connected))
    if (const int err = send_line(fd->get(), line)) return err;
  return connected;
}

bool app_is_running(std::string_view bundle_id) {
  const auto path = app_socket_path(bundle_id);
  // Only the connection is tried; it closes on return without a request having been sent.
  auto connected = connect_unix(path, cli_timeout_secs());
  if (std::holds_alternative<proc::UniqueFd>(connected)) return true;
  const int err = std::get<int>(connected);
  if (err == ENOENT) return false;
  if (err == ECONNREFUSED) return socket_held(path);
  // Other errors, such as EACCES from a sandbox or EAGAIN from a full queue, do not show that the
  // app is gone, so it counts as running.
  return true;
}

}  // namespace plaxon::client
