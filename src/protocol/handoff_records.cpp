/*
 * Turns a Blob into JSON text and back; a parse failure is returned before any field is read.
 */
#include "protocol/handoff_records.hpp"

namespace plaxon::protocol {

std::string serialize_blob_header(const Blob& blob) { return json::to_text(blob); }

Result<Blob> deserialize_blob_header(std::string_view text) {
  auto parsed = json::parse(text, json::kMaxDepth);
  if (!parsed) return fail(std::move(parsed.error()));
  return json::from_value<Blob>(*parsed);
}

}  // namespace plaxon::protocol
