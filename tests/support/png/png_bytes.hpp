// Bytes for tests of the image decoder: PNG chunks with their CRCs, and the
// base64 a kitty graphics transmission carries. Header-only, so the unit,
// fuzz and end-to-end tests all take it without linking anything.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace plaxon::test {

/// The CRC-32 a PNG chunk ends with, over its type and data.
inline std::uint32_t png_crc(std::string_view bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xffffffffu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

/// One chunk: length, type, data and CRC.
inline std::string png_chunk(const std::string& type, const std::string& data) {
  return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(png_crc(type + data));
}

/// `png` with the CRC of every whole chunk after the signature made right.
inline std::string with_png_crcs(std::string png) {
  auto* p = reinterpret_cast<unsigned char*>(png.data());
  for (std::size_t pos = 8; pos + 12 <= png.size();) {
    const std::uint32_t len =
        std::uint32_t(p[pos]) << 24 | std::uint32_t(p[pos + 1]) << 16 | std::uint32_t(p[pos + 2]) << 8 | p[pos + 3];
    if (len > png.size() - pos - 12) break;
    const std::uint32_t c = png_crc(std::string_view(png).substr(pos + 4, 4 + std::size_t(len)));
    for (int k = 0; k < 4; ++k) p[pos + 8 + len + k] = static_cast<unsigned char>(c >> (24 - 8 * k));
    pos += 12 + std::size_t(len);
  }
  return png;
}

/// Standard base64 with padding.
inline std::string base64(std::string_view in) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < in.size(); i += 3) {
    std::uint32_t v = std::uint32_t(static_cast<unsigned char>(in[i])) << 16;
    if (i + 1 < in.size()) v |= std::uint32_t(static_cast<unsigned char>(in[i + 1])) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < in.size() ? kDigits[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kDigits[v & 63] : '=';
  }
  return out;
}

}  // namespace plaxon::test
