// Big-endian field access and UTF-8 checking shared by the payload and frame
// codecs. Internal to the protocol module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace plaxon::protocol::wire {

/// Writes fields into a buffer already sized for them.
class Writer {
 public:
  explicit Writer(std::uint8_t* at) : at_(at) {}
  void u8(std::uint8_t v) { *at_++ = v; }
  void u16(std::uint16_t v) {
    at_[0] = static_cast<std::uint8_t>(v >> 8);
    at_[1] = static_cast<std::uint8_t>(v);
    at_ += 2;
  }
  void u32(std::uint32_t v) {
    for (int i = 3; i >= 0; --i) *at_++ = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void u64(std::uint64_t v) {
    for (int i = 7; i >= 0; --i) *at_++ = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void bytes(const void* data, std::size_t n) {
    if (n != 0) std::memcpy(at_, data, n);
    at_ += n;
  }
  std::uint8_t* position() const { return at_; }
  void skip(std::size_t n) { at_ += n; }

 private:
  std::uint8_t* at_;
};

inline std::uint16_t load_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t load_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}
inline std::uint64_t load_u64(const std::uint8_t* p) { return (std::uint64_t{load_u32(p)} << 32) | load_u32(p + 4); }

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

/// Nothing when `text` is valid UTF-8, else a description naming the index
/// of the first bad byte ("invalid utf-8 sequence of 1 bytes from index 3",
/// "incomplete utf-8 byte sequence from index 3").
std::optional<std::string> utf8_error(std::string_view text);

}  // namespace plaxon::protocol::wire
