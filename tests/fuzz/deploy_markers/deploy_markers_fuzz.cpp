// The deploy's markers. Input: one byte choosing the reader, then its text.
// 0: a client repair marker file. It reads as the reference reads it (the
//    first three words at white space; unsigned decimals with an optional
//    "+", the count within 32 bits; more words ignored), and one that reads
//    is written back to a line that reads the same; the wait it gives is
//    what is left until its next try.
// 1: the remote's output after the install line. It says the client was
//    replaced exactly when some line holds both "plaxond-stage:" and
//    "client_replaced=1", also with the line's own echo after it.
// 2: a marker made of the input (a version of up to 32 bytes, a count, a
//    time): written and read back, it is the same marker, unless its
//    version is empty or holds white space (then it reads as none or as
//    another version, never as this one).
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "../replay/fuzz_check.hpp"
#include "client/deploy_repair.hpp"
#include "client/deploy_stage.hpp"

namespace {

using namespace plaxon;
using client::RepairMarker;
using fuzz::check;

constexpr std::string_view kBlank = " \t\n\v\f\r";

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t at = text.find_first_not_of(kBlank); at != std::string_view::npos;
       at = text.find_first_not_of(kBlank, at)) {
    const auto end = std::min(text.find_first_of(kBlank, at), text.size());
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

std::optional<std::uint64_t> unsigned_word(std::string_view w, std::uint64_t most) {
  if (w.starts_with('+')) w.remove_prefix(1);
  if (w.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > most) return std::nullopt;
  }
  return static_cast<std::uint64_t>(v);
}

std::optional<RepairMarker> reference_marker(std::string_view text) {
  const auto w = words(text);
  if (w.size() < 3) return std::nullopt;
  const auto attempts = unsigned_word(w[1], std::numeric_limits<std::uint32_t>::max());
  const auto next = unsigned_word(w[2], std::numeric_limits<std::uint64_t>::max());
  if (!attempts || !next) return std::nullopt;
  return RepairMarker{std::string(w[0]), static_cast<std::uint32_t>(*attempts), *next};
}

void repair_marker(std::string_view text) {
  const auto marker = client::parse_repair_marker(text);
  check(marker == reference_marker(text), "a marker reads as the reference reads it");
  if (!marker) return;
  check(client::parse_repair_marker(client::format_repair_marker(*marker)) == marker,
        "a marker written back reads the same");
  for (std::uint64_t now : {std::uint64_t{0}, marker->next_try - 1, marker->next_try, marker->next_try + 1}) {
    const auto wait = client::repair_wait(marker, marker->version, now);
    check(wait == (marker->next_try > now ? std::optional(marker->next_try - now) : std::nullopt),
          "the wait is what is left until the next try");
    check(!client::repair_wait(marker, marker->version + "x", now), "another version's marker holds nothing back");
  }
}

bool reference_replaced(std::string_view out) {
  std::istringstream lines{std::string(out)};
  for (std::string line; std::getline(lines, line);)
    if (line.find("plaxond-stage:") != std::string::npos && line.find("client_replaced=1") != std::string::npos)
      return true;
  return false;
}

void stage_marker(std::string_view out) {
  const bool replaced = client::stage_marker_says_replaced(out);
  check(replaced == reference_replaced(out), "a line with both words says the client was replaced");
  const std::string before = out.empty() || out.ends_with('\n') ? std::string(out) : std::string(out) + "\n";
  check(client::stage_marker_says_replaced(before + "plaxond-stage: client_replaced=1\n"), "the echo of 1 counts");
  check(client::stage_marker_says_replaced(before + "plaxond-stage: client_replaced=0\n") == replaced,
        "the echo of 0 changes nothing");
}

void made_marker(std::string_view in) {
  if (in.size() < 13) return;
  std::uint32_t attempts = 0;
  std::uint64_t next = 0;
  for (int i = 0; i < 4; ++i) attempts = (attempts << 8) | static_cast<unsigned char>(in[i]);
  for (int i = 4; i < 12; ++i) next = (next << 8) | static_cast<unsigned char>(in[i]);
  const RepairMarker marker{std::string(in.substr(12, 32)), attempts, next};
  const auto read = client::parse_repair_marker(client::format_repair_marker(marker));
  if (!marker.version.empty() && marker.version.find_first_of(kBlank) == std::string::npos)
    check(read == marker, "a marker reads back as it was written");
  else
    check(!read || read->version != marker.version, "a version with white space never reads as itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto text = fuzz::text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      repair_marker(text);
      break;
    case 1:
      stage_marker(text);
      break;
    default:
      made_marker(text);
  }
  return 0;
}
