// What the frame reader's fallback must make of a control payload, read
// from the whole tree of values by the rules alone: an object with one
// string "op" and at most one "seq" (absent, null or an unsigned 64-bit
// integer), every other member whatever it holds; or an array of op and
// seq. For comparing with peek_control_op().
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/codec.hpp"
#include "json/value.hpp"
#include "protocol/control.hpp"

namespace plaxon::fuzz {

inline std::optional<protocol::Tagged> reference_tagged(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  protocol::Tagged tagged;
  json::Decoder d;
  auto seq = [&](const json::Value& v) {
    if (v.is_null()) return;
    tagged.seq.emplace();
    json::read(v, *tagged.seq, d);
  };
  if (const json::Object* members = parsed->object()) {
    int ops = 0, seqs = 0;
    for (const auto& [key, v] : *members) {
      if (key == "op") {
        if (++ops > 1 || !v.is_string()) return std::nullopt;
        tagged.op = *v.string();
      } else if (key == "seq") {
        if (++seqs > 1) return std::nullopt;
        seq(v);
      }
    }
    if (ops != 1 || !d.ok()) return std::nullopt;
    return tagged;
  }
  const json::Array* items = parsed->array();
  if (!items || items->empty() || items->size() > 2 || !(*items)[0].is_string()) return std::nullopt;
  tagged.op = *(*items)[0].string();
  if (items->size() == 2) seq((*items)[1]);
  if (!d.ok()) return std::nullopt;
  return tagged;
}

}  // namespace plaxon::fuzz
