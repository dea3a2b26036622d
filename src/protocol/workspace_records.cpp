/*
 * Supplies the JSON words for the workspace enums and converts GitFileStatus to and from JSON.
 * Untracked and ignored are written as bare words, tracked and unmerged as an object with one key
 * whose value holds a pair of states. Reading is more lenient than writing: it also takes the pair
 * as an array, and the bare statuses as a key with null. Read errors are left in the decoder.
 */
#include "protocol/workspace_records.hpp"

#include <fmt/core.h>

namespace plaxon::protocol {

namespace {
constexpr std::string_view kEntryKindWords[] = {"file", "dir", "symlink", "unloaded_dir"};
constexpr std::string_view kGitChangeWords[] = {"unmodified", "modified", "type_changed", "added",
                                                "deleted",    "renamed",  "copied"};
constexpr std::string_view kUnmergedSideWords[] = {"updated", "added", "deleted"};
constexpr std::string_view kInstallStatusWords[] = {"installed", "failed", "skipped"};
constexpr std::string_view kGitFileStatusWords[] = {"untracked", "ignored", "tracked", "unmerged"};

// The inner value of a tracked or unmerged status: an object with the two
// keys, or an array of the two words in order.
template <class R>
void read_status_pair(const json::Value& v, R& out, json::Decoder& d) {
  // The object form goes to the ordinary record reader; only the array form below depends on
  // position.
  if (v.is_object()) {
    json::read(v, out, d);
    return;
  }
  const json::Array* items = v.array();
  if (!items) {
    d.fail(json::invalid_type(v, json::detail::record_name<R>()));
    return;
  }
  // Checked before indexing, so that items 0 and 1 exist below.
  if (items->size() != 2) {
    d.fail(
        fmt::format("invalid length {}, expected {} with 2 elements", items->size(), json::detail::record_name<R>()));
    return;
  }
  // The two records name their fields differently, so the choice is made at compile time. The
  // first word goes to index_status or first_head, the second to worktree_status or second_head.
  if constexpr (std::is_same_v<R, GitTracked>) {
    json::read((*items)[0], out.index_status, d);
    json::read((*items)[1], out.worktree_status, d);
  } else {
    json::read((*items)[0], out.first_head, d);
    json::read((*items)[1], out.second_head, d);
  }
}

// Handles the two statuses that carry no data. For another word it returns false and leaves the
// output untouched, so the caller can choose the error.
bool set_status_word(std::string_view word, GitFileStatus& out) {
  if (word == "untracked")
    out = GitUntracked{};
  else if (word == "ignored")
    out = GitIgnored{};
  else
    return false;
  return true;
}
}  // namespace

// The argument only selects the overload; its value is not read.
std::span<const std::string_view> json_words(EntryKind) { return kEntryKindWords; }
std::span<const std::string_view> json_words(GitChange) { return kGitChangeWords; }
std::span<const std::string_view> json_words(GitUnmergedSide) { return kUnmergedSideWords; }
std::span<const std::string_view> json_words(InstallStatus) { return kInstallStatusWords; }

void read_json(const json::Value& v, GitFileStatus& out, json::Decoder& d) {
  if (const std::string* word = v.string()) {
    if (set_status_word(*word, out)) return;
    // These words are known but need a pair, so a bare "tracked" gets a different error from a
    // word that is not in the table.
    if (*word == "tracked" || *word == "unmerged")
      d.fail("invalid type: unit variant, expected struct variant");
    else
      d.fail(json::unknown_variant(*word, kGitFileStatusWords));
    return;
  }
  const json::Object* members = v.object();
  if (!members) {
    d.fail(json::invalid_type(v, "enum GitFileStatus"));
    return;
  }
  // Refused before the inner value is read; an empty object fails here too, with length 0, so
  // front() below has a member.
  if (members->size() != 1) {
    d.fail(fmt::format("invalid length {}, expected a map with a single key for enum GitFileStatus", members->size()));
    return;
  }
  const auto& [key, inner] = members->front();
  if (key == "tracked") {
    GitTracked tracked;
    read_status_pair(inner, tracked, d);
    // Assigned even when the pair failed to read, so the output means something only if the
    // decoder has no error.
    out = tracked;
  } else if (key == "unmerged") {
    GitUnmerged unmerged;
    read_status_pair(inner, unmerged, d);
    out = unmerged;
  } else if (key == "untracked" || key == "ignored") {
    // {"ignored": null} reads the same as "ignored"; another inner value is an error.
    if (!inner.is_null())
      d.fail(json::invalid_type(inner, "unit variant"));
    else
      set_status_word(key, out);
  } else {
    d.fail(json::unknown_variant(key, kGitFileStatusWords));
  }
}

void write_git_file_status(json::Writer& w, const GitFileStatus& status) {
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, GitUntracked>) {
          w.string("untracked");
        } else if constexpr (std::is_same_v<S, GitIgnored>) {
          w.string("ignored");
        } else {
          // Only the tracked and unmerged records get here, and both are wrapped in an object
          // under their status word.
          w.begin_object();
          w.key(std::is_same_v<S, GitTracked> ? "tracked" : "unmerged");
          json::write(w, s);
          w.end_object();
        }
      },
      status);
}

}  // namespace plaxon::protocol
