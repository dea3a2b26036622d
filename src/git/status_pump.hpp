// The "git:" resource's refresh: one status pass on the blocking pool, then
// only what changed since the last pass is published as "git_changed".
#pragma once

#include "files/fs_watch.hpp"

namespace plaxon::git {

/// Makes the refresh of a new "git:" entry; handed to the file-system
/// watches, whose pump runs it at start and after each burst of changes.
files::GitRefresh status_refresh(const subscriptions::Entry& entry, const std::string& key,
                                 const std::filesystem::path& root);

}  // namespace plaxon::git
