/*
 * Writes and recognises small files that carry a Mach-O header and, after it, a marker line with
 * the path of a host program. standInHostProgram undoes what writeStandInExecutable does, so the
 * two must agree on header and marker.
 */
#include "platform/StandIn.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/Files.hpp"

#ifndef SIMPLAT_RUNTIME_TOOL_PATH
#define SIMPLAT_RUNTIME_TOOL_PATH "simruntime-tool"
#endif

namespace simplat {

namespace {

constexpr const char* marker = "\nsimplat-exec ";

std::string machHeader() {
  const std::uint32_t words[] = {0xFEEDFACF, 0x0100000C, 0, 2, 0, 0, 0, 0};  // MH_MAGIC_64, arm64, MH_EXECUTE
  std::string header;
  for (auto word : words) {
    // Low byte first: 0xFEEDFACF becomes CF FA ED FE. Eight words make a 32-byte header.
    for (int i = 0; i < 4; ++i) header.push_back(static_cast<char>((word >> (8 * i)) & 0xFF));
  }
  return header;
}

}  // namespace

void writeStandInExecutable(const std::string& path, const std::string& hostProgram) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  writeAtomically(path, machHeader() + marker + hostProgram + "\n");
  ::chmod(path.c_str(), 0755);
}

std::optional<std::string> standInHostProgram(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The whole marker line, newline included, must end within these 4096 bytes, or the file is not
  // recognised.
  std::string head(4096, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  auto header = machHeader();
  if (head.size() < header.size() || head.compare(0, 4, header, 0, 4) != 0) return std::nullopt;
  // Directly after the header the marker is found at 32; it has 14 characters, so the program name
  // starts at 46.
  auto at = head.find(marker, header.size());
  if (at == std::string::npos) return std::nullopt;
  auto start = at + std::char_traits<char>::length(marker);
  auto end = head.find('\n', start);
  if (end == std::string::npos || end == start) return std::nullopt;
  return head.substr(start, end - start);
}

const char* const* runtimeToolPaths() {
  static const char* const paths[] = {"bin/launchctl", "usr/bin/defaults", "usr/bin/log", nullptr};
  return paths;
}

std::string runtimeToolProgram() {
  if (const char* path = std::getenv("SIMPLAT_RUNTIME_TOOL"); path && *path) return path;
  return SIMPLAT_RUNTIME_TOOL_PATH;
}

}  // namespace simplat
