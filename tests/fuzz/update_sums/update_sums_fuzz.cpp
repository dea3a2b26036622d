// A release's SHA256SUMS through parse_sums. The table is the reference's:
// lines split at white space, a line of fewer than two words skipped, the
// digest the first word with ASCII letters lower-cased, the name the second
// without its leading '*', a later line for a name replacing an earlier
// one. Each entry written back as the checksum tools write it ("<digest>
// <name>", or " *<name>") reads to the same table.
#include <cstdint>
#include <map>
#include <string>

#include "../replay/fuzz_check.hpp"
#include "client/update.hpp"

namespace {

using namespace plaxon;
using fuzz::check;

constexpr std::string_view kBlank = " \t\n\v\f\r";

std::map<std::string, std::string> reference(std::string_view text) {
  std::map<std::string, std::string> sums;
  while (!text.empty()) {
    const auto end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    std::string_view w[2];
    int n = 0;
    for (std::size_t at = line.find_first_not_of(kBlank); at != std::string_view::npos && n < 2;
         at = line.find_first_not_of(kBlank, at)) {
      const auto stop = std::min(line.find_first_of(kBlank, at), line.size());
      w[n++] = line.substr(at, stop - at);
      at = stop;
    }
    if (n < 2) continue;
    std::string digest(w[0]);
    for (auto& c : digest)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    auto name = w[1].substr(std::min(w[1].find_first_not_of('*'), w[1].size()));
    sums[std::string(name)] = digest;
  }
  return sums;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text(data, size);
  const auto sums = client::parse_sums(text);
  check(sums == reference(text), "the table is the reference's");
  std::string written;
  std::map<std::string, std::string> named;
  for (const auto& [name, digest] : sums) {
    check(digest.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos, "digests are lower-case");
    check(!name.starts_with('*'), "a name has no leading '*'");
    if (name.empty()) continue;  // "<digest> *": a line of one word once written
    written += digest + (name.size() % 2 ? "  " : " *") + name + "\n";
    named[name] = digest;
  }
  check(client::parse_sums(written) == named, "the entries written back read the same");
  return 0;
}
