// The 16-byte cell, the 4-byte colour, and the UTF-8 check of the payloads.
#include <fmt/core.h>

#include "protocol/payload.hpp"
#include "protocol/payload_bytes.hpp"

namespace plaxon::protocol {

std::array<std::uint8_t, 4> encode_cell_colour(const CellColour& colour) {
  switch (colour.kind) {
    case ColourKind::Palette: return {1, colour.index, 0, 0};
    case ColourKind::Direct: return {2, colour.red, colour.green, colour.blue};
    case ColourKind::Default: break;
  }
  return {0, 0, 0, 0};
}

CellColour decode_cell_colour(std::span<const std::uint8_t, 4> b) {
  switch (b[0]) {
    case 1: return CellColour::palette(b[1]);
    case 2: return CellColour::direct(b[1], b[2], b[3]);
    default: return {};
  }
}

void encode_grid_cells(Bytes& out, std::span<const Cell> cells) {
  const std::size_t start = out.size();
  out.resize(start + kCellBytes * cells.size());
  wire::Writer w(out.data() + start);
  for (const Cell& cell : cells) {
    w.u32(cell.codepoint);
    w.bytes(encode_cell_colour(cell.fg).data(), 4);
    w.bytes(encode_cell_colour(cell.bg).data(), 4);
    w.u16(cell.style);
    w.u16(0);
  }
}

std::vector<Cell> decode_cells(std::span<const std::uint8_t> bytes) {
  std::vector<Cell> cells(bytes.size() / kCellBytes);
  const std::uint8_t* p = bytes.data();
  for (Cell& cell : cells) {
    cell.codepoint = wire::load_u32(p);
    cell.fg = decode_cell_colour(std::span<const std::uint8_t, 4>(p + 4, 4));
    cell.bg = decode_cell_colour(std::span<const std::uint8_t, 4>(p + 8, 4));
    cell.style = wire::load_u16(p + 12);
    p += kCellBytes;
  }
  return cells;
}

namespace wire {

namespace {

// Bounds of the second byte of a sequence, by its lead byte; 0 length for a
// byte that cannot lead one.
struct Lead {
  int length;
  std::uint8_t low, high;
};

Lead lead_of(std::uint8_t b) {
  if (b >= 0xc2 && b <= 0xdf) return {2, 0x80, 0xbf};
  if (b == 0xe0) return {3, 0xa0, 0xbf};
  if (b == 0xed) return {3, 0x80, 0x9f};
  if (b >= 0xe1 && b <= 0xef) return {3, 0x80, 0xbf};
  if (b == 0xf0) return {4, 0x90, 0xbf};
  if (b >= 0xf1 && b <= 0xf3) return {4, 0x80, 0xbf};
  if (b == 0xf4) return {4, 0x80, 0x8f};
  return {0, 0, 0};
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const Lead lead = lead_of(s[i]);
    if (lead.length == 0) return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    // Count the bytes of the longest valid prefix of the sequence.
    int good = 1;
    for (; good < lead.length; ++good) {
      if (i + good >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const std::uint8_t c = s[i + good];
      const bool ok = good == 1 ? (c >= lead.low && c <= lead.high) : (c >= 0x80 && c <= 0xbf);
      if (!ok) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", good, i);
    }
    i += lead.length;
  }
  return std::nullopt;
}

}  // namespace wire
}  // namespace plaxon::protocol
