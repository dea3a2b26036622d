// Records and files of the tailnet link. JSON goes through json/codec.hpp:
// one description per record gives the key order and the omission rules.
#include "tailnet/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "base/read_file.hpp"
#include "json/codec.hpp"
#include "log/log.hpp"
#include "paths/fsutil.hpp"
#include "paths/paths.hpp"

namespace plaxon::tailnet {

// The same description serves writing and reading, so renaming a key here also changes what is
// looked for in files already written.
template <class F>
void describe(F& f, TailnetConfig& r) {
  f.req("enabled", r.enabled);
  f.opt("hostname", r.hostname);
  f.def("auth_key_generation", r.auth_key_generation);
}

template <class F>
void describe(F& f, TailnetStatus& r) {
  f.req("state", r.state);
  f.opt("auth_url", r.auth_url);
  f.opt("dns_name", r.dns_name);
  f.def_omit("ips", r.ips);
  f.def("https", r.https);
  f.opt("owner", r.owner);
  f.def_omit("tagged", r.tagged);
  f.opt("tailnet", r.tailnet);
  f.opt("message", r.message);
  f.def("pid", r.pid);
  f.opt("helper_pid", r.helper_pid);
  f.opt("applied", r.applied);
}

std::string serialize_tailnet_config(const TailnetConfig& config) { return json::to_text(config); }
Result<TailnetConfig> deserialize_tailnet_config(std::string_view text) { return json::from_text<TailnetConfig>(text); }
std::string serialize_tailnet_status(const TailnetStatus& status) { return json::to_text(status); }
Result<TailnetStatus> deserialize_tailnet_status(std::string_view text) { return json::from_text<TailnetStatus>(text); }

fs::path tailnet_status_path(const paths::Environment& env) { return paths::socket_dir(env) / "tailscale-status.json"; }
fs::path forward_socket_path(const paths::Environment& env) { return paths::socket_dir(env) / "tailnet.sock"; }
Result<fs::path> tailnet_config_path(const paths::Environment& env) {
  return paths::state_file("tailscale-config.json", env);
}
Result<fs::path> auth_key_path(const paths::Environment& env) {
  return paths::state_file("tailscale-authkey.txt", env);
}
Result<fs::path> tailnet_lock_path(const paths::Environment& env) { return paths::state_file("tailscale.lock", env); }
Result<fs::path> helper_dir(const paths::Environment& env) { return paths::state_file("tailscale", env); }

Result<TailnetConfig> load_tailnet_config(const paths::Environment& env) {
  PLAXON_TRY_ASSIGN(const auto path, tailnet_config_path(env));
  auto text = read_file(path);
  // read_file() answers in two layers: an error is passed on, an empty optional gives a default
  // TailnetConfig, and text is parsed. The path is added below to read and parse failures alike.
  Result<TailnetConfig> out =
      text ? (*text ? deserialize_tailnet_config(**text) : Result<TailnetConfig>(TailnetConfig{}))
           : Result<TailnetConfig>(std::unexpected(std::move(text.error())));
  return with_context(std::move(out), fmt::format("reading {}", path.string()));
}

Status write_tailnet_config(const TailnetConfig& config, const paths::Environment& env) {
  PLAXON_TRY_ASSIGN(const auto path, tailnet_config_path(env));
  return paths::write_file_atomic(path, serialize_tailnet_config(config), 0600);
}

// Unlike the configuration, a status that cannot be read or parsed counts as absent, so callers
// cannot tell the reason.
std::optional<TailnetStatus> load_tailnet_status(const paths::Environment& env) {
  auto text = read_file(tailnet_status_path(env));
  if (!text || !*text) return std::nullopt;
  auto status = deserialize_tailnet_status(**text);
  if (!status) return std::nullopt;
  return std::move(*status);
}

// A failed write is only logged; the caller is not told and carries on.
void write_tailnet_status(const TailnetStatus& status, const paths::Environment& env) {
  if (auto written = paths::write_file_atomic(tailnet_status_path(env), serialize_tailnet_status(status), 0600);
      !written)
    log::print("plaxond: tailscale: writing status: {}\n", written.error().to_string());
}

// The pid is that of the calling process, so the status names the process that built it.
TailnetStatus new_tailnet_status(std::string state) {
  TailnetStatus status;
  status.state = std::move(state);
  status.pid = static_cast<std::uint32_t>(::getpid());
  return status;
}

TailnetStatus tailnet_error_status(std::string message) {
  auto status = new_tailnet_status("error");
  status.message = std::move(message);
  return status;
}

void set_tailnet_status(const TailnetConfig& config, TailnetStatus status, const paths::Environment& env) {
  // Stores the configuration beside the status, so a reader can see which settings the status
  // belongs to. The status is taken by value, which leaves the caller's object unchanged.
  status.applied = config;
  write_tailnet_status(status, env);
}

// Three outcomes: a descriptor when the lock is taken, an empty optional when wait is false and
// another holder has it, and an error for other failures. The lock lasts as long as the descriptor
// stays open, so the caller must keep the returned value for the whole of the guarded work.
Result<std::optional<proc::UniqueFd>> lock_tailnet_files(bool wait, const paths::Environment& env) {
  PLAXON_TRY_ASSIGN(const auto path, tailnet_lock_path(env));
  // O_NOFOLLOW makes the open fail if the lock path is itself a symbolic link. O_CLOEXEC keeps the
  // descriptor out of programs started by exec, which would otherwise hold the lock on after this
  // process closes it.
  proc::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return fail(Error::errno_error(errno).context(fmt::format("opening {}", path.string())));
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return std::optional<proc::UniqueFd>(std::move(fd));
    // A signal can interrupt a waiting flock(); that is no failure, so the call is repeated.
    if (errno == EINTR) continue;
    if (!wait && errno == EWOULDBLOCK) return std::optional<proc::UniqueFd>();
    return fail(Error::errno_error(errno).context(fmt::format("locking {}", path.string())));
  }
}

namespace {

// Four decimal numbers of at most 255 without leading zeros.
bool dotted_quad(std::string_view text) {
  int parts = 0;
  while (true) {
    const auto dot = text.find('.');
    const auto part = text.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int value = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) return parts == 4;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

// Picks the address in order of preference: the HTTPS name, then the first IPv4 address, then
// whatever address is listed first. There is none unless the state is "running".
std::optional<std::string> reachable_tailnet_url(const TailnetStatus& status) {
  if (status.state != "running") return std::nullopt;
  if (status.https && status.dns_name && !status.dns_name->empty()) return "https://" + *status.dns_name;
  if (status.ips.empty()) return std::nullopt;
  for (const auto& ip : status.ips)
    if (dotted_quad(ip)) return fmt::format("http://{}:{}", ip, kTailnetPort);
  const auto& first = status.ips.front();
  // A colon marks an IPv6 address, which a URL needs in brackets so that its own colons are not
  // read as the start of the port.
  if (first.find(':') != std::string::npos) return fmt::format("http://[{}]:{}", first, kTailnetPort);
  return fmt::format("http://{}:{}", first, kTailnetPort);
}

}  // namespace plaxon::tailnet
