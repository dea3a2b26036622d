// Compiled status matchers of an agent session: the agent's screen and
// title patterns turned into RE2 expressions. Patterns come from user
// manifests, so a linear-time engine is used; a pattern RE2 refuses costs
// only itself (logged), never the session.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/manifest/catalog.hpp"
#include "agent/manifest/entry.hpp"
#include "agent/manifest/log.hpp"

namespace re2 {
class RE2;
}

namespace plaxon::agent {

/// Two ordered lists of compiled expressions; at least one is non-empty.
struct MatcherPair {
  std::vector<std::shared_ptr<const re2::RE2>> working;
  std::vector<std::shared_ptr<const re2::RE2>> attention;
};

/// What a title or screen text says about the agent.
enum class TextStatus { idle, working, needs_you };

/// The matchers of one agent session.
struct StatusMatcherSet {
  std::string agent_id;
  std::optional<MatcherPair> title;   // from titleStatus
  std::optional<MatcherPair> screen;  // from status
  bool progress_status = false;
};

/// Writes "plaxond: <message>\n" to standard error.
void log_status_pattern(std::string_view message);

/// Compiles "working", then "attention", in list order. A pattern that does
/// not compile is skipped and logged as "<id>: ignoring status pattern
/// /<pattern>/: <error>". None when both lists end up empty.
std::optional<MatcherPair> compile_status_matchers(const StatusPatterns& patterns, std::string_view agent_id,
                                                   const LogSink& log = log_status_pattern);

/// needs_you when any attention expression matches somewhere in the text,
/// else working when any working expression does, else idle.
TextStatus match_status_text(const MatcherPair& matchers, std::string_view text);

/// The session's matcher set: its entry found by `find_session_agent`, with
/// both pairs compiled; empty (no patterns, flag false) with no entry.
StatusMatcherSet session_status_agent(const AgentCatalog& catalog, std::optional<std::string_view> agent_id,
                                      std::optional<std::string_view> foreground_exe,
                                      const LogSink& log = log_status_pattern);

}  // namespace plaxon::agent
