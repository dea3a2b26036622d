/*
 * Turns an agent's title and screen patterns into compiled RE2 expressions and sorts texts by
 * them. session_status_agent looks up the catalogue entry and compiles both of its pattern pairs;
 * match_status_text then judges one text against one pair. The compiled expressions are const and
 * held by shared pointers, so copying a set shares them instead of compiling again.
 */
#include "agent/manifest/status_matchers.hpp"

#include <re2/re2.h>

#include <fmt/core.h>

namespace plaxon::agent {
namespace {

void compile_list(const std::vector<std::string>& patterns, std::string_view agent_id, const LogSink& log,
                  std::vector<std::shared_ptr<const re2::RE2>>& out) {
  RE2::Options options;  // UTF-8, case-sensitive, default size limits
  // RE2 would otherwise write its own line for a bad pattern, next to the one sent to the sink
  // below.
  options.set_log_errors(false);
  for (const std::string& pattern : patterns) {
    auto re = std::make_shared<const re2::RE2>(pattern, options);
    if (!re->ok()) {
      log(fmt::format("{}: ignoring status pattern /{}/: {}", agent_id, pattern, re->error()));
      continue;
    }
    out.push_back(std::move(re));
  }
}

// PartialMatch is unanchored, so the pattern "run" matches "running" unless it carries its own ^
// or $. An empty list matches nothing.
bool any_match(const std::vector<std::shared_ptr<const re2::RE2>>& list, std::string_view text) {
  for (const auto& re : list)
    if (re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re)) return true;
  return false;
}

std::optional<MatcherPair> compile_optional(const std::optional<StatusPatterns>& patterns, std::string_view agent_id,
                                            const LogSink& log) {
  // Absent patterns and patterns that all failed to compile look the same to the caller: no pair.
  if (!patterns) return std::nullopt;
  return compile_status_matchers(*patterns, agent_id, log);
}

}  // namespace

void log_status_pattern(std::string_view message) { write_log_line("plaxond: ", message); }

std::optional<MatcherPair> compile_status_matchers(const StatusPatterns& patterns, std::string_view agent_id,
                                                   const LogSink& log) {
  MatcherPair pair;
  compile_list(patterns.working, agent_id, log, pair.working);
  compile_list(patterns.attention, agent_id, log, pair.attention);
  if (pair.working.empty() && pair.attention.empty()) return std::nullopt;
  return pair;
}

TextStatus match_status_text(const MatcherPair& matchers, std::string_view text) {
  if (any_match(matchers.attention, text)) return TextStatus::needs_you;
  if (any_match(matchers.working, text)) return TextStatus::working;
  return TextStatus::idle;
}

StatusMatcherSet session_status_agent(const AgentCatalog& catalog, std::optional<std::string_view> agent_id,
                                      std::optional<std::string_view> foreground_exe, const LogSink& log) {
  StatusMatcherSet set;
  const AgentEntry* entry = find_session_agent(catalog, agent_id, foreground_exe);
  if (!entry) return set;
  // The id is taken from the entry because the agent_id argument may be absent.
  set.agent_id = entry->id;
  set.title = compile_optional(entry->title_status, entry->id, log);
  set.screen = compile_optional(entry->status, entry->id, log);
  set.progress_status = entry->progress_status;
  return set;
}

}  // namespace plaxon::agent
