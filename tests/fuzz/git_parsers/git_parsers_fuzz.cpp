// Readers of git's output: porcelain v2 status records, numstat lines, "-z"
// fields with raw change records, commit records and branch lines. What
// they read ends up in the daemon's JSON, so every record must write as
// JSON that the strict reader accepts; the bounds on entries, files and
// branches hold; a status compared with itself has no changes.
#include <cstdint>
#include <string>
#include <unordered_set>

#include "../replay/fuzz_check.hpp"
#include "base/utf8.hpp"
#include "git/parse.hpp"
#include "git/status.hpp"
#include "json/codec.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "protocol/event.hpp"

namespace {

using namespace plaxon;
using fuzz::check;

template <class T>
void writes_valid_json(const T& record, const char* what) {
  json::Writer w;
  json::write(w, record);
  check(json::parse(w.text()).has_value(), what);
}

void status(std::string_view output) {
  auto s = git::parse_status(output);
  for (const auto& [path, entry] : s.entries) {
    check(path == entry.path, "entries keyed by their path");
    writes_valid_json(entry, "status entry writes valid JSON");
  }
  git::Numstat numstat;
  git::add_numstat(output, numstat);
  git::apply_numstat(s, numstat);
  git::truncate_status(s);
  check(s.entries.size() <= git::kMaxStatusEntries, "bounded status");
  check(!git::status_changes(s, s).has_value(), "a status has no changes from itself");
  protocol::Event event{git::whole_status(s)};
  check(protocol::decode_event_json(protocol::event_to_json(event)).has_value(), "whole status decodes");
}

void history(std::string_view output) {
  const auto fields = git::z_fields(output);
  for (const auto& field : fields) check(utf8::valid(field), "UTF-8 fields");
  const auto changes = git::parse_change_list(fields);
  check(changes.files.size() <= git::kMaxFiles, "bounded change list");
  for (const auto& file : changes.files) writes_valid_json(file, "changed file writes valid JSON");

  const std::unordered_set<std::string> unpushed{"0123456789abcdef0123456789abcdef01234567"};
  for (const auto& field : fields)
    if (auto commit = git::parse_commit_record(field, unpushed)) writes_valid_json(*commit, "commit writes valid JSON");

  const auto branches = git::parse_branches(utf8::lossy(output));
  writes_valid_json(branches, "branches write valid JSON");

  auto [text, cut] = git::cap_text(std::string(output));
  check(text.size() <= git::kMaxText && (cut || text == output), "capped text");
  check(utf8::valid(git::trimmed_text(output)), "trimmed text is UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto output = fuzz::text(data, size);
  status(output);
  history(output);
  return 0;
}
