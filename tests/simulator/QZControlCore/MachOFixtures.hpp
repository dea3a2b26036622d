// Mach-O byte fixtures: thin images in either byte order with UUID and
// run-path commands, and fat files of such images.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "QZControlCore/runtime/Text.hpp"

namespace QZControlCore::MachOFixtures {

inline constexpr std::uint32_t ARM64 = 0x0100000C, X86_64 = 0x01000007;

struct Builder {
  Data bytes;
  bool bigEndian = false;
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(bigEndian ? (v >> (24 - 8 * i)) & 0xFF : (v >> (8 * i)) & 0xFF);
  }
  void raw(const std::string& s) { bytes.insert(bytes.end(), s.begin(), s.end()); }
};

struct Command {
  std::uint32_t type;
  Data body;  // after type and size
};
inline Command uuidCommand(std::uint8_t fill) { return {0x1B, Data(16, fill)}; }
inline Command rpathCommand(const std::string& path, bool terminated = true) {
  Data body{12, 0, 0, 0};  // string offset 12, little-endian (fixed up for big-endian below)
  body.insert(body.end(), path.begin(), path.end());
  if (terminated) body.push_back(0);
  return {0x8000001C, body};
}

// A 64-bit thin image; `bigEndian` writes the swapped magic and fields.
inline Data thinImage(std::uint32_t cpu, const std::vector<Command>& commands, bool bigEndian = false) {
  Builder b;
  b.bigEndian = bigEndian;
  b.u32(0xFEEDFACF);
  b.u32(cpu);
  b.u32(0);  // subtype
  b.u32(2);  // filetype
  b.u32(static_cast<std::uint32_t>(commands.size()));
  b.u32(0);
  b.u32(0);
  b.u32(0);
  for (const auto& c : commands) {
    b.u32(c.type);
    b.u32(static_cast<std::uint32_t>(8 + c.body.size()));
    Data body = c.body;
    if (bigEndian && c.type == 0x8000001C) std::reverse(body.begin(), body.begin() + 4);
    b.bytes.insert(b.bytes.end(), body.begin(), body.end());
  }
  return b.bytes;
}

// A fat file (big-endian header, as tools write it) of the given slices at
// 4096-byte alignment; `offsets` overrides the recorded offsets.
inline Data fatFile(const std::vector<Data>& slices, std::vector<std::uint32_t> offsets = {}) {
  Builder b;
  b.bigEndian = true;
  b.u32(0xCAFEBABE);
  b.u32(static_cast<std::uint32_t>(slices.size()));
  std::vector<std::uint32_t> placed;
  std::uint32_t at = 4096;
  for (const auto& s : slices) {
    placed.push_back(at);
    at += (static_cast<std::uint32_t>(s.size()) + 4095) / 4096 * 4096;
  }
  if (offsets.empty()) offsets = placed;
  for (std::size_t i = 0; i < slices.size(); ++i) {
    b.u32(ARM64);
    b.u32(0);
    b.u32(offsets[i]);
    b.u32(static_cast<std::uint32_t>(slices[i].size()));
    b.u32(12);
  }
  for (std::size_t i = 0; i < slices.size(); ++i) {
    b.bytes.resize(placed[i], 0);
    b.bytes.insert(b.bytes.end(), slices[i].begin(), slices[i].end());
  }
  return b.bytes;
}

}  // namespace QZControlCore::MachOFixtures
