/*
 * Builds the installer's result records from an agent entry, where a failure carries an
 * explanatory detail and a success none, and both take over the path string they are given.
 */
#include "agent/install/result.hpp"

namespace plaxon::agent {

InstallResult installed_result(const AgentEntry& entry, std::string_view kind, std::string path) {
  return InstallResult{entry.id,    entry.name, std::string(kind), std::move(path), protocol::InstallStatus::installed,
                       std::nullopt};
}

InstallResult failed_result(const AgentEntry& entry, std::string_view kind, std::string path, std::string detail) {
  return InstallResult{
      entry.id, entry.name, std::string(kind), std::move(path), protocol::InstallStatus::failed, std::move(detail)};
}

}  // namespace plaxon::agent
