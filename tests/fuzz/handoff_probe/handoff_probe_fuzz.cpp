// What a candidate daemon printed for `handoff --probe`, judged as the probe
// keeps it: its first kKeptProbeOutput bytes, and whether anything but
// blanks came after them. Input: the output (a first byte 'L' stands for the
// probe line, so the fuzzer reaches answers close to it). The verdict is the
// one on the whole output (valid UTF-8, trimmed, compared with the line):
// accepted exactly when that one is, and refused in the same words unless
// the output went past what is kept; the words are valid UTF-8 and bounded.
#include <cstdint>
#include <string>

#include "../replay/fuzz_check.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "handoff/probe.hpp"
#include "json/writer.hpp"

namespace {

using namespace plaxon;
using fuzz::check;

const std::string kPath = "/opt/plaxon/bin/plaxond";

// The whole output judged as it came.
std::string reference(std::string_view output, const std::string& line) {
  if (!utf8::valid(output)) return "stream did not contain valid UTF-8";
  const auto answer = trim_ascii(output);
  if (answer == line) return "";
  return kPath + " speaks " + json::quote(answer) + " where this daemon speaks " + json::quote(line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line = handoff::probe_line(1);
  std::string output(fuzz::text(data, size));
  if (!output.empty() && output[0] == 'L') output.replace(0, 1, line);
  const std::string_view kept = std::string_view(output).substr(0, handoff::kKeptProbeOutput);
  const bool more = output.size() > kept.size() && !trim_ascii(std::string_view(output).substr(kept.size())).empty();
  const auto verdict = handoff::judge_probe_answer(kPath, kept, more, line);
  const auto expected = reference(output, line);
  check(verdict.has_value() == expected.empty(), "accepted exactly when the whole output is the line");
  if (verdict) return 0;
  const auto words = verdict.error().to_string();
  if (!more) check(words == expected, "refused in the words the whole output gets");
  check(utf8::valid(words), "the refusal is valid UTF-8");
  check(words.size() <= kPath.size() + 6 * handoff::kKeptProbeOutput + 100, "the refusal is bounded");
  return 0;
}
