// The pairing verb. "pair.token" comes into being only whole: a mint
// publishes a staged file with a hard link (so racing minters agree), a
// rotation renames a staged file over it. The token is printed for the user
// and never written anywhere else.
#include "client/pair.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include <fmt/core.h>

#include "base/text.hpp"
#include "client/qr.hpp"
#include "json/writer.hpp"
#include "paths/environment.hpp"
#include "paths/fsutil.hpp"
#include "paths/host_id.hpp"
#include "paths/paths.hpp"
#include "remote/pair_token.hpp"
#include "remote/settings.hpp"
#include "tailnet/files.hpp"

namespace plaxon::client {
namespace fs = std::filesystem;
namespace {

// Names passed to paths::adopt_state_file at the start of pair_command, before the token, bind or
// origin file is read, so the later steps work on the state directory after adoption.
constexpr std::string_view kAdoptedFiles[] = {paths::kHostIdFile,    paths::kPairTokenFile,  paths::kWssBindFile,
                                              paths::kWssOriginFile, paths::kTombstonesFile, paths::kRosterFile};
constexpr int kProto = 1;

// Turns each 3 bytes into one 24-bit value and reads it as four 6-bit indexes, high bits first.
// The array's 24 bytes give 8 such groups and so 32 characters without padding; a size that is not
// a multiple of 3 would make the loop read past the end. Bytes FF FF FF give index 63 four times,
// "____".
std::string base64url(const std::array<unsigned char, 24>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const unsigned value = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(value >> shift) & 63];
  }
  return out;
}

void warn(std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); }

bool already_exists(const Error& error) { return error.code() == std::errc::file_exists; }

// Removes `name` from the socket's directory when that is not the state
// directory, so a later adoption cannot bring an older copy back.
void clear_runtime_copy(std::string_view name) {
  const auto state = paths::state_dir();
  const auto runtime = paths::socket_dir();
  // When both directories are the same, the copy there is the live file, and removing it would
  // delete the token that rotate_token has just written.
  if (!state || *state == runtime) return;
  std::error_code ec;
  // Failure is ignored through `ec`: a missing copy is the normal case.
  fs::remove(runtime / name, ec);
}

Result<fs::path> runtime_dir() {
  // An overridden socket path brings its own directory. An error from the existence check counts
  // as "not there" and leads to make_dirs, which then reports the cause.
  const fs::path dir = paths::socket_path_override() ? paths::socket_dir() : paths::runtime_dir();
  std::error_code ec;
  if (fs::exists(dir, ec)) return dir;
  if (auto made = paths::make_dirs(dir, 0700); !made)
    return fail(std::move(made.error()).context(fmt::format("creating runtime dir {}", dir.string())));
  return dir;
}

Status rotate_token() {
  // The new token is made before anything on disk changes, so a failing random source leaves the
  // old pairing in force. The runtime copy goes only after the new file is in place.
  PLAXON_TRY_ASSIGN(const auto token, new_pair_token());
  PLAXON_TRY_ASSIGN(const auto path, paths::pair_token_path());
  PLAXON_TRY(paths::write_file_atomic(path, token, 0600));
  clear_runtime_copy(paths::kPairTokenFile);
  std::fputs("plaxond: pairing token rotated — every paired client must be re-paired\n", stderr);
  return {};
}

Status wss_off() {
  PLAXON_TRY_ASSIGN(const auto dir, paths::state_dir());
  const fs::path lock_path = dir / paths::kAdoptLockFile;
  const int lock = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  // The lock is held on a best-effort basis: a signal restarts the wait, but if the file cannot be
  // opened or flock fails otherwise, the removal goes on without it.
  if (lock >= 0)
    while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {}
  const fs::path bind = dir / paths::kWssBindFile;
  const int removed = ::unlink(bind.c_str());
  // Saved at once because later calls may overwrite errno. ENOENT counts as success, so switching
  // off twice is harmless.
  const int err = errno;
  if (removed != 0 && err != ENOENT) {
    if (lock >= 0) ::close(lock);
    return fail(Error::errno_error(err).context(fmt::format("removing {}", bind.string())));
  }
  clear_runtime_copy(paths::kWssBindFile);
  // Closing the descriptor releases the lock, after both copies have been dealt with.
  if (lock >= 0) ::close(lock);
  std::fputs("plaxond: wss off — the next `plaxond serve` binds the Unix socket only\n", stderr);
  return {};
}

void print_json(std::string_view url, std::string_view token, std::string_view host_id) {
  json::Writer w(true);
  w.begin_object();
  w.key("host_id");
  w.string(host_id);
  w.key("proto");
  w.integer(kProto);
  w.key("token");
  w.string(token);
  w.key("url");
  w.string(url);
  w.end_object();
  std::fputs((w.text() + "\n").c_str(), stdout);
}

}  // namespace

Result<std::string> new_pair_token() {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::errno_error(errno).context("opening OS random source"));
  std::array<unsigned char, 24> bytes{};
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until all 24 are filled; a
  // partly filled array would leave zero bytes in the token.
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file sets no errno, so it is reported as EIO; a real error is saved before close
      // can change it.
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return fail_errno(err);
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return base64url(bytes);
}

