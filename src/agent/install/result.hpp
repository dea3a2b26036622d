// What every installer is given and what it returns: the client command
// hooks run, the login shell that resolves configuration paths, the log, and
// InstallResult records (the protocol's).
#pragma once

#include <string>
#include <string_view>

#include "agent/machine/login_shell.hpp"
#include "agent/manifest/entry.hpp"
#include "agent/manifest/log.hpp"
#include "protocol/workspace_records.hpp"

namespace plaxon::agent {

using protocol::InstallResult;

struct InstallContext {
  /// The client command line the hooks run (`agent report` follows it).
  std::string cli;
  LoginShell* shell = &process_login_shell();
  /// "plaxond: agent install " lines.
  LogSink log;
};

inline constexpr std::string_view kHooksKind = "hooks";
inline constexpr std::string_view kSkillKind = "skill";

InstallResult installed_result(const AgentEntry& entry, std::string_view kind, std::string path);
InstallResult failed_result(const AgentEntry& entry, std::string_view kind, std::string path, std::string detail);

}  // namespace plaxon::agent
