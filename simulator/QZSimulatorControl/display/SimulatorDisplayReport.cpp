/*
 * Turns decoded CoreDevice display messages into a SimulatorDisplayReport. A direct reply and a
 * pushed event differ in their wrapping, but both end in checkedAndInterpreted, which applies the
 * report-wide limits and then calls interpreted to classify the records. Within interpreted,
 * malformed records throw; checkedAndInterpreted converts those throws into failed reports. A
 * pushed event can still throw while its own wrapping is decoded or its channel compared.
 */
#include "QZSimulatorControl/display/SimulatorDisplayReport.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

namespace QZSimulatorControl {

std::string errorDescription(const std::exception& error) {
  if (auto* known = dynamic_cast<const QZControlCore::ControlCoreError*>(&error)) return known->description();
  return error.what();
}

namespace {

// Upper limits on what a report may contain: 32 displays, and 1024 bytes for a name or a unique
// id. A value equal to the limit is accepted.
constexpr std::size_t maximumDisplays = 32;
constexpr std::size_t maximumIdentity = 1024;

SimulatorCoreDeviceError malformed(const std::string& reason) { return SimulatorCoreDeviceError::malformed(reason); }

std::string activityText(SimulatorDisplayActivity activity) {
  switch (activity) {
    case SimulatorDisplayActivity::active:
      return "active";
    case SimulatorDisplayActivity::inactive:
      return "inactive";
    case SimulatorDisplayActivity::unknown:
      break;
  }
  return "unknown";
}

std::string displayText(const SimulatorDisplay& d) {
  // The casts cut off fractions, so a width of 390.5 is printed as 390. This text is for reading
  // and is not an exact record of the bounds.
  return d.uniqueID + " " + activityText(d.activity) + " " + std::to_string(static_cast<long long>(d.bounds.width)) +
         "x" + std::to_string(static_cast<long long>(d.bounds.height)) + " " + rawValue(d.rotation);
}

struct Validated {
  SimulatorRect bounds;
  bool integrated = false;
};

// Expects an origin pair followed by a size pair: {{0, 0}, {390, 844}} gives x 0, y 0, width 390,
// height 844. The origin may be negative. A zero size passes here, because whether an empty
// display is acceptable depends on its activity and is decided by the callers.
SimulatorRect rectangle(const std::vector<std::vector<double>>& bounds) {
  if (bounds.size() != 2 || bounds[0].size() != 2 || bounds[1].size() != 2) throw malformed("Invalid bounds");
  // This check comes before the sign test because a NaN compares false with 0 and would slip
  // through it.
  for (const auto& pair : bounds)
    for (double v : pair)
      if (!std::isfinite(v)) throw malformed("Non-finite coordinate");
  if (bounds[1][0] < 0 || bounds[1][1] < 0) throw malformed("Negative size");
  return {bounds[0][0], bounds[0][1], bounds[1][0], bounds[1][1]};
}

Validated validated(const SimulatorDisplayProtocol::Report::Record& record) {
  if (record.name.size() > maximumIdentity) throw malformed("name");
  if (record.pointScale < 1) throw malformed("Invalid display scale");
  // The kind of display is given by the one key under "type", so no key or several keys leave it
  // undecided and are refused.
  if (record.type.size() != 1) throw malformed("Invalid display type");
  return {rectangle(record.bounds), record.type.front() == "integrated"};
}

bool isEmpty(const SimulatorRect& r) { return r.width == 0 || r.height == 0; }

bool lit(const std::optional<std::string>& backlight) { return backlight == "activeOn" || backlight == "activeDimmed"; }

bool validIdentity(const std::optional<std::string>& id) { return id && !id->empty() && id->size() <= maximumIdentity; }

/// Nothing while a transition is under way.
std::optional<SimulatorDisplayActivity> activity(const SimulatorDisplayProtocol::Report::Record& record,
                                                 bool hasLayoutActivity) {
  // When any record in the report carries "active", that flag decides for all of them and a record
  // without it is malformed. Otherwise the backlight state decides alone.
  if (hasLayoutActivity) {
    if (!record.active) throw malformed("Display has no activity");
    if (*record.active) return SimulatorDisplayActivity::active;
    // A display that is inactive in the layout but still lit is taken as a change in progress. For
    // example, active false with "activeOn" gives nothing, while active false with "off" gives
    // inactive.
    if (lit(record.backlightState)) return std::nullopt;
    return SimulatorDisplayActivity::inactive;
  }
  if (!record.backlightState) throw malformed("Display has no activity");
  if (lit(record.backlightState)) return SimulatorDisplayActivity::active;
  if (record.backlightState == "off" || record.backlightState == "inactiveOn")
    return SimulatorDisplayActivity::inactive;
  if (record.backlightState == "unknown") return SimulatorDisplayActivity::unknown;
  // A state outside the known set is refused, not mapped to unknown, which is kept for the
  // report's own "unknown".
  throw malformed("Unknown backlight state");
}

// The unique id is dereferenced without a test, so callers must have passed it through
// validIdentity first.
SimulatorDisplay display(const SimulatorDisplayProtocol::Report::Record& record, SimulatorDisplayActivity activity,
                         const Validated& v) {
  return {*record.uniqueId,
          record.name,
          activity,
          record.primary,
          v.integrated,
          v.bounds,
          static_cast<double>(record.pointScale),
          record.currentOrientation};
}

// Finds the display a transition is heading for: the single active record, if it is integrated,
// identified and not empty. Any doubt yields nothing, so the transition is still reported, just
// without an incoming display.
std::optional<SimulatorDisplay> incomingDisplay(const SimulatorDisplayProtocol::Report& report) {
  const SimulatorDisplayProtocol::Report::Record* found = nullptr;
  for (const auto& record : report.displays) {
    // Comparing the optional with true skips both an absent flag and a false one.
    if (record.active != true) continue;
    // With two active records there is no telling which one is incoming, so neither is chosen.
    if (found) return std::nullopt;
    found = &record;
  }
  if (!found || !validIdentity(found->uniqueId)) return std::nullopt;
  try {
    auto v = validated(*found);
    if (!v.integrated || isEmpty(v.bounds)) return std::nullopt;
    return display(*found, SimulatorDisplayActivity::active, v);
  } catch (const SimulatorCoreDeviceError&) {
    return std::nullopt;
  }
}

SimulatorDisplayReport checkedAndInterpreted(const SimulatorDisplayProtocol::Report& report) {
  // These checks need no record to be examined, so a stale or oversized report fails before any
  // per-display work.
  if (!report.current) return SimulatorDisplayReport::failed(malformed("Report is not current"));
  if (report.displays.size() > maximumDisplays) return SimulatorDisplayReport::failed(malformed("Too many displays"));
  try {
    return SimulatorDisplayProtocol::interpreted(report);
  } catch (const SimulatorCoreDeviceError& error) {
    return SimulatorDisplayReport::failed(error);
  } catch (const std::exception& error) {
    return SimulatorDisplayReport::failed(malformed(errorDescription(error)));
  }
}

}  // namespace

std::string SimulatorDisplayReport::description() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        std::string list;
        if constexpr (std::is_same_v<T, Displays>) {
          for (const auto& d : v.displays) list += (list.empty() ? "" : ", ") + displayText(d);
          return "displays(" + list + ")";
        } else if constexpr (std::is_same_v<T, Legacy>) {
          return "legacy(" + std::to_string(v.integrated.size()) + " integrated)";
        } else if constexpr (std::is_same_v<T, Transitioning>) {
          return "transitioning(" + (v.incoming ? displayText(*v.incoming) : std::string("no incoming display")) + ")";
        } else {
          return "failed(" + v.error.description() + ")";
        }
      },
      value);
}

