// A tagged union whose keys stand in the enclosing object, for the JSON
// tests: {"to":"beside","anchor":"p"} or {"to":"alone"}.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "json/codec.hpp"

namespace plaxon::json::tagged_target {

struct Beside {
  static constexpr std::string_view tag = "beside";
  std::string anchor;
  bool operator==(const Beside&) const = default;
};
template <class F>
void describe(F& f, Beside& r) {
  f.req("anchor", r.anchor);
}
struct Alone {
  static constexpr std::string_view tag = "alone";
  bool operator==(const Alone&) const = default;
};
using Target = std::variant<Beside, Alone>;
inline void read_json_members(const Object& members, Target& out, Decoder& d) {
  read_tagged_members(members, out, "to", d);
}
inline void write_json_members(Writer& w, const Target& t) { write_tagged_members(w, t, "to"); }

}  // namespace plaxon::json::tagged_target
