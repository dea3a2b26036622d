// Walks characters, tracking brace depth outside strings; each time the depth
// returns to 0 the buffered text is parsed as one document. A carriage return
// followed by a line feed counts as one character that is not a line feed.
#include "QZControlCore/io/ConcatedJsonParser.hpp"

#include <string>

#include <nlohmann/json.hpp>

namespace QZControlCore::ConcatedJsonParser {

nlohmann::json parseConcatenatedJSON(std::string_view text) {
  nlohmann::json result = nlohmann::json::object();
  std::string buffer;
  long depth = 0;
  bool inString = false, escape = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    std::string_view character = text.substr(i, 1);
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      character = text.substr(i, 2);
      ++i;
    }
    if (escape) {
      escape = false;
      buffer += character;
      continue;
    }
    bool single = character.size() == 1;
    if (!inString && single) {
      if (c == '\n') continue;
      if (c == '{') ++depth;
      if (c == '}') --depth;
    }
    if (single && c == '\\') escape = true;
    if (single && c == '"') inString = !inString;
    buffer += character;
    if (depth < 0) break;  // an unmatched closing brace: nothing after it is read
    if (depth != 0) continue;
    nlohmann::json document;
    try {
      document = nlohmann::json::parse(buffer);
    } catch (const nlohmann::json::exception& error) {
      throw JSONReadError(error.what());
    }
    if (!document.is_object()) throw JSONReadError("The document is not an object: " + buffer);
    for (auto& [key, value] : document.items()) result[key] = value;
    buffer.clear();
  }
  return result;
}

}  // namespace QZControlCore::ConcatedJsonParser
