/*
 * Builds the query for connected HID services and reduces its reply to display and digitizer
 * target pairs. The reply is split into raw services first, so their number can be checked before
 * any is decoded. Services that are not touchscreens are passed over, while one bad touchscreen
 * entry rejects the whole reply, so a caller does not receive a partial mapping.
 */
#include "QZSimulatorControl/display/SimulatorTouchscreen.hpp"

#include <algorithm>
#include <optional>
#include <set>

namespace QZSimulatorControl::SimulatorTouchscreenProtocol {

namespace {

constexpr std::size_t maximumServices = 256;

struct Service {
  struct Touchscreen {
    std::uint64_t serviceID = 0;
    std::optional<std::string> displayUUID;
  };
  std::optional<Touchscreen> touchscreen;

  static Service decode(XPCDecoderImpl& decoder) {
    auto keyed = decoder.keyedContainer();
    // Only unsigned integers match: a signed 13 is not the digitizer page.
    auto page = keyed.decodeIfPresent<XPCValue>("PrimaryUsagePage");
    auto usage = keyed.decodeIfPresent<XPCValue>("PrimaryUsage");
    auto isUnsigned = [](const std::optional<XPCValue>& v, std::uint64_t wanted) {
      auto* number = v ? std::get_if<std::uint64_t>(&v->value) : nullptr;
      return number && *number == wanted;
    };
    // The service id is decoded after the match, so services of other kinds may lack it without
    // causing an error.
    if (isUnsigned(page, 13) && isUnsigned(usage, 4)) {
      return {
          Touchscreen{keyed.decode<std::uint64_t>("_ServiceID"), keyed.decodeIfPresent<std::string>("displayUUID")}};
    }
    return {};
  }
};

struct Reply {
  std::vector<XPCObjectPtr> services;
  static Reply decode(XPCDecoderImpl& decoder) {
    auto keyed = decoder.keyedContainer();
    keyed.decodeNil("connectedServices");  // a missing key is refused here
    // The raw elements are taken from the underlying object because the keyed container would
    // decode the services along with the array.
    auto object = decoder.object()->get("connectedServices");
    if (object->type() != simplat::XPCType::array) {
      auto path = keyed.codingPath();
      path.push_back("connectedServices");
      throw XPCDecodingError(XPCDecodingError::Kind::typeMismatch, path,
                             "Expected to decode Array but found another value");
    }
    // Services are decoded one by one, after the count is checked.
    return {object->elements()};
  }
};

}  // namespace

void Request::encode(XPCEncoderImpl& encoder) const {
  auto keyed = encoder.keyedContainer();
  keyed.encode(isBarrier, "isBarrier");
  auto payload = keyed.nestedKeyedContainer("payload");
  // Opening the nested container without writing to it leaves "connectedServices" with no entries
  // of its own.
  payload.nestedKeyedContainer("connectedServices");
}

std::vector<SimulatorTouchscreen> touchscreens(const XPCObjectPtr& reply) {
  auto decoded = SimulatorCoreDevice::decode<Reply>(reply);
  if (decoded.services.size() > maximumServices) throw SimulatorCoreDeviceError::malformed("Too many HID services");
  std::set<std::uint32_t> targets;
  std::set<std::string> displays;
  std::vector<SimulatorTouchscreen> result;
  bool missingDisplay = false;
  for (std::size_t i = 0; i < decoded.services.size(); ++i) {
    Service service;
    try {
      // The index goes into the coding path, so an error tells which service failed to decode.
      service = xpcDecodeValue<Service>(decoded.services[i], {"connectedServices", xpcIndexKey(i)});
    } catch (const XPCDecodingError& error) {
      throw SimulatorCoreDeviceError::decoding(error);
    }
    if (!service.touchscreen) continue;
    auto id = service.touchscreen->serviceID;
    // The accepted range has the 0x100 bit set and a low byte that is not zero. 0x100 itself is
    // refused because it would give target 0.
    if (id < 0x101 || id > 0x1FF)
      throw SimulatorCoreDeviceError::malformed("HID service has no explicit touchscreen target");
    // The low byte is the target: 0x102 gives 2 and 0x1FF gives 255.
    auto target = static_cast<std::uint32_t>(id & 0xFF);
    if (!service.touchscreen->displayUUID) {
      // The decision is put off until the loop ends, since it depends on whether other
      // touchscreens do name a display.
      missingDisplay = true;
      continue;
    }
    const auto& display = *service.touchscreen->displayUUID;
    if (display.empty() || display.size() > 1024)
      throw SimulatorCoreDeviceError::malformed("Invalid touchscreen display identity");
    // Targets and displays must pair one to one, so a repeat on either side is refused.
    if (!targets.insert(target).second) throw SimulatorCoreDeviceError::malformed("Ambiguous touchscreen target");
    if (!displays.insert(display).second)
      throw SimulatorCoreDeviceError::malformed("Ambiguous touchscreen display identity");
    result.push_back({display, target});
  }
  // Some touchscreens with a display and some without is a malformed reply; none with one means
  // the feature is unsupported. A reply with no touchscreens at all skips this block and returns
  // an empty list.
  if (missingDisplay) {
    if (!result.empty()) throw SimulatorCoreDeviceError::malformed("Partial touchscreen display identities");
    throw SimulatorCoreDeviceError::unsupported("Touchscreen display identities");
  }
  std::stable_sort(result.begin(), result.end(),
                   [](const auto& a, const auto& b) { return a.displayUniqueID < b.displayUniqueID; });
  return result;
}

}  // namespace QZSimulatorControl::SimulatorTouchscreenProtocol
