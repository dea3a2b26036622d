// The files through which the client and the daemon share the tailnet link:
// the wanted settings ("tailscale-config.json") and one-time auth key in the
// state directory, the settings lock "tailscale.lock", and, beside the
// daemon socket, the forward socket "tailnet.sock" and the daemon's report
// "tailscale-status.json". Both programs build this module. The supervisor
// that acts on them lives in src/tailnet_supervisor; the client's verbs in
// src/client/tailscale.*.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "paths/environment.hpp"
#include "proc/fd.hpp"

namespace plaxon::tailnet {

namespace fs = std::filesystem;

inline constexpr std::string_view kDefaultHostname = "plaxon";
inline constexpr std::string_view kHelperName = "plaxon-tailnet";
inline constexpr unsigned short kTailnetPort = 8790;

/// The wanted settings. Equal when all three fields are equal.
struct TailnetConfig {
  bool enabled = false;
  std::optional<std::string> hostname;
  std::uint64_t auth_key_generation = 0;

  bool operator==(const TailnetConfig&) const = default;
  std::string hostname_or_default() const { return hostname.value_or(std::string(kDefaultHostname)); }
};

/// The helper's status line, completed by the daemon with `pid`,
/// `helper_pid` and `applied`.
struct TailnetStatus {
  std::string state;
  std::optional<std::string> auth_url;
  std::optional<std::string> dns_name;
  std::vector<std::string> ips;
  bool https = false;
  std::optional<std::string> owner;
  bool tagged = false;
  std::optional<std::string> tailnet;
  std::optional<std::string> message;
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> helper_pid;
  std::optional<TailnetConfig> applied;
};

std::string serialize_tailnet_config(const TailnetConfig& config);
/// `enabled` is required; unknown keys are ignored; only white space may
/// follow the value.
Result<TailnetConfig> deserialize_tailnet_config(std::string_view text);
std::string serialize_tailnet_status(const TailnetStatus& status);
/// `state` is required; a value of the wrong type is an error.
Result<TailnetStatus> deserialize_tailnet_status(std::string_view text);

fs::path tailnet_status_path(const paths::Environment& env = paths::Environment::current());
fs::path forward_socket_path(const paths::Environment& env = paths::Environment::current());
Result<fs::path> tailnet_config_path(const paths::Environment& env = paths::Environment::current());
Result<fs::path> auth_key_path(const paths::Environment& env = paths::Environment::current());
Result<fs::path> tailnet_lock_path(const paths::Environment& env = paths::Environment::current());
/// The helper's own directory, "tailscale" in the state directory.
Result<fs::path> helper_dir(const paths::Environment& env = paths::Environment::current());

/// A missing file is the default (disabled) configuration; any other failure
/// is "reading {path}" with the cause.
Result<TailnetConfig> load_tailnet_config(const paths::Environment& env = paths::Environment::current());
/// Compact JSON, replaced atomically (0600).
Status write_tailnet_config(const TailnetConfig& config, const paths::Environment& env = paths::Environment::current());
/// None on any failure.
std::optional<TailnetStatus> load_tailnet_status(const paths::Environment& env = paths::Environment::current());
/// Failures are logged as "plaxond: tailscale: writing status: {}" only.
void write_tailnet_status(const TailnetStatus& status, const paths::Environment& env = paths::Environment::current());

/// State word, this process's pid, everything else empty.
TailnetStatus new_tailnet_status(std::string state);
TailnetStatus tailnet_error_status(std::string message);
/// Writes `status` with `applied` set to `config`.
void set_tailnet_status(const TailnetConfig& config, TailnetStatus status,
                        const paths::Environment& env = paths::Environment::current());

/// Opens "tailscale.lock" for writing (created 0666 before the umask) and
/// takes the exclusive lock: waiting when `wait`, else none when another
/// holder has it. Errors: "opening {}" / "locking {}".
Result<std::optional<proc::UniqueFd>> lock_tailnet_files(bool wait,
                                                         const paths::Environment& env = paths::Environment::current());

/// The address clients reach for a "running" status: "https://{dns_name}"
/// when the node serves HTTPS, else "http://{first IPv4}:8790" (first address
/// in brackets when it is IPv6); none otherwise.
std::optional<std::string> reachable_tailnet_url(const TailnetStatus& status);

}  // namespace plaxon::tailnet
