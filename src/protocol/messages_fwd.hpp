// The control and event unions declared only, for headers that pass them on
// by reference or pointer; control.hpp and event.hpp define them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace plaxon::protocol {

struct Control;
struct Event;

/// The lenient view of a control payload: its op and request number alone.
struct Tagged {
  std::string op;
  std::optional<std::uint64_t> seq;
  bool operator==(const Tagged&) const = default;
};

/// Bounds on decoding JSON from a peer that may send anything.
struct DecodeLimits {
  /// Most bytes the decoded JSON values may take in memory at once.
  std::size_t max_value_bytes = std::numeric_limits<std::size_t>::max();
};

/// Compact JSON, "op" first, then the message's keys in their fixed order.
std::string control_to_json(const Control& message);

}  // namespace plaxon::protocol
