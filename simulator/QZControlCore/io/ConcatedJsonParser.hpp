// Reads a text holding several JSON objects one after another (separated by
// nothing or by line feeds) and merges their entries into one object, later
// objects replacing earlier keys.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "QZControlCore/runtime/ControlCoreError.hpp"

namespace QZControlCore {

/// The JSON reader's failure for the first document that does not parse.
class JSONReadError : public ControlCoreError {
 public:
  using ControlCoreError::ControlCoreError;
};

namespace ConcatedJsonParser {
/// The merged object. Throws JSONReadError for the first document that does
/// not parse; an object left unclosed at the end is ignored.
nlohmann::json parseConcatenatedJSON(std::string_view text);
}  // namespace ConcatedJsonParser

}  // namespace QZControlCore
