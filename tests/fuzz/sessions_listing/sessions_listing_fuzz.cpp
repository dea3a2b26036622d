// The "sessions" reply's direct reader against the tree of values: whatever
// it reads, with its tombstones or without, is what the tree reads from the
// same text (parsed whole, the tombstones dropped, the one "op" tag, then
// the record's fields); and the decoders that use it accept and read exactly
// what the tree path does.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "../replay/fuzz_check.hpp"
#include "json/codec.hpp"
#include "json/direct.hpp"
#include "json/value.hpp"
#include "protocol/control.hpp"

namespace {

using namespace plaxon;
using fuzz::check;
using protocol::control::Sessions;

// The tree path alone; none where it refuses or the text is not a listing.
std::optional<Sessions> by_tree(std::string_view text, bool without_tombstones) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  auto* members = std::get_if<json::Object>(&parsed->data);
  if (!members) return std::nullopt;
  if (without_tombstones) std::erase_if(*members, [](const json::Member& m) { return m.first == "tombstones"; });
  int ops = 0;
  for (const auto& [key, v] : *members)
    if (key == "op" && (++ops > 1 || !v.string() || *v.string() != Sessions::tag)) return std::nullopt;
  if (ops != 1) return std::nullopt;
  Sessions out;
  json::Decoder d;
  json::detail::read_fields(*members, out, d);
  if (!d.ok()) return std::nullopt;
  return out;
}

void listing(std::string_view text, bool without_tombstones) {
  const auto direct =
      json::read_direct_tagged<Sessions>(text, "op", Sessions::tag, without_tombstones ? "tombstones" : "");
  const auto tree = by_tree(text, without_tombstones);
  if (direct) check(tree && *direct == *tree, "the direct reader reads what the tree reads");
  // The product's decoders, direct reader first, against the tree alone.
  const auto decoded =
      without_tombstones ? protocol::decode_control_json_without_tombstones(text) : protocol::decode_control_json(text);
  const auto* sessions = decoded ? decoded->get_if<Sessions>() : nullptr;
  check((sessions != nullptr) == tree.has_value(), "the decoder takes a listing exactly when the tree does");
  if (sessions) check(*sessions == *tree, "the decoder reads the listing the tree reads");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text(data, size);
  listing(text, false);
  listing(text, true);
  return 0;
}
