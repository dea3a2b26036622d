// `plaxon sim`: simulator requests to the desktop app, one per sub-verb,
// with their values as string members of "arguments".
#include <algorithm>
#include <utility>
#include <vector>

#include "client/app_fields.hpp"
#include "client/app_socket.hpp"
#include "client/reporting.hpp"
#include "client/text.hpp"
#include "client/verbs.hpp"

namespace plaxon::client {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// What build hands to run_sim: the sub-verb's name, its values in the order they were added, and
// free text. The text is filled by the text sub-verb alone and stays empty for the others.
struct SimRequest {
  std::string target;
  Pairs pairs;
  std::string text;
};

// Appends to a list it does not own, so it must not outlive that list. Its overloads turn numbers
// and paths into strings, because every value travels as a string.
class PairsBuilder {
 public:
  explicit PairsBuilder(Pairs& pairs) : pairs_(pairs) {}
  void add(std::string key, std::string value) { pairs_.emplace_back(std::move(key), std::move(value)); }
  void add(std::string key, double value) { add(std::move(key), plain_decimal(value)); }
  void add(std::string key, const std::filesystem::path& value) { add(std::move(key), value.string()); }
  template <class T>
  void maybe(std::string key, const std::optional<T>& value) {
    if (!value) return;
    // Whole numbers are formatted here; passed to add directly, a uint32_t would convert to double
    // and go through plain_decimal.
    if constexpr (std::is_same_v<T, std::uint32_t>)
      add(std::move(key), std::to_string(*value));
    else
      add(std::move(key), *value);
  }

 private:
  Pairs& pairs_;
};

// The request of a sub-verb; none when its values cannot make one (the
// reason printed).
std::optional<SimRequest> build(const SimCommand& command) {
  SimRequest r;
  PairsBuilder p(r.pairs);
  // A return inside the visitor leaves only the visitor, so this flag carries the refusal out to
  // build.
  bool refused = false;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, SimList>)
          r.target = "list";
        else if constexpr (std::is_same_v<T, SimAttach>)
          r.target = "attach";
        else if constexpr (std::is_same_v<T, SimDetach>)
          r.target = "detach";
        else if constexpr (std::is_same_v<T, SimLaunch>) {
          r.target = "launch";
          p.add("app", v.app);
          p.maybe("bundle-id", v.bundle_id);
        } else if constexpr (std::is_same_v<T, SimOpenUrl>) {
          r.target = "open-url";
          p.add("url", v.url);
        } else if constexpr (std::is_same_v<T, SimScreenshot>) {
          r.target = "screenshot";
          p.maybe("out", v.out);
        } else if constexpr (std::is_same_v<T, SimInspect>) {
          r.target = "inspect";
          // A point is sent only as a pair: x without y, or y without x, adds neither.
          if (v.x && v.y) {
            p.add("x", *v.x);
            p.add("y", *v.y);
          }
          p.maybe("marker", v.marker);
          p.maybe("match", v.match);
        } else if constexpr (std::is_same_v<T, SimTap>) {
          r.target = "tap";
          // A label outranks coordinates: when both are given, x and y are not sent.
          if (v.label) {
            p.add("label", *v.label);
          } else {
            if (!v.x || !v.y) {
              // fail_with prints the reason and returns the exit status, whose nonzero value marks
              // the refusal. An X of 200 with no Y ends here, for example.
              refused = fail_with("plaxon: tap needs X Y or --label (e.g. `plaxon sim tap 200 400`)") != 0;
              return;
            }
            p.add("x", *v.x);
            p.add("y", *v.y);
          }
          p.maybe("duration", v.duration);
        } else if constexpr (std::is_same_v<T, SimSwipe>) {
          r.target = "swipe";
          p.add("x", v.x);
          p.add("y", v.y);
          p.add("x2", v.x2);
          p.add("y2", v.y2);
          p.maybe("duration", v.duration);
        } else if constexpr (std::is_same_v<T, SimTouchPath>) {
          r.target = "touch-path";
          p.add("points", v.points);
        } else if constexpr (std::is_same_v<T, SimTouch2Path>) {
          r.target = "touch2-path";
          p.add("points", v.points);
        } else if constexpr (std::is_same_v<T, SimText>) {
          r.target = "text";
          // Typed words travel in the request's text field and not among the arguments.
          r.text = join_words(v.words);
        } else if constexpr (std::is_same_v<T, SimKey>) {
          r.target = "key";
          p.add("name", v.name);
          p.maybe("count", v.count);
        } else if constexpr (std::is_same_v<T, SimButton>) {
          r.target = "button";
          p.add("name", v.name);
        } else if constexpr (std::is_same_v<T, SimRotate>) {
          r.target = "rotate";
          // An orientation outranks a direction. With neither given, the app is asked to turn
          // right.
          if (v.orientation)
            p.add("orientation", *v.orientation);
          else
            p.add("direction", v.direction.value_or("right"));
        } else if constexpr (std::is_same_v<T, SimLogs>) {
          r.target = "logs";
          // Each filter is independent and optional; with none given the request has no arguments
          // of its own.
          p.maybe("bundle-id", v.bundle_id);
          p.maybe("tail", v.tail);
          p.maybe("minutes", v.minutes);
          p.maybe("since", v.since);
          p.maybe("level", v.level);
          p.maybe("filter", v.filter);
        } else if constexpr (std::is_same_v<T, SimCrashReport>) {
          r.target = "crash-report";
          p.maybe("bundle-id", v.bundle_id);
        } else {
          // Makes a newly added sub-verb fail to compile until it has its own branch, instead of
          // being sent as a keyboard request.
          static_assert(std::is_same_v<T, SimKeyboard>);
          r.target = "keyboard";
          p.add("state", v.state);
        }
      },
      command);
  if (refused) return std::nullopt;
  // The explicit return type keeps this a reference into command; a deduced one would copy the
  // device. It also requires every sub-verb to have a device member.
  const SimDevice& device = std::visit([](const auto& v) -> const SimDevice& { return v.device; }, command);
  p.maybe("device", device.device);
  return r;
}

