// Display reports, pushed updates and touchscreen lists read from XPC
// replies: the accepted forms and every refusal, by table.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "QZSimulatorControl/display/SimulatorDisplayReport.hpp"
#include "QZSimulatorControl/display/SimulatorTouchscreen.hpp"

namespace QZSimulatorControl {
namespace {

using simplat::XPCObject;

// Each test describes a reply as plain structs, turns it into nested XPC dictionaries and arrays
// with builder functions, and hands it to a static reader. A default Record is one valid, active,
// lit display, so a table row spells out just the fields it breaks. record() feeds output(), whose
// result is wrapped by reply() for the polled form or listed as an element of a pushed event.
// ids() and failure() then flatten the report that comes back so cases can be compared as strings.
// Service and services() play the same part for touchscreen lists.
struct Record {
  // An absent optional leaves its key out of the dictionary, while an empty string still sends the
  // key, so "missing" and "empty" are separate cases. The order of the first three fields matters
  // to initialisers such as {"B", false, "off"}.
  std::optional<std::string> uniqueId = "A";
  std::optional<bool> active = true;
  std::optional<std::string> backlight = "activeOn";
  double x = 0, width = 1179, height = 2556;
  std::int64_t scale = 3;
  std::vector<std::string> type{"integrated"};
  // Leaves the height out, so the size array holds one number instead of two.
  bool shortBounds = false;
};

XPCObjectPtr record(const Record& r) {
  auto d = XPCObject::dictionary();
  if (r.uniqueId) d->set("uniqueId", XPCObject::string(*r.uniqueId));
  d->set("name", XPCObject::string("Display"));
  if (r.active) d->set("active", XPCObject::boolean(*r.active));
  if (r.backlight) d->set("backlightState", XPCObject::string(*r.backlight));
  d->set("primary", XPCObject::boolean(true));
  // Bounds travel as a pair of pairs, [[x, 0], [width, height]].
  auto origin = XPCObject::array();
  origin->append(XPCObject::double_(r.x));
  origin->append(XPCObject::double_(0));
  auto size = XPCObject::array();
  size->append(XPCObject::double_(r.width));
  if (!r.shortBounds) size->append(XPCObject::double_(r.height));
  auto bounds = XPCObject::array();
  bounds->append(origin);
  bounds->append(size);
  d->set("bounds", bounds);
  d->set("pointScale", XPCObject::int64(r.scale));
  d->set("currentOrientation", XPCObject::string("rot0"));
  auto type = XPCObject::dictionary();
  // The kind of display is the key of a nested dictionary, not a string value. Two keys at once
  // therefore make a type that cannot be read as one kind, which the "type" case uses.
  for (const auto& key : r.type) type->set(key, XPCObject::dictionary());
  d->set("type", type);
  return d;
}

// The payload without its envelope: pushed events carry it in this form, polled replies go through
// reply().
XPCObjectPtr output(const std::vector<Record>& records, bool current = true) {
  auto displays = XPCObject::array();
  for (const auto& r : records) displays->append(record(r));
  auto out = XPCObject::dictionary();
  out->set("current", XPCObject::boolean(current));
  out->set("displays", displays);
  return out;
}

XPCObjectPtr reply(const std::vector<Record>& records, bool current = true) {
  auto envelope = XPCObject::dictionary();
  envelope->set("CoreDevice.output", output(records, current));
  return envelope;
}

// Falls back to the report's own description when there is no failure, so a case that is accepted
// by mistake prints what was read instead of dereferencing nothing.
std::string failure(const SimulatorDisplayReport& report) {
  return report.failure() ? report.failure()->description() : report.description();
}

// A report in another form gives an empty list, so comparing with a non-empty list also checks
// that the report has the Displays form.
std::vector<std::string> ids(const SimulatorDisplayReport& report) {
  std::vector<std::string> result;
  if (auto* d = std::get_if<SimulatorDisplayReport::Displays>(&report.value))
    for (const auto& display : d->displays) result.push_back(display.uniqueID);
  return result;
}

TEST(DisplayReport, RefusalsNameTheirReason) {
  Record a;
  Record inactive{"B", false, "off"};
  struct Case {
    std::string name;
    std::vector<Record> records;
    bool current;
    std::string reason;
  };
  // One more display than the reader accepts. The ids D0 to D32 are distinct, so the records do
  // not also break the duplicate rule.
  std::vector<Record> many(33, a);
  for (std::size_t i = 0; i < many.size(); ++i) many[i].uniqueId = "D" + std::to_string(i);
  // The "activity" row mixes a display that states its activity with one that does not, which is
  // refused; a reply where no display states it is read as the legacy form in the next test. The
  // "backlight" row also lacks activity, and is refused because "glowing" is not a known state,
  // whereas "unknown" is accepted there.
  for (const auto& c : std::vector<Case>{
           {"stale", {a}, false, "Report is not current"},
           {"too many", many, true, "Too many displays"},
           {"duplicate", {a, a}, true, "Duplicate or empty display identity"},
           {"empty id", {{""}}, true, "Duplicate or empty display identity"},
           {"scale", {{.scale = 0}}, true, "Invalid display scale"},
           {"short bounds", {{.shortBounds = true}}, true, "Invalid bounds"},
           {"negative", {{.width = -1}}, true, "Negative size"},
           {"nan", {{.x = std::nan("")}}, true, "Non-finite coordinate"},
           {"type", {{.type = {"integrated", "external"}}}, true, "Invalid display type"},
           {"activity", {a, {"B", std::nullopt, "off"}}, true, "Display has no activity"},
           {"backlight", {{.active = std::nullopt, .backlight = "glowing"}}, true, "Unknown backlight state"},
           {"empty active", {{.width = 0}}, true, "Active display has empty bounds"},
       }) {
    SCOPED_TRACE(c.name);
    // A refused reply does not throw here; the reader returns a report that carries the failure.
    EXPECT_EQ(failure(SimulatorDisplayProtocol::report(reply(c.records, c.current))),
              "Invalid simulator CoreDevice response: " + c.reason);
  }
  // With one record removed the remaining 32 are accepted, which fixes the limit between 32 and
  // 33.
  many.pop_back();
  EXPECT_EQ(ids(SimulatorDisplayProtocol::report(reply(many))).size(), 32u);
  // Zero width is refused for an active display in the table above, but an inactive one may have
  // it.
  inactive.width = 0;
  EXPECT_EQ(ids(SimulatorDisplayProtocol::report(reply({a, inactive}))), (std::vector<std::string>{"A", "B"}));
}

TEST(DisplayReport, FormsOfAReport) {
  Record a;
  Record b{"B", false, "off"};
  // Sent as B, A and read as A, B: the report does not keep the order of the reply.
  EXPECT_EQ(ids(SimulatorDisplayProtocol::report(reply({b, a}))), (std::vector<std::string>{"A", "B"}));

  // Without layout activity and with unknown backlights: the legacy form, integrated displays only.
  Record legacyMain{std::nullopt, std::nullopt, "unknown"};
  Record legacyExternal{
      .uniqueId = std::nullopt, .active = std::nullopt, .backlight = std::nullopt, .type = {"external"}};
  auto legacy = SimulatorDisplayProtocol::report(reply({legacyMain, legacyExternal}));
  ASSERT_TRUE(std::holds_alternative<SimulatorDisplayReport::Legacy>(legacy.value)) << legacy.description();
  // Two displays went in, but the external one is left out of the legacy list.
  EXPECT_EQ(std::get<SimulatorDisplayReport::Legacy>(legacy.value).integrated.size(), 1u);

  // The layout left a display that is still lit: a transition towards the one active display.
  Record leaving{"B", false, "activeDimmed"};
  auto transition = SimulatorDisplayProtocol::report(reply({a, leaving}));
  auto* t = std::get_if<SimulatorDisplayReport::Transitioning>(&transition.value);
  ASSERT_TRUE(t) << transition.description();
  ASSERT_TRUE(t->incoming);
  EXPECT_EQ(t->incoming->uniqueID, "A");
  // With A and C both active there is no single display to move towards, so the transition is
  // still reported but names no incoming display.
  Record alsoActive{"C"};
  auto unknownIncoming = SimulatorDisplayProtocol::report(reply({a, alsoActive, leaving}));
  EXPECT_EQ(std::get<SimulatorDisplayReport::Transitioning>(unknownIncoming.value).incoming, std::nullopt);
}

TEST(DisplayReport, PushedEvents) {
  XPCUUID channel{{1, 2, 3}};
  // Nests the elements under "pushing" inside the status dictionary, with the side channel's
  // identifier beside the status, at the top level.
  auto event = [&](const std::string& side, std::vector<XPCObjectPtr> elements) {
    auto list = XPCObject::array();
    for (auto& e : elements) list->append(e);
    auto pushing = XPCObject::dictionary();
    pushing->set("elements", list);
    auto status = XPCObject::dictionary();
    status->set("pushing", pushing);
    auto e = XPCObject::dictionary();
    e->set("XPCSideChannel.uniqueIdentifier", XPCObject::string(side));
    e->set("CoreDevice.XPCMessageKey.sideChannelStatus", status);
    return e;
  };
  auto name = SimulatorDisplayUpdatesProtocol::uuidString(channel);
  // The bytes 1, 2, 3 become 010203 and the remaining bytes print as zeros.
  EXPECT_EQ(name, "01020300-0000-0000-0000-000000000000");
  // A push without elements is no error; it just yields no report.
  EXPECT_EQ(SimulatorDisplayUpdatesProtocol::report(event(name, {}), channel), std::nullopt);
  // When one push holds several outputs, the last one wins: A comes first and is dropped, Z is
  // kept.
  auto last =
      SimulatorDisplayUpdatesProtocol::report(event(name, {output({Record{}}), output({Record{"Z"}})}), channel);
  ASSERT_TRUE(last);
  EXPECT_EQ(ids(*last), (std::vector<std::string>{"Z"}));
  // Stale content comes back as a report with a failure inside, while an event from another side
  // channel, below, throws.
  auto stale = SimulatorDisplayUpdatesProtocol::report(event(name, {output({Record{}}, false)}), channel);
  EXPECT_EQ(failure(*stale), "Invalid simulator CoreDevice response: Report is not current");
  try {
    SimulatorDisplayUpdatesProtocol::report(event("other", {}), channel);
    FAIL();
  } catch (const SimulatorCoreDeviceError& error) {
    EXPECT_EQ(error.description(), "Invalid simulator CoreDevice response: Unexpected side channel");
  }
}

struct Service {
  // Held as an XPC object, not a number, so a case can send 13 as a signed integer, which the
  // reader does not take for a touchscreen.
  XPCObjectPtr page = XPCObject::uint64(13);
  // The target is the service id less 256: 0x101 gives 1 and 511 gives 255. The accepted targets
  // run from 1 to 255, so ids 256 and 512 are refused.
  std::optional<std::uint64_t> id = 0x101;
  std::optional<std::string> display = "A";
};

XPCObjectPtr services(const std::vector<Service>& list) {
  auto array = XPCObject::array();
  for (const auto& s : list) {
    auto d = XPCObject::dictionary();
    d->set("PrimaryUsagePage", s.page);
    d->set("PrimaryUsage", XPCObject::uint64(4));
    if (s.id) d->set("_ServiceID", XPCObject::uint64(*s.id));
    if (s.display) d->set("displayUUID", XPCObject::string(*s.display));
    array->append(d);
  }
  auto reply = XPCObject::dictionary();
  reply->set("connectedServices", array);
  return reply;
}

TEST(Touchscreens, MappingsAndRefusals) {
  using Result = std::variant<std::vector<SimulatorTouchscreen>, std::string>;
  // Folds a thrown error into the string alternative, so lists and refusals are checked by the
  // same comparison.
  auto read = [](const std::vector<Service>& list) -> Result {
    try {
      return SimulatorTouchscreenProtocol::touchscreens(services(list));
    } catch (const SimulatorCoreDeviceError& error) {
      return error.description();
    }
  };
  const std::string malformed = "Invalid simulator CoreDevice response: ";
  struct Case {
    std::string name;
    std::vector<Service> services;
    Result expected;
  };
  // In the "past 255" row the display is missing too, yet the target is what gets reported, so
  // that check comes first. A missing display is malformed when another service has one
  // ("partial"), but means an unsupported capability when none has ("none identified").
  for (const auto& c : std::vector<Case>{
           {"empty", {}, std::vector<SimulatorTouchscreen>{}},
           {"signed page is no touchscreen", {{XPCObject::int64(13), 0x999}}, std::vector<SimulatorTouchscreen>{}},
           {"sorted",
            {{.id = 0x102, .display = "B"}, {.id = 0x101, .display = "A"}},
            std::vector<SimulatorTouchscreen>{{"A", 1}, {"B", 2}}},
           {"highest target", {{.id = 511}}, std::vector<SimulatorTouchscreen>{{"A", 255}}},
           {"target 0", {{.id = 256}}, malformed + "HID service has no explicit touchscreen target"},
           {"past 255",
            {{.id = 512, .display = std::nullopt}},
            malformed + "HID service has no explicit touchscreen target"},
           {"empty display", {{.display = ""}}, malformed + "Invalid touchscreen display identity"},
           {"same target", {{}, {.display = "B"}}, malformed + "Ambiguous touchscreen target"},
           {"same display", {{}, {.id = 0x102}}, malformed + "Ambiguous touchscreen display identity"},
           {"partial",
            {{}, {.id = 0x102, .display = std::nullopt}},
            malformed + "Partial touchscreen display identities"},
           {"none identified",
            {{.display = std::nullopt}},
            "Simulator CoreDevice capability not supported: Touchscreen display identities"},
           {"too many", std::vector<Service>(257, Service{XPCObject::uint64(1)}), malformed + "Too many HID services"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.services), c.expected);
  }
  // The limit of 256 counts services that are not touchscreens as well. These share one id and one
  // display, which would be ambiguous if page 1 were read as a touchscreen.
  EXPECT_EQ(read(std::vector<Service>(256, Service{XPCObject::uint64(1)})),
            Result{std::vector<SimulatorTouchscreen>{}});
}

}  // namespace
}  // namespace QZSimulatorControl
