// Which WebSocket listener the daemon runs: resolved once at start from the
// command line (--wss, --wss-origin), the environment (PLAXOND_WSS,
// PLAXOND_WSS_ORIGIN) and the state files "wss.bind" and "wss.origin", with
// the pairing token's presence as the last condition. A start with --wss
// writes the files back so later starts without options serve the same way.
// Address parsing: address.hpp; origins: origin.hpp; the token: pair_token.hpp.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "paths/environment.hpp"
#include "remote/address.hpp"
#include "remote/origin.hpp"
#include "remote/text.hpp"

namespace plaxon::remote {

struct WssSettings {
  WssAddress addr;
  std::vector<Origin> origins;  ///< empty: same-origin only
  bool is_explicit = false;     ///< the address came from --wss
  friend bool operator==(const WssSettings&, const WssSettings&) = default;
};

/// The serve options that concern the listener, as the command line parsed
/// them (parse_wss_addr, parse_origin).
struct WssOptions {
  std::optional<WssAddress> wss;
  std::vector<Origin> wss_origin;
};

/// The variable's value trimmed; none when absent, not UTF-8 or blank.
std::optional<std::string> wss_env_setting(const paths::Environment& env, std::string_view name);

/// The whole file as UTF-8 text; none when it does not exist. Error:
/// "reading {}" with the cause.
Result<std::optional<std::string>> read_text_file(const std::filesystem::path& path);

/// read_text_file trimmed; none also when only white space remains.
Result<std::optional<std::string>> read_wss_setting_file(const std::filesystem::path& path);

/// parse_wss_addr, or none after logging "plaxond: wss skipped: {label}: {message}".
std::optional<WssAddress> parse_wss_or_warn(std::string_view text, std::string_view label, const LogSink& log,
                                            const Resolver& resolve = system_resolve);

/// The listener's settings, none (no listener) or an error: reading a state
/// file or the token failed, --wss without a token ("--wss {} has no pairing
/// token to authenticate with — run `plaxon pair` first.\nNothing was
/// written; the daemon did not start."), or writing the files failed.
Result<std::optional<WssSettings>> resolve_wss_settings(const WssOptions& options,
                                                        const paths::Environment& env = paths::Environment::current(),
                                                        const LogSink& log = log_to_stderr,
                                                        const Resolver& resolve = system_resolve);

/// resolve_wss_settings for serve start-up. On a fresh start an error is the
/// caller's to end the start with; after a handoff it is logged ("plaxond:
/// the WebSocket configuration did not resolve after the handoff: {}" and
/// "plaxond: sessions are unaffected; `plaxon pair` and a restart
/// re-establish it") and the daemon goes on without a listener.
Result<std::optional<WssSettings>> resolve_wss_at_start(const WssOptions& options, bool after_handoff,
                                                        const paths::Environment& env = paths::Environment::current(),
                                                        const LogSink& log = log_to_stderr,
                                                        const Resolver& resolve = system_resolve);

}  // namespace plaxon::remote
