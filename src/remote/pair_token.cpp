/*
 * Fetches the pairing token for resolve_wss_settings, trimming the file's text and checking its
 * shape. A malformed token only causes a warning.
 */
#include "remote/pair_token.hpp"

#include "base/text.hpp"
#include "paths/host_id.hpp"
#include "paths/paths.hpp"
#include "remote/settings.hpp"

namespace plaxon::remote {

bool well_formed_pair_token(std::string_view token) {
  if (token.size() != 32) return false;
  for (char c : token) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::optional<std::string>> read_pair_token(const paths::Environment& env, const LogSink& log) {
  // Must come before the read, or a token still in the old place would be missed on this start.
  paths::adopt_state_file(paths::kPairTokenFile, env);
  PLAXON_TRY_ASSIGN(const auto path, paths::pair_token_path(env));
  PLAXON_TRY_ASSIGN(auto content, read_text_file(path));
  // A missing file is no error here: the caller decides whether to skip the listener or refuse the
  // start. A blank file does fail.
  if (!content) return std::optional<std::string>();
  const auto token = trim_unicode(*content);
  if (token.empty()) return fail("empty pairing token in {}", path.string());
  if (!well_formed_pair_token(token) && log)
    log(fmt::format("plaxond: the pairing token in {} is not 32 base64url characters; using it as it is",
                    path.string()));
  return std::optional<std::string>(std::string(token));
}

}  // namespace plaxon::remote
