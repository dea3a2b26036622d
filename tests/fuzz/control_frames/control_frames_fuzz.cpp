// A "C" frame through the frame reader's decode, with and without a bound on
// what its values may take (the first input byte picks one): a payload that
// decodes as a message gives that message; one that does not gives
// UnknownOp with the op and seq the rules read from the whole tree (marked
// too large exactly when the message was refused for its size); anything
// else fails with "invalid control JSON: " and the message decoder's error.
#include <cstdint>
#include <string>

#include "../replay/fuzz_check.hpp"
#include "../replay/tagged_reference.hpp"
#include "json/value.hpp"
#include "protocol/control.hpp"
#include "protocol/frame.hpp"

namespace {

using namespace plaxon;
using fuzz::check;

void frame(std::string_view text, const protocol::DecodeLimits& limits) {
  const auto message = protocol::decode_control_json(text, limits);
  protocol::RawFrame raw{protocol::FrameKind::Control, protocol::Bytes(text.begin(), text.end())};
  auto decoded = protocol::decode_frame(std::move(raw), limits);
  if (message) {
    check(decoded && decoded->is<protocol::Control>() && *decoded->get<protocol::Control>() == *message,
          "a payload that decodes gives its message");
    return;
  }
  const auto reference = fuzz::reference_tagged(text);
  if (decoded) {
    const auto* unknown = decoded->get<protocol::UnknownOp>();
    check(unknown != nullptr, "a payload that does not decode gives UnknownOp or an error");
    check(reference && unknown->tagged == *reference, "UnknownOp holds the op and seq of the whole tree");
    check(unknown->too_large.has_value() == json::is_too_large(message.error()),
          "UnknownOp is too large exactly when the message was");
    if (unknown->too_large) check(*unknown->too_large == message.error().to_string(), "too large says why");
    return;
  }
  check(decoded.error().to_string() == "invalid control JSON: " + message.error().to_string(),
        "a refused payload fails with the message decoder's error");
  // Within a bound, the op and seq alone may be past it.
  check(!reference || limits.max_value_bytes != protocol::DecodeLimits{}.max_value_bytes,
        "what the rules read is not refused without a bound");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto text = fuzz::text(data + 1, size - 1);
  protocol::DecodeLimits limits;
  if (data[0] & 1) limits.max_value_bytes = 64 + 16 * (data[0] >> 1);
  frame(text, limits);
  return 0;
}
