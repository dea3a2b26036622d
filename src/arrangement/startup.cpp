/*
 * Builds the view a daemon starts with and matches it to the sessions that are running. A view
 * comes from the saved file or from a previous daemon, travels as a LoadedView together with its
 * save path, and ends up in a ViewStore. Clearing the save path on the way turns saving off for
 * the whole life of that store. The two functions at the end then work on the finished store, one
 * adding missing panes and the other removing dead ones, and each commits only if it changed
 * something.
 */
#include "arrangement/startup.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/core.h>

#include "arrangement/placement.hpp"
#include "arrangement/tree.hpp"
#include "base/read_file.hpp"

namespace plaxon::arrangement {

namespace fs = std::filesystem;

std::uint64_t unix_millis_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

LoadedView load_view(std::optional<fs::path> save_path, std::uint64_t now_ms, const LogSink& log) {
  LoadedView out{protocol::View{}, std::move(save_path)};
  if (out.save_path) {
    std::string reason;
    const auto text = read_file(*out.save_path);
    if (!text) {
      reason = fmt::format("could not be read ({})", text.error().to_string());
    } else if (*text) {
      if (auto view = protocol::deserialize_view(**text))
        out.view = std::move(*view);
      else
        reason = fmt::format("did not parse ({})", view.error().to_string());
    }
    if (!reason.empty()) {
      fs::path aside = *out.save_path;
      // Only the last extension is replaced, so at 1700000000000 "view.json" becomes
      // "view.json.unreadable-1700000000000".
      aside.replace_extension(fmt::format("json.unreadable-{}", now_ms));
      std::error_code ec;
      fs::rename(*out.save_path, aside, ec);
      if (!ec) {
        log(fmt::format("plaxond: the view at {} {}; moved to {} and starting empty", out.save_path->string(), reason,
                        aside.string()));
      } else {
        log(
            fmt::format("plaxond: the view at {} {} and could not be moved aside ({}); this daemon will not "
                        "save the view",
                        out.save_path->string(), reason, ec.message()));
        // Without a save path the store never writes, so the file that could not be moved is not
        // overwritten.
        out.save_path.reset();
      }
    }
  }
  // A saved revision of 40 is raised to the current time in milliseconds; a higher one is kept.
  // Otherwise a view that starts empty would count from the bottom again.
  out.view.revision = std::max(out.view.revision, now_ms);
  return out;
}

// The revision is not raised here. After a failed write the save path is kept, so later commits
// try to save again.
LoadedView adopt_carried_view(protocol::View view, std::optional<fs::path> save_path, const LogSink& log) {
  if (save_path) {
    if (Status written = write_view(*save_path, view); !written)
      log(fmt::format("plaxond: the view was not saved to {}: {}", save_path->string(), written.error().to_string()));
  }
  return LoadedView{std::move(view), std::move(save_path)};
}

std::shared_ptr<ViewStore> make_view_store(LoadedView loaded, std::shared_ptr<subscriptions::ResourceRegistry> registry,
                                           LogSink log) {
  // Must come before the next statement, which moves the view and the registry into the store.
  if (registry) registry->install_view_resource(loaded.view);
  return std::make_shared<ViewStore>(std::move(loaded.view), std::move(loaded.save_path), std::move(registry),
                                     std::move(log));
}

std::size_t place_unplaced_sessions(ViewStore& store, std::span<const LiveSessionDir> live) {
  auto tx = store.begin();
  std::vector<std::string> shown = view_session_ids(tx.view());
  std::size_t placed = 0;
  for (const LiveSessionDir& session : live) {
    if (std::find(shown.begin(), shown.end(), session.id) != shown.end()) continue;
    // Only sessions that really got a place are counted, and the count decides whether to commit.
    if (resolve_place(tx.view(), session.id, session.cwd, protocol::Place{})) ++placed;
  }
  if (placed > 0) tx.commit();
  return placed;
}

std::size_t forget_ended_sessions(ViewStore& store, std::span<const std::string> live) {
  auto tx = store.begin();
  std::size_t removed = 0;
  for (const std::string& id : view_session_ids(tx.view()))
    if (std::find(live.begin(), live.end(), id) == live.end() && remove_session_from_view(tx.view(), id)) ++removed;
  if (removed > 0) tx.commit();
  return removed;
}

}  // namespace plaxon::arrangement
