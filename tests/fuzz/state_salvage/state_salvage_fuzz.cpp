// The salvage of a roster or tombstone file that does not read whole. The
// elements it finds lie in the text in order, apart, each a whole bracketed
// value; a text that reads whole is kept whole; and the daemon's own file of
// what was kept, cut at places the input picks, keeps exactly the entries
// that ended before each cut (the reference: where each entry ends, from the
// writer's output for the first k entries).
#include <cstdint>
#include <string>
#include <vector>

#include "../replay/fuzz_check.hpp"
#include "json/codec.hpp"
#include "protocol/session_records.hpp"
#include "tombstone/salvage.hpp"

namespace {

using namespace plaxon;
using fuzz::check;

std::uint64_t fnv(std::string_view text) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

void elements_lie_in_order(std::string_view text) {
  const char* after = text.data();
  for (std::string_view e : tombstone::array_elements(text)) {
    check(e.size() >= 2, "an element has its brackets");
    check(e.data() >= after && e.data() + e.size() <= text.data() + text.size(), "elements lie in order, apart");
    check(e.front() == '{' || e.front() == '[', "an element starts with a bracket");
    check(e.back() == '}' || e.back() == ']', "an element ends with a bracket");
    after = e.data() + e.size();
  }
}

template <class T>
void salvage(std::string_view text) {
  auto got = tombstone::salvage_list<T>(text);
  auto whole = json::from_text<std::vector<T>>(text);
  check(got.whole == whole.has_value(), "whole exactly when the list reads");
  if (whole) check(got.entries == *whole, "a list that reads is kept as it reads");
  if (!whole) check(got.entries.size() <= tombstone::array_elements(text).size(), "at most one entry per element");

  const std::vector<T>& list = whole ? *whole : got.entries;
  if (list.size() > 24) return;
  const std::string file = json::to_text(list, true);
  std::vector<std::size_t> ends;
  for (std::size_t k = 1; k <= list.size(); ++k) {
    const std::string prefix = json::to_text(std::vector<T>(list.begin(), list.begin() + k), true);
    ends.push_back(prefix.size() - 2);  // less the final "\n]"
    check(file.compare(0, ends.back(), prefix, 0, ends.back()) == 0, "a shorter list's file begins the longer's");
  }
  std::uint64_t h = fnv(text);
  for (int round = 0; round < 3; ++round, h = h * 6364136223846793005ull + 1442695040888963407ull) {
    const std::size_t cut = (h >> 16) % (file.size() + 1);
    std::size_t expected = 0;
    while (expected < ends.size() && ends[expected] <= cut) ++expected;
    auto kept = tombstone::salvage_list<T>(std::string_view(file).substr(0, cut));
    check(kept.entries.size() == expected, "a cut file keeps every entry that ended before the cut");
    for (std::size_t i = 0; i < expected; ++i) check(kept.entries[i] == list[i], "and keeps them as they were");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text(data, size);
  elements_lie_in_order(text);
  salvage<protocol::RosterEntry>(text);
  salvage<protocol::Tombstone>(text);
  return 0;
}
