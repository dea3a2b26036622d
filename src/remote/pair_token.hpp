// Reading the pairing token from "pair.token" in the state directory. The
// token is a secret: it is returned to the caller and never logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "paths/environment.hpp"
#include "remote/text.hpp"

namespace plaxon::remote {

/// True for exactly 32 base64url characters (A-Z, a-z, 0-9, "-", "_").
bool well_formed_pair_token(std::string_view token);

/// Adopts a "pair.token" left beside the socket, then reads the state
/// directory's one: none when it does not exist; errors "reading {}" (other
/// read failures, invalid UTF-8) and "empty pairing token in {}"; else the
/// trimmed token. A token that is not well formed is still returned; `log`
/// (when set) gets a warning that names the file, never the token.
Result<std::optional<std::string>> read_pair_token(const paths::Environment& env = paths::Environment::current(),
                                                   const LogSink& log = {});

}  // namespace plaxon::remote
