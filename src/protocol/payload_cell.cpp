// The 16-byte cell, the 4-byte colour, and the UTF-8 check of the payloads.
#include <fmt/core.h>

#include "protocol/payload.hpp"
#include "protocol/payload_bytes.hpp"

namespace plaxon::protocol {

namespace {

// Fills a default colour in place; returning the 5-byte record by value
// costs a store-forwarding stall per colour in the cell loop.
void read_colour(CellColour& c, const std::uint8_t* b) {
  switch (b[0]) {
    case 1:
      c.kind = ColourKind::Palette;
      c.index = b[1];
      break;
    case 2:
      c.kind = ColourKind::Direct;
      c.red = b[1];
      c.green = b[2];
      c.blue = b[3];
      break;
    default:
      break;
  }
}

void write_colour(wire::Writer& w, const CellColour& c) {
  switch (c.kind) {
    case ColourKind::Palette:
      w.u8(1);
      w.u8(c.index);
      w.u16(0);
      return;
    case ColourKind::Direct:
      w.u8(2);
      w.u8(c.red);
      w.u8(c.green);
      w.u8(c.blue);
      return;
    case ColourKind::Default:
      break;
  }
  w.u32(0);
}

}  // namespace

std::array<std::uint8_t, 4> encode_cell_colour(const CellColour& colour) {
  std::array<std::uint8_t, 4> out{};
  wire::Writer w(out.data());
  write_colour(w, colour);
  return out;
}

void encode_grid_cells(Bytes& out, std::span<const Cell> cells) {
  const std::size_t start = out.size();
  out.resize(start + kCellBytes * cells.size());
  wire::Writer w(out.data() + start);
  for (const Cell& cell : cells) {
    w.u32(cell.codepoint);
    write_colour(w, cell.fg);
    write_colour(w, cell.bg);
    w.u16(cell.style);
    w.u16(0);
  }
}

std::vector<Cell> decode_cells(std::span<const std::uint8_t> bytes) {
  std::vector<Cell> cells(bytes.size() / kCellBytes);
  const std::uint8_t* p = bytes.data();
  for (Cell& cell : cells) {
    cell.codepoint = wire::load_u32(p);
    read_colour(cell.fg, p + 4);
    read_colour(cell.bg, p + 8);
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
