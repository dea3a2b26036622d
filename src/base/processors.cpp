/*
 * Takes the processor count from the affinity mask, or from hardware_concurrency when the mask
 * gives none, then applies the cgroup's quota. The quota lowers a known count or stands in for an
 * unknown one; a file that is missing or cannot be read leaves the count as it was.
 */
#include "base/processors.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <thread>

#include "base/read_file.hpp"
#include "base/text.hpp"

namespace plaxon {

std::optional<unsigned> cpu_max_processors(std::string_view text) {
  text = trim_ascii(text);
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota = text.substr(0, space), period = trim_ascii(text.substr(space + 1));
  std::uint64_t q = 0, p = 0;
  const auto number = [](std::string_view word, std::uint64_t& out) {
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
    // The whole word must be a number above 0, which turns "max" away and keeps the division below
    // from dividing by zero.
    return ec == std::errc() && end == word.data() + word.size() && out > 0;
  };
  if (!number(quota, q) || !number(period, p)) return std::nullopt;
  // Rounds up: "150000 100000" gives 249999 / 100000 = 2. The cap keeps the result within
  // unsigned.
  return static_cast<unsigned>(std::min<std::uint64_t>((q + p - 1) / p, 1u << 20));
}

unsigned processors() {
  unsigned n = 0;
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  if (auto text = read_file("/sys/fs/cgroup/cpu.max", {.max_bytes = 4096}); text && *text)
    if (auto quota = cpu_max_processors(**text)) n = n == 0 ? *quota : std::min(n, *quota);
  return std::max(n, 1u);
}

}  // namespace plaxon
