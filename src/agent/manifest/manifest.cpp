// Manifest reading on top of the strict JSON layer. The layer reports syntax
// errors by byte offset; manifest errors name a line and column instead, so
// the offset is translated here. Errors found while decoding the tree carry
// no position of their own and are placed where reading stopped: the end of
// the document.
#include "agent/manifest/manifest.hpp"

#include <charconv>

#include "json/value.hpp"

namespace plaxon::agent {

void read_json(const json::Value& v, ResumeConfig& out, json::Decoder& d) {
  if (const std::string* word = v.string()) {
    out.value = *word;
    return;
  }
  if (v.is_object()) {
    json::Decoder inner;
    ResumeFields fields;
    json::read(v, fields, inner);
    if (inner.ok()) {
      out.value = std::move(fields);
      return;
    }
  }
  d.fail("data did not match any variant of untagged enum ResumeConfig");
}

void write_json(json::Writer& w, const ResumeConfig& value) {
  if (const auto* word = std::get_if<std::string>(&value.value))
    w.string(*word);
  else
    json::write(w, std::get<ResumeFields>(value.value));
}

namespace {

std::string line_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("line {} column {}", line, column);
}

std::size_t end_of_content(std::string_view text) {
  std::size_t end = text.find_last_not_of(" \t\r\n");
  return end == std::string_view::npos ? 0 : end + 1;
}

// "... at offset 12: detail" becomes "... at line 2 column 3: detail"; a
// message without an offset gets the end of the document appended.
std::string with_position(std::string message, std::string_view text) {
  static constexpr std::string_view marker = "at offset ";
  std::size_t at = message.find(marker);
  if (at != std::string::npos) {
    std::size_t digits = at + marker.size();
    std::size_t offset = 0;
    auto [ptr, ec] = std::from_chars(message.data() + digits, message.data() + message.size(), offset);
    if (ec == std::errc()) {
      std::size_t consumed = static_cast<std::size_t>(ptr - (message.data() + digits));
      // nlohmann counts the offending character itself.
      std::size_t stop = offset > 0 ? offset - 1 : 0;
      message.replace(at, marker.size() + consumed, "at " + line_column(text, stop));
      return message;
    }
  }
  return fmt::format("{} at {}", message, line_column(text, end_of_content(text)));
}

}  // namespace

Result<AgentManifest> parse_agent_manifest(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) return fail(with_position(tree.error().to_string(), text));
  auto manifest = json::from_value<AgentManifest>(*tree);
  if (!manifest) return fail(with_position(manifest.error().to_string(), text));
  return std::move(*manifest);
}

}  // namespace plaxon::agent