// Builds one JSON member without outer braces, to be placed in the request's object. The pairs
// name=home and count=2 give "arguments":{"name":"home","count":"2"}, and an empty list gives
// "arguments":{}.
std::string arguments_member(const Pairs& pairs) {
  std::string out = "\"arguments\":{";
  for (std::size_t i = 0; i < pairs.size(); ++i)
    out += (i ? "," : "") + app_json_string(pairs[i].first) + ":" + app_json_string(pairs[i].second);
  return out + "}";
}

}  // namespace

int run_sim(const Context& context, const SimArgs& args) {
  auto built = build(args.command);
  // build has already printed the reason, so only the exit status is left to give.
  if (!built) return 1;
  SimRequest& sim = *built;
  const auto& bundle = context.channel.channel.app_bundle_id;
  const bool list = std::holds_alternative<SimList>(args.command);
  // Sub-verbs other than list get at least 180 seconds unless the user set a timeout: a general
  // value of 30 would become 180, while 300 would stay 300. List, and a timeout set by the user,
  // keep the value as it is.
  const std::uint64_t timeout =
      list || cli_timeout_set() ? cli_timeout_secs() : std::max<std::uint64_t>(cli_timeout_secs(), 180);
  const bool json = std::visit([](const auto& v) { return v.device.output.json; }, args.command);
  // Checked after build, so unusable arguments are reported even when the app is not running.
  if (!require_app_socket(bundle)) return 1;
  AppRequest request;
  request.op = "sim";
  request.format = json ? "json" : "text";
  request.target = std::move(sim.target);
  request.text = std::move(sim.text);
  // The pairs are still intact here: the two moves above took only the target and the text out of
  // sim.
  request.extra = arguments_member(sim.pairs);
  return exit_status_of(app_call(bundle, timeout, std::move(request)));
}

}  // namespace plaxon::client
