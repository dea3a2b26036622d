/*
 * Settles the listener's address, then its origins, then the token, and stops at the first step
 * that rules a listener out. For address and origins alike, the command line beats the
 * environment, which beats the state file; sources are not merged. The state files are written
 * only after everything has resolved, and only for an address given by --wss. resolve_wss_at_start
 * wraps this and decides whether an error may end the start.
 */
#include "remote/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "base/read_file.hpp"
#include "base/text.hpp"
#include "paths/fsutil.hpp"
#include "paths/paths.hpp"
#include "remote/pair_token.hpp"

namespace plaxon::remote {
namespace {

constexpr std::string_view kWssVar = "PLAXOND_WSS";
constexpr std::string_view kWssOriginVar = "PLAXOND_WSS_ORIGIN";

// The separator goes before each item but the first, so no items give an empty string.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

struct OriginChoice {
  std::vector<Origin> origins;
  // False for origins read from the state file, which need no writing back.
  bool persist = false;  // from the command line or the environment
};

Result<OriginChoice> choose_origins(const WssOptions& options, const paths::Environment& env, const LogSink& log) {
  if (!options.wss_origin.empty()) return OriginChoice{options.wss_origin, true};
  // A variable that is set wins even if none of its pieces parse: the list is then empty and the
  // file is not consulted.
  if (auto value = wss_env_setting(env, kWssOriginVar))
    return OriginChoice{parse_origin_list(*value, kWssOriginVar, log), true};
  PLAXON_TRY_ASSIGN(const auto path, paths::wss_origin_path(env));
  PLAXON_TRY_ASSIGN(const auto text, read_wss_setting_file(path));
  if (!text) return OriginChoice{};
  return OriginChoice{parse_origin_list(*text, path.string(), log), false};
}

}  // namespace

std::optional<std::string> wss_env_setting(const paths::Environment& env, std::string_view name) {
  const auto value = env.get(name);
  if (!value || !valid_utf8(*value)) return std::nullopt;
  const auto trimmed = trim_unicode(*value);
  // A blank variable counts as unset, so the state file still gets its turn.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<std::optional<std::string>> read_text_file(const std::filesystem::path& path) {
  const auto context = [&] { return fmt::format("reading {}", path.string()); };
  auto content = read_file(path);
  if (!content) return fail(std::move(content.error()).context(context()));
  // The outer result tells whether the read worked, the inner optional whether the file exists; a
  // missing file passes through as none.
  if (*content && !valid_utf8(**content)) return fail(Error("stream did not contain valid UTF-8").context(context()));
  return content;
}

Result<std::optional<std::string>> read_wss_setting_file(const std::filesystem::path& path) {
  PLAXON_TRY_ASSIGN(const auto content, read_text_file(path));
  if (!content) return std::optional<std::string>();
  const auto trimmed = trim_unicode(*content);
  if (trimmed.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(trimmed));
}

std::optional<WssAddress> parse_wss_or_warn(std::string_view text, std::string_view label, const LogSink& log,
                                            const Resolver& resolve) {
  auto addr = parse_wss_addr(text, resolve);
  if (addr) return *addr;
  if (log) log(fmt::format("plaxond: wss skipped: {}: {}", label, addr.error().to_string()));
  return std::nullopt;
}

Result<std::optional<WssSettings>> resolve_wss_settings(const WssOptions& options, const paths::Environment& env,
                                                        const LogSink& log, const Resolver& resolve) {
  using Out = std::optional<WssSettings>;
  WssSettings settings;
  if (options.wss) {
    settings.addr = *options.wss;
    settings.is_explicit = true;
  } else if (auto value = wss_env_setting(env, kWssVar)) {
    auto addr = parse_wss_or_warn(*value, kWssVar, log, resolve);
    // A bad address ends the search without a listener; it does not fall back to the state file.
    if (!addr) return Out();
    settings.addr = *addr;
  } else {
    PLAXON_TRY_ASSIGN(const auto path, paths::state_file(paths::kWssBindFile, env));
    PLAXON_TRY_ASSIGN(const auto text, read_wss_setting_file(path));
    if (!text) return Out();
    auto addr = parse_wss_or_warn(*text, path.string(), log, resolve);
    if (!addr) return Out();
    settings.addr = *addr;
  }

  PLAXON_TRY_ASSIGN(auto origins, choose_origins(options, env, log));
  // Moves the list only; origins.persist is still needed below.
  settings.origins = std::move(origins.origins);

  // Read before the writes below, so a start refused for lack of a token leaves both setting files
  // as they were.
  PLAXON_TRY_ASSIGN(const auto token, read_pair_token(env, log));
  if (!token) {
    if (settings.is_explicit)
      return fail(
          "--wss {} has no pairing token to authenticate with — run `plaxon pair` first.\n"
          "Nothing was written; the daemon did not start.",
          settings.addr.to_string());
    if (log) log("plaxond: wss skipped: no pair.token");
    return Out();
  }

  if (settings.is_explicit) {
    PLAXON_TRY_ASSIGN(const auto bind_path, paths::state_file(paths::kWssBindFile, env));
    PLAXON_TRY(paths::write_file_atomic(bind_path, settings.addr.to_string(), 0600));
    // Origins that came from the file are not rewritten, which also keeps any pieces in it that
    // did not parse.
    if (origins.persist) {
      PLAXON_TRY_ASSIGN(const auto origin_path, paths::wss_origin_path(env));
      PLAXON_TRY(paths::write_file_atomic(origin_path, join(format_origins(settings.origins), ","), 0600));
    }
  }
  return Out(std::move(settings));
}

Result<std::optional<WssSettings>> resolve_wss_at_start(const WssOptions& options, bool after_handoff,
                                                        const paths::Environment& env, const LogSink& log,
                                                        const Resolver& resolve) {
  auto settings = resolve_wss_settings(options, env, log, resolve);
  // Tests for an error, not for a listener: a result holding none is a success and is returned as
  // it is. An error goes back to the caller only on a fresh start.
  if (settings || !after_handoff) return settings;
  if (log) {
    log(fmt::format("plaxond: the WebSocket configuration did not resolve after the handoff: {}",
                    settings.error().to_string()));
    log("plaxond: sessions are unaffected; `plaxon pair` and a restart re-establish it");
  }
  // None instead of the error lets the daemon carry on after a handoff.
  return std::optional<WssSettings>();
}

}  // namespace plaxon::remote
