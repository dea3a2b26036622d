// Reading `sim` into its `SimCommand`.
#include "client/cli/read_records.hpp"
#include "client/cli/reader.hpp"

namespace plaxon::client::read {

// Picks the record by the sub-verb's word and fills it from the sub-verb's own matches. A missing
// sub-verb returns early, before the reader is built on it.
Read<SimArgs> sim(const Matches& m) {
  auto sub = subcommand_of(m);
  if (!sub) return std::unexpected(sub.error());
  Reader r(**sub);
  const std::string& w = m.subcommand;
  // Every record below starts with the device, so it is read once ahead of the chain. A failure
  // here is not returned at once but surfaces at the check after the chain.
  SimDevice d = r.sim_device();
  SimCommand c;
  // The words compared are command names, which may contain hyphens ("open-url"), while the ids
  // passed to the reader use underscores ("bundle_id"). Only reads wrapped in `required` must be
  // present: `swipe` needs all four coordinates, whereas `tap` passes `x`, `y` and `label` on as
  // they are, present or not.
  if (w == "list")
    c = SimList{d};
  else if (w == "attach")
    c = SimAttach{d};
  else if (w == "detach")
    c = SimDetach{d};
  else if (w == "launch")
    c = SimLaunch{d, r.required(r.path("app"), "app"), r.text("bundle_id")};
  else if (w == "open-url")
    c = SimOpenUrl{d, r.required(r.text("url"), "url")};
  else if (w == "screenshot")
    c = SimScreenshot{d, r.path("out")};
  else if (w == "inspect")
    c = SimInspect{d, r.number("x"), r.number("y"), r.text("marker"), r.text("match")};
  else if (w == "tap")
    c = SimTap{d, r.number("x"), r.number("y"), r.text("label"), r.number("duration")};
  else if (w == "swipe")
    c = SimSwipe{d,
                 r.required(r.number("x"), "x"),
                 r.required(r.number("y"), "y"),
                 r.required(r.number("x2"), "x2"),
                 r.required(r.number("y2"), "y2"),
                 r.number("duration")};
  else if (w == "touch-path")
    c = SimTouchPath{d, r.required(r.text("points"), "points")};
  else if (w == "touch2-path")
    c = SimTouch2Path{d, r.required(r.text("points"), "points")};
  else if (w == "text")
    c = SimText{d, r.list("words")};
  else if (w == "key")
    c = SimKey{d, r.required(r.text("name"), "name"), r.unsigned32("count")};
  else if (w == "button")
    c = SimButton{d, r.required(r.text("name"), "name")};
  else if (w == "rotate")
    c = SimRotate{d, r.text("direction"), r.text("orientation")};
  else if (w == "logs")
    c = SimLogs{d,
                r.text("bundle_id"),
                r.unsigned32("tail"),
                r.unsigned32("minutes"),
                r.text("since"),
                r.text("level"),
                r.text("filter")};
  else if (w == "crash-report")
    c = SimCrashReport{d, r.text("bundle_id")};
  else if (w == "keyboard")
    c = SimKeyboard{d, r.required(r.text("state"), "state")};
  else
    return std::unexpected(unrecognized(w));
  // An unknown word has already returned by now, so this covers failed or missing fields from any
  // branch, and the device.
  if (r.failure()) return std::unexpected(*r.failure());
  return SimArgs{std::move(c)};
}

}  // namespace plaxon::client::read
