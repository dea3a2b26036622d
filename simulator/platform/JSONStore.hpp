// The device stores kept as JSON files (data/simplat/platform/*.json): a
// read that tells a missing file from a corrupt one, and an update under an
// flock on "<file>.lock" that writes through a temporary sibling and rename.
// The typed stores of simplat and of the guest are built on it (their users
// see the stores, not JSON).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace simplat::JSONStore {

/// The file's object; an empty object when the file does not exist;
/// nothing, with why in `error` ("cannot be read: <reason>" or "is not a
/// JSON object"), for anything else.
std::optional<nlohmann::json> load(const std::string& file, std::string& error);
/// The file's object; an empty object when the file does not exist. Any
/// other content, or a file that cannot be read, throws std::runtime_error
/// naming `what` and the file.
nlohmann::json read(const std::string& file, const std::string& what);
/// Reads (as above), changes and writes back, holding the lock throughout.
void update(const std::string& file, const std::string& what, const std::function<void(nlohmann::json&)>& change);

}  // namespace simplat::JSONStore