Result<std::string> mint_pair_token() {
  PLAXON_TRY_ASSIGN(auto existing, remote::read_pair_token());
  if (existing) return *existing;
  PLAXON_TRY_ASSIGN(const auto token, new_pair_token());
  PLAXON_TRY_ASSIGN(const auto path, paths::pair_token_path());
  // The exclusive write decides a race between minters. Only "file exists" means that another one
  // won; this call then drops its own token and reads the published one, so both print the same.
  auto published = paths::write_file_exclusive(path, token, 0600);
  if (published) return token;
  if (!already_exists(published.error())) return fail(std::move(published.error()));
  PLAXON_TRY_ASSIGN(auto winner, remote::read_pair_token());
  if (!winner) return fail("pairing token vanished during minting");
  return *winner;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // The unsigned cast keeps bytes above 7F from turning negative, which would spoil the
    // two-digit hex: "é" in UTF-8 becomes "%C3%A9", and "/" becomes "%2F".
    const auto byte = static_cast<unsigned char>(c);
    const bool keep = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                      byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (keep)
      out += c;
    else
      out += fmt::format("%{:02X}", byte);
  }
  return out;
}

std::string pair_link(std::string_view url, std::string_view token, std::string_view host_id) {
  return fmt::format("plaxon://device?url={}&token={}&host_id={}&proto={}", percent_encode(url), percent_encode(token),
                     percent_encode(host_id), kProto);
}

std::string origin_url(const remote::Origin& origin) {
  const auto host = origin.host.find(':') != std::string::npos ? fmt::format("[{}]", origin.host) : origin.host;
  const bool secure = origin.scheme == "https" || origin.scheme == "wss";
  if (origin.port == (secure ? 443 : 80)) return fmt::format("{}://{}/", origin.scheme, host);
  return fmt::format("{}://{}:{}/", origin.scheme, host, origin.port);
}

Result<std::optional<std::string>> reachable_url(const std::optional<std::string>& url) {
  using Out = std::optional<std::string>;
  if (url) {
    const auto trimmed = trim_unicode(*url);
    // A blank --url is an error rather than a reason to try the next source, since the user asked
    // for it explicitly.
    if (trimmed.empty()) return fail("--url is empty");
    return Out(std::string(trimmed));
  }
  if (const auto value = remote::wss_env_setting(paths::Environment::current(), "PLAXOND_WSS_ORIGIN")) {
    const auto origins = remote::parse_origin_list(*value, "PLAXOND_WSS_ORIGIN", warn);
    // A setting that yields no origin does not end the search; the origin file is tried next, and
    // after it the tailnet status.
    if (!origins.empty()) return Out(origin_url(origins.front()));
  }
  PLAXON_TRY_ASSIGN(const auto path, paths::wss_origin_path());
  PLAXON_TRY_ASSIGN(const auto text, remote::read_text_file(path));
  if (text && !trim_unicode(*text).empty()) {
    const auto origins = remote::parse_origin_list(*text, path.string(), warn);
    if (!origins.empty()) return Out(origin_url(origins.front()));
  }
  if (const auto status = tailnet::load_tailnet_status()) return tailnet::reachable_tailnet_url(*status);
  return Out();
}

Status pair_command(const PairArgs& args) {
  // The steps run in a fixed order: directory, adoption, token, wss_off, then the URL. A rotation
  // or wss_off therefore stays in effect even when the command fails later for want of a URL.
  PLAXON_TRY(runtime_dir());
  for (const auto name : kAdoptedFiles) paths::adopt_state_file(name);
  std::string token;
  if (args.rotate) {
    PLAXON_TRY(rotate_token());
    // Read back from the file, so that what is printed is what the file now holds.
    PLAXON_TRY_ASSIGN(auto rotated, remote::read_pair_token());
    if (!rotated) return fail("pairing token vanished during rotation");
    token = *rotated;
  } else {
    PLAXON_TRY_ASSIGN(token, mint_pair_token());
  }
  if (args.wss_off) PLAXON_TRY(wss_off());
  PLAXON_TRY_ASSIGN(const auto url, reachable_url(args.url));

  if (!args.json && !args.qr) {
    std::fputs((token + "\n").c_str(), stdout);
    // Plain output is still useful without a URL: the token alone is printed and the command
    // succeeds, whereas --json and --qr fail below.
    if (!url) return {};
    PLAXON_TRY_ASSIGN(const auto host_id, paths::ensure_host_id());
    std::fputs((pair_link(*url, token, host_id) + "\n").c_str(), stdout);
    return {};
  }
  if (!url)
    return fail(
        "no reachable URL for this box, so there is nothing to pair against.\n"
        "Run `plaxon server tailscale on`, pass `--url https://<host>/plaxon/`, or start the daemon with "
        "`--wss-origin https://<host>`.");
  PLAXON_TRY_ASSIGN(const auto host_id, paths::ensure_host_id());
  const auto link = pair_link(*url, token, host_id);
  if (args.json) print_json(*url, token, host_id);
  if (args.qr) {
    PLAXON_TRY_ASSIGN(const auto drawing, render_qr(link));
    std::fputs((drawing + "\n" + link + "\n").c_str(), stdout);
  }
  return {};
}

}  // namespace plaxon::client