namespace SimulatorDisplayProtocol {

Report::Record Report::Record::decode(XPCDecoderImpl& decoder) {
  auto keyed = decoder.keyedContainer();
  Record r;
  r.uniqueId = keyed.decodeIfPresent<std::string>("uniqueId");
  r.name = keyed.decode<std::string>("name");
  r.active = keyed.decodeIfPresent<bool>("active");
  r.backlightState = keyed.decodeIfPresent<std::string>("backlightState");
  r.primary = keyed.decode<bool>("primary");
  r.bounds = keyed.decode<std::vector<std::vector<double>>>("bounds");
  r.pointScale = keyed.decode<std::int64_t>("pointScale");
  auto orientation = keyed.decode<std::string>("currentOrientation");
  auto rotation = displayRotation(orientation);
  if (!rotation) {
    // The key is appended to the container's path so that the error points at the orientation
    // field itself.
    auto path = keyed.codingPath();
    path.push_back("currentOrientation");
    throw XPCDecodingError(XPCDecodingError::Kind::dataCorrupted, path,
                           "Cannot initialize SimulatorDisplayRotation from invalid String value " + orientation);
  }
  r.currentOrientation = *rotation;
  // Only the keys are read; the values under them are not decoded.
  r.type = keyed.nestedKeyedContainer("type").allKeys();
  return r;
}

Report Report::decode(XPCDecoderImpl& decoder) {
  auto keyed = decoder.keyedContainer();
  return {keyed.decode<bool>("current"), keyed.decode<std::vector<Record>>("displays")};
}

SimulatorDisplayReport report(const XPCObjectPtr& reply) {
  Report decoded;
  try {
    decoded = SimulatorCoreDevice::decode<CoreDeviceEnvelope<Report>>(reply).output;
  } catch (const SimulatorCoreDeviceError& error) {
    return SimulatorDisplayReport::failed(error);
  } catch (const std::exception& error) {
    return SimulatorDisplayReport::failed(malformed(errorDescription(error)));
  }
  return checkedAndInterpreted(decoded);
}

SimulatorDisplayReport interpreted(const Report& report) {
  // One record with the flag is enough. With records A (active true) and B (no flag), the report
  // counts as having layout activity, and B is then refused by activity().
  bool hasLayoutActivity =
      std::any_of(report.displays.begin(), report.displays.end(), [](const auto& r) { return r.active.has_value(); });
  // A report is legacy when no record says anything usable about activity: no flag, and a
  // backlight state that is absent or "unknown". An empty report is excluded and becomes an empty
  // Displays. A single "off" also rules out legacy, and identities are then required.
  bool legacy = !report.displays.empty() && !hasLayoutActivity &&
                std::all_of(report.displays.begin(), report.displays.end(),
                            [](const auto& r) { return !r.backlightState || r.backlightState == "unknown"; });
  if (legacy) {
    SimulatorDisplayReport::Legacy result;
    for (const auto& record : report.displays) {
      // Validation runs before the integrated test, so a malformed external display fails the
      // whole report even though it would not be listed.
      auto v = validated(record);
      if (!v.integrated) continue;
      if (isEmpty(v.bounds)) throw malformed("Invalid integrated display geometry");
      result.integrated.push_back({v.bounds, static_cast<double>(record.pointScale), record.currentOrientation});
    }
    return {result};
  }
  SimulatorDisplayReport::Displays result;
  std::set<std::string> seen;
  for (const auto& record : report.displays) {
    auto v = validated(record);
    // The order matters: insert dereferences the id, so it may run only after validIdentity has
    // accepted it. The insert also detects an id that was already seen.
    if (!validIdentity(record.uniqueId) || !seen.insert(*record.uniqueId).second)
      throw malformed("Duplicate or empty display identity");
    auto decided = activity(record, hasLayoutActivity);
    // The first record in transition settles the outcome. Displays collected so far are dropped,
    // and later records are not validated in this loop.
    if (!decided) return {SimulatorDisplayReport::Transitioning{incomingDisplay(report)}};
    // Empty bounds are tolerated on an inactive or unknown display, but an active one must have an
    // area.
    if (*decided == SimulatorDisplayActivity::active && isEmpty(v.bounds))
      throw malformed("Active display has empty bounds");
    result.displays.push_back(display(record, *decided, v));
  }
  // A fixed order lets two reports be compared with operator== whatever order the records arrived
  // in.
  std::stable_sort(result.displays.begin(), result.displays.end(),
                   [](const auto& a, const auto& b) { return a.uniqueID < b.uniqueID; });
  return {result};
}

}  // namespace SimulatorDisplayProtocol

