// The view at daemon start-up: "view.json" loaded (an unreadable file is
// renamed aside, never overwritten), a carried view taken over, the
// revision floor, and a pane for every live session the view does not show.
//
// Serve start-up, in order: load_view (fresh start, or a blob without a
// view) or adopt_carried_view; make_view_store with the daemon's resource
// registry; after carried sessions were adopted, place_unplaced_sessions
// with every registered session and its working directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "arrangement/store.hpp"
#include "protocol/view_records.hpp"
#include "subscriptions/registry.hpp"

namespace plaxon::arrangement {

struct LoadedView {
  protocol::View view;
  /// Where commits save the view; none when nothing may be saved.
  std::optional<std::filesystem::path> save_path;
};

/// Fresh start: reads "view.json" at `save_path` (none: an empty view). A
/// missing file gives an empty view; an unreadable one is renamed to
/// "view.json.unreadable-{now_ms}" and the view starts empty, or, when the
/// rename fails, the save path is dropped. The revision is raised to at
/// least `now_ms`.
LoadedView load_view(std::optional<std::filesystem::path> save_path, std::uint64_t now_ms,
                     const LogSink& log = subscriptions::log_to_stderr);

/// Handoff start with a carried view: taken unchanged and written at once
/// (a failed write is logged; the view stays in memory).
LoadedView adopt_carried_view(protocol::View view, std::optional<std::filesystem::path> save_path,
                              const LogSink& log = subscriptions::log_to_stderr);

/// Enters "view:host" in the registry and builds the store (not frozen).
std::shared_ptr<ViewStore> make_view_store(LoadedView loaded, std::shared_ptr<subscriptions::ResourceRegistry> registry,
                                           LogSink log = subscriptions::log_to_stderr);

/// The current time as Unix milliseconds.
std::uint64_t unix_millis_now();

/// A live session and its working directory.
struct LiveSessionDir {
  std::string id;
  std::string cwd;
};
/// Gives every live session no pane shows a new group by its directory;
/// commits once when any was placed. Returns how many were placed.
std::size_t place_unplaced_sessions(ViewStore& store, std::span<const LiveSessionDir> live);

/// Takes out of the view every pane whose session is not among `live` (the
/// sessions that survived into this daemon), and the groups left empty; one
/// commit when anything changed. Returns how many sessions were taken out.
std::size_t forget_ended_sessions(ViewStore& store, std::span<const std::string> live);

}  // namespace plaxon::arrangement
