/*
 * Keeps the process-wide tool table behind one mutex and makes random UUID text. Readers get a
 * copy taken under the lock, so a later install() leaves a table they already hold unchanged.
 */
#include "QZControlCore/subprocess/ToolPaths.hpp"

#include <mutex>
#include <random>

#include <fmt/core.h>

namespace QZControlCore {

namespace {
std::mutex tableLock;
ToolPaths& table() {
  static ToolPaths paths;
  return paths;
}
}  // namespace

ToolPaths ToolPaths::current() {
  std::lock_guard lock(tableLock);
  return table();
}

void ToolPaths::install(ToolPaths paths) {
  std::lock_guard lock(tableLock);
  table() = std::move(paths);
}

std::string makeUuidString() {
  static std::mutex lock;
  static std::mt19937_64 generator{std::random_device{}()};
  std::uint8_t b[16];
  {
    std::lock_guard guard(lock);
    for (int i = 0; i < 16; i += 8) {
      auto value = generator();
      for (int j = 0; j < 8; ++j) b[i + j] = static_cast<std::uint8_t>(value >> (8 * j));
    }
  }
  // Byte 6 gets 4 as its high nibble and byte 8 gets binary 10 as its top bits, the marks of a
  // random (version 4) UUID: 0xAB in byte 6 becomes 0x4B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return fmt::format(
      "{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", b[0],
      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

}  // namespace QZControlCore