namespace SimulatorDisplayUpdatesProtocol {

void StreamInput::encode(XPCEncoderImpl& encoder) const {
  auto keyed = encoder.keyedContainer();
  keyed.encode(CoreDeviceEmptyInput{}, "actualInput");
  auto proxy = keyed.nestedKeyedContainer("streamProxy");
  proxy.encode(sideChannel, "sideChannel");
}

std::string uuidString(const XPCUUID& uuid) {
  const auto& b = uuid.bytes;
  // 32 hex digits, 4 hyphens and the terminating zero make 37 characters.
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

namespace {
struct Pushing {
  std::vector<SimulatorDisplayProtocol::Report> elements;
  static Pushing decode(XPCDecoderImpl& decoder) {
    return {decoder.keyedContainer().decode<std::vector<SimulatorDisplayProtocol::Report>>("elements")};
  }
};
struct Status {
  Pushing pushing;
  static Status decode(XPCDecoderImpl& decoder) { return {decoder.keyedContainer().decode<Pushing>("pushing")}; }
};
struct StreamEvent {
  std::string channel;
  Status status;
  static StreamEvent decode(XPCDecoderImpl& decoder) {
    auto keyed = decoder.keyedContainer();
    return {keyed.decode<std::string>("XPCSideChannel.uniqueIdentifier"),
            keyed.decode<Status>("CoreDevice.XPCMessageKey.sideChannelStatus")};
  }
};
}  // namespace

std::optional<SimulatorDisplayReport> report(const XPCObjectPtr& event, const XPCUUID& channel) {
  auto decoded = SimulatorCoreDevice::decode<StreamEvent>(event);
  // The comparison is case-sensitive, so it relies on the event using the upper-case form that
  // uuidString produces.
  if (decoded.channel != uuidString(channel)) throw malformed("Unexpected side channel");
  const auto& elements = decoded.status.pushing.elements;
  if (elements.empty()) return std::nullopt;
  // When an event carries several reports, the last one is used: of three elements, the first two
  // are not interpreted.
  return checkedAndInterpreted(elements.back());
}

}  // namespace SimulatorDisplayUpdatesProtocol

}  // namespace QZSimulatorControl
