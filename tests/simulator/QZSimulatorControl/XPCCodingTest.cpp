// The XPC value encoder and decoder, through the simulated wire form, and
// the CoreDevice request and reply format.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QZControlCore/TestSupport.hpp"
#include "QZSimulatorControl/coredevice/SimulatorCoreDevice.hpp"
#include "QZSimulatorControl/xpc/XPCDecoder.hpp"
#include "QZSimulatorControl/xpc/XPCEncoder.hpp"

namespace QZSimulatorControl {
namespace {

using QZControlCore::errorOf;
using simplat::XPCType;

// A nested value with an optional field, to show that a missing count leaves its key out and comes
// back as nullopt.
struct Inner {
  std::string name;
  std::optional<std::int32_t> count;
  void encode(XPCEncoderImpl& encoder) const {
    auto keyed = encoder.keyedContainer();
    keyed.encode(name, "name");
    keyed.encode(count, "count");
  }
  static Inner decode(XPCDecoderImpl& decoder) {
    auto keyed = decoder.keyedContainer();
    return {keyed.decode<std::string>("name"), keyed.decodeIfPresent<std::int32_t>("count")};
  }
  bool operator==(const Inner&) const = default;
};

/// One field of every type the mapping knows.
struct Everything {
  bool flag = true;
  // The bytes C3 A9 are one UTF-8 character, so a coder that counted characters as bytes would
  // damage this text.
  std::string text = "h\xC3\xA9llo";
  double wide = -2.5;
  // Exactly representable in binary, so widening to double and narrowing again gives the same
  // value.
  float narrow = 0.5f;
  std::int8_t tiny = -1;
  // The extreme values here and below would be changed by a detour through double or through the
  // other signedness.
  std::int64_t big = INT64_MIN;
  // Above 127, so treating the byte as signed would show.
  std::uint8_t byte = 200;
  std::uint32_t word = UINT32_MAX;
  std::uint64_t huge = UINT64_MAX;
  XPCData blob{{0, 1, 255}};
  XPCUUID id{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  std::vector<std::int64_t> numbers{1, -2, 3};
  // Bytes in a vector travel as an array of numbers; only XPCData becomes a data object.
  std::vector<std::uint8_t> smallNumbers{7, 8};
  std::optional<std::string> absent;
  std::vector<Inner> inners{{"a", 5}, {"b", std::nullopt}};

  void encode(XPCEncoderImpl& encoder) const {
    auto k = encoder.keyedContainer();
    k.encode(flag, "flag");
    k.encode(text, "text");
    k.encode(wide, "wide");
    k.encode(narrow, "narrow");
    k.encode(tiny, "tiny");
    k.encode(big, "big");
    k.encode(byte, "byte");
    k.encode(word, "word");
    k.encode(huge, "huge");
    k.encode(blob, "blob");
    k.encode(id, "id");
    k.encode(numbers, "numbers");
    k.encode(smallNumbers, "smallNumbers");
    k.encode(absent, "absent");
    k.encode(inners, "inners");
  }
  // The values fill the members by position, so their order must follow the declarations above. A
  // new field needs its line in encode, and its line here at the same place.
  static Everything decode(XPCDecoderImpl& decoder) {
    auto k = decoder.keyedContainer();
    return {k.decode<bool>("flag"),
            k.decode<std::string>("text"),
            k.decode<double>("wide"),
            k.decode<float>("narrow"),
            k.decode<std::int8_t>("tiny"),
            k.decode<std::int64_t>("big"),
            k.decode<std::uint8_t>("byte"),
            k.decode<std::uint32_t>("word"),
            k.decode<std::uint64_t>("huge"),
            k.decode<XPCData>("blob"),
            k.decode<XPCUUID>("id"),
            k.decode<std::vector<std::int64_t>>("numbers"),
            k.decode<std::vector<std::uint8_t>>("smallNumbers"),
            k.decodeIfPresent<std::string>("absent"),
            k.decode<std::vector<Inner>>("inners")};
  }
  bool operator==(const Everything&) const = default;
};

// Encodes to bytes and decodes again, so the tests examine what a receiver would see and not the
// encoder's own objects. The check does not stop the test, so a failed decode returns null to the
// caller.
XPCObjectPtr overTheWire(const XPCObjectPtr& object) {
  auto decoded = simplat::XPCWire::decode(simplat::XPCWire::encode(*object));
  EXPECT_NE(decoded, nullptr);
  return decoded;
}

TEST(XPCCoding, EveryValueTypeRoundTripsThroughTheWire) {
  Everything value;
  auto object = overTheWire(XPCEncoder().encode(value));
  EXPECT_EQ(xpcDecode<Everything>(object), value);

  // Integers are widened to 64 bits and keep their signedness: the int8 -1 travels as int64 and
  // the uint8 200 as uint64. A float travels as a double.
  const std::pair<const char*, XPCType> types[] = {
      {"flag", XPCType::boolean}, {"text", XPCType::string},   {"wide", XPCType::double_}, {"narrow", XPCType::double_},
      {"tiny", XPCType::int64},   {"byte", XPCType::uint64},   {"huge", XPCType::uint64},  {"blob", XPCType::data},
      {"id", XPCType::uuid},      {"numbers", XPCType::array}, {"inners", XPCType::array}};
  for (const auto& [key, type] : types) EXPECT_EQ(object->get(key)->type(), type) << key;
  // An absent optional has no key at all, which get reports as a null pointer, unlike a key
  // holding an XPC null.
  EXPECT_EQ(object->get("absent"), nullptr);
  EXPECT_EQ(object->get("tiny")->int64Value(), -1);
  EXPECT_EQ(object->get("smallNumbers")->at(0)->type(), XPCType::uint64);
  EXPECT_EQ(object->get("inners")->at(1)->get("count"), nullptr);
  EXPECT_EQ(object->get("narrow")->doubleValue(), 0.5);
  // A value without fields still has to give an empty dictionary, unlike Nothing below, which
  // gives no object.
  EXPECT_EQ(XPCEncoder().encode(CoreDeviceEmptyInput{})->type(), XPCType::dictionary);
}

// Never asks the encoder for a container, so no object comes into being for it.
struct Nothing {
  void encode(XPCEncoderImpl&) const {}
};
// Puts the empty value under a key, where the failure has to name that key.
struct HoldsNothing {
  Nothing inner;
  void encode(XPCEncoderImpl& encoder) const { encoder.keyedContainer().encode(inner, "inner"); }
};

TEST(XPCCoding, ValuesThatEncodeNothing) {
  // Returns the error's text and path together. If nothing is thrown, the "<no error>" text makes
  // the comparison fail.
  auto failure = [](const auto& value) -> std::pair<std::string, XPCCodingPath> {
    try {
      XPCEncoder().encode(value);
    } catch (const XPCEncodingError& e) {
      return {e.description(), e.codingPath()};
    }
    return {"<no error>", {}};
  };
  EXPECT_EQ(failure(Nothing{}), (std::pair<std::string, XPCCodingPath>{"Value did not encode any XPC object", {}}));
  EXPECT_EQ(failure(HoldsNothing{}),
            (std::pair<std::string, XPCCodingPath>{"Nested value did not encode any XPC object", {"inner"}}));
  // An array can't leave a gap as a dictionary can, so a missing element becomes null and the
  // later ones keep their index.
  auto list = XPCEncoder().encode(std::vector<std::optional<std::int64_t>>{1, std::nullopt});
  EXPECT_EQ(list->at(1)->type(), XPCType::null);
  // The same value that fails at the top level or under a key becomes null as an array element.
  EXPECT_EQ(XPCEncoder().encode(std::vector<Nothing>{Nothing{}})->at(0)->type(), XPCType::null);
}

// Decodes a single optional, to tell a missing key from a key that holds null.
struct OptionalCount {
  std::optional<std::int64_t> count;
  static OptionalCount decode(XPCDecoderImpl& decoder) {
    return {decoder.keyedContainer().decodeIfPresent<std::int64_t>("count")};
  }
};

/// The decoding error's description and path ("a.b"), or "<no error>".
template <class F>
std::string decodingFailure(F&& decode) {
  try {
    decode();
  } catch (const XPCDecodingError& e) {
    std::string path;
    for (const auto& key : e.codingPath()) path += (path.empty() ? "" : ".") + key;
    // A failure in the outermost value has an empty path, so its text ends in " @".
    return e.description() + " @" + path;
  }
  return "<no error>";
}

TEST(XPCCoding, DecoderIsStrictAboutTypesAndRanges) {
  using simplat::XPCObject;
  // 300 lies outside Int8 (up to 127) and UInt8 (up to 255) but fits Int16, so the same object
  // serves the failing and the passing cases.
  auto int300 = XPCObject::int64(300);
  // The type is compared before the range: asking for an unsigned value reports int64, not that
  // 300 is too big.
  EXPECT_EQ(decodingFailure([&] { xpcDecode<std::uint8_t>(int300); }), "Expected uint64, found int64 @");
  EXPECT_EQ(decodingFailure([&] { xpcDecode<std::int8_t>(int300); }), "300 does not fit in Int8 @");
  EXPECT_EQ(decodingFailure([&] { xpcDecode<std::uint8_t>(XPCObject::uint64(300)); }), "300 does not fit in UInt8 @");
  EXPECT_EQ(xpcDecode<std::int16_t>(int300), 300);
  // 5 would fit, yet a uint64 is still refused as an int64, and below an int64 is refused as a
  // double.
  EXPECT_EQ(decodingFailure([&] { xpcDecode<std::int64_t>(XPCObject::uint64(5)); }), "Expected int64, found uint64 @");
  EXPECT_EQ(decodingFailure([&] { xpcDecode<double>(XPCObject::int64(5)); }), "Expected double, found int64 @");
  EXPECT_EQ(decodingFailure([&] { xpcDecode<std::string>(XPCObject::string(std::string("\xFF\xFE"))); }),
            "String is not valid UTF-8 @");
  // A string object without any bytes gives the same error as one with bad bytes.
  EXPECT_EQ(decodingFailure([&] { xpcDecode<std::string>(XPCObject::string(std::nullopt)); }),
            "String is not valid UTF-8 @");

  auto withNull = XPCObject::dictionary();
  // A key that is present with null is decoded like any other value and fails. Only a missing key
  // gives nullopt.
  withNull->set("count", XPCObject::null());
  EXPECT_EQ(decodingFailure([&] { xpcDecode<OptionalCount>(withNull); }), "Expected int64, found null @count");
  EXPECT_EQ(xpcDecode<OptionalCount>(XPCObject::dictionary()).count, std::nullopt);

  auto pair = XPCObject::array();
  pair->append(XPCObject::int64(1));
  pair->append(XPCObject::int64(2));
  EXPECT_EQ(decodingFailure([&] {
              auto list = XPCDecoderImpl(pair, {}).unkeyedContainer();
              // The array has two elements, so the reads at index 0 and 1 succeed and the third
              // fails, with its index as the path.
              for (int i = 0; i < 3; ++i) list.decode<std::int64_t>();
            }),
            "Array has no element at index 2 @Index 2");
  EXPECT_EQ(decodingFailure([&] { xpcDecode<OptionalCount>(pair); }), "Expected dictionary, found array @");
}

TEST(XPCCoding, FreeFormValuesCompareByContent) {
  using simplat::XPCObject;
  // Builds the same dictionary with its keys set in either order, so that equality can't rest on
  // the order of insertion.
  auto make = [](bool reversed) {
    auto nested = XPCObject::array();
    nested->append(XPCObject::uint64(1));
    auto d = XPCObject::dictionary();
    std::vector<std::pair<std::string, XPCObjectPtr>> entries{
        {"s", XPCObject::string(std::string("x"))}, {"i", XPCObject::int64(-3)}, {"a", nested}};
    if (reversed) std::reverse(entries.begin(), entries.end());
    for (auto& [k, v] : entries) d->set(k, v);
    return d;
  };
  XPCValue value(make(false));
  EXPECT_EQ(value, XPCValue(make(true)));
  const auto& dictionary = std::get<XPCValue::Dictionary>(value.value);
  EXPECT_EQ(std::get<std::string>(dictionary.at("s").value), "x");
  EXPECT_EQ(std::get<std::int64_t>(dictionary.at("i").value), -3);
  // The numbers are equal but the XPC types differ, and the type is part of the comparison.
  EXPECT_NE(XPCValue(XPCObject::int64(1)), XPCValue(XPCObject::uint64(1)));
}

TEST(CoreDeviceFormat, VersionTexts) {
  auto version = CoreDeviceVersion::parse("17.0.1");
  EXPECT_EQ(version.components, (std::vector<std::uint64_t>{17, 0, 1}));
  auto encoded = XPCEncoder().encode(version);
  EXPECT_EQ(encoded->get("originalComponentsCount")->int64Value(), 3);
  EXPECT_EQ(*encoded->get("stringValue")->stringBytes(), "17.0.1");
  EXPECT_EQ(encoded->get("components")->at(2)->uint64Value(), 1u);
  // The largest 64-bit number is accepted as a component; the list of bad texts below has the
  // number one above it, which must not wrap round to 0.
  EXPECT_EQ(CoreDeviceVersion::parse("18446744073709551615").components[0], UINT64_MAX);
  // A leading plus is accepted and dropped from the number, while a leading minus is among the bad
  // texts.
  EXPECT_EQ(CoreDeviceVersion::parse("+4.2").components, (std::vector<std::uint64_t>{4, 2}));
  // Covers an empty part in the middle, at the start and at the end, a letter after digits, an
  // empty text, an overflow and a sign. Each error ends with the text as given.
  for (const char* bad : {"17..1", ".5", "5.", "1.2a", "", "18446744073709551616", "-1.0"}) {
    EXPECT_EQ(errorOf([&] { CoreDeviceVersion::parse(bad); }),
              std::string("Simulator CoreDevice service unavailable: Invalid CoreDevice version ") + bad);
  }
}

TEST(CoreDeviceFormat, RequestsDifferOnlyInTheirInvocation) {
  CoreDeviceRequest<CoreDeviceEmptyInput> first{
      "com.apple.coredevice.action.displayinfo", "ABC", CoreDeviceVersion::parse("397.8"), {}, "ID-1"};
  // A copy with only the invocation changed, so any other difference found below comes from the
  // encoding.
  auto second = first;
  second.invocationIdentifier = "ID-2";
  auto a = XPCEncoder().encode(first), b = XPCEncoder().encode(second);
  std::vector<std::string> keys;
  for (const auto& [key, value] : a->entries()) keys.push_back(key);
  // The comparison covers order as well as names: the entries must come in this sequence.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "CoreDevice.actionIdentifier", "CoreDevice.deviceIdentifier", "CoreDevice.invocationIdentifier",
                      "CoreDevice.CoreDeviceDDIProtocolVersion", "CoreDevice.coreDeviceVersion", "CoreDevice.input"}));
  EXPECT_EQ(a->get("CoreDevice.CoreDeviceDDIProtocolVersion")->type(), XPCType::int64);
  EXPECT_EQ(a->get("CoreDevice.CoreDeviceDDIProtocolVersion")->int64Value(), 1);
  // Takes the one differing value out of both messages, so the rest can be compared as a whole.
  a->set("CoreDevice.invocationIdentifier", nullptr);
  b->set("CoreDevice.invocationIdentifier", nullptr);
  EXPECT_EQ(XPCValue(a), XPCValue(b));
}

TEST(CoreDeviceFormat, Replies) {
  using simplat::XPCObject;
  // The result is discarded, as only the error text matters in these cases.
  auto decodeMotion = [](const XPCObjectPtr& reply) {
    return errorOf([&] { SimulatorCoreDevice::decode<CoreDeviceEnvelope<MotionCapabilities>>(reply); });
  };
  auto providerError = XPCObject::dictionary();
  providerError->set("domain", XPCObject::string(std::string("D")));
  providerError->set("code", XPCObject::int64(-1));
  auto errorReply = XPCObject::dictionary();
  // The reply carries both an output and an error. The error must win, or the empty output would
  // be decoded and reported as malformed.
  errorReply->set("CoreDevice.output", XPCObject::dictionary());
  errorReply->set("CoreDevice.error", providerError);
  EXPECT_EQ(decodeMotion(errorReply), "Simulator CoreDevice service unavailable: D (-1)");
  EXPECT_EQ(decodeMotion(XPCObject::dictionary()),
            "Invalid simulator CoreDevice response: CoreDevice.output: Missing key CoreDevice.output");
  // The reply itself has the wrong type, so the message has no path before its cause, unlike the
  // cases around it.
  EXPECT_EQ(decodeMotion(XPCObject::array()),
            "Invalid simulator CoreDevice response: Expected dictionary, found array");
  auto wrong = XPCObject::dictionary();
  auto output = XPCObject::dictionary();
  // A number where a bool belongs. The error must give the full path, from the envelope's key down
  // to the field.
  output->set("hingeAngle", XPCObject::int64(1));
  wrong->set("CoreDevice.output", output);
  EXPECT_EQ(decodeMotion(wrong),
            "Invalid simulator CoreDevice response: CoreDevice.output.hingeAngle: Expected bool, found int64");
}

TEST(CoreDeviceFormat, ConnectionErrorMapping) {
  auto error = [](simplat::ErrorPtr e) { return std::make_shared<simplat::PlatformError>(*e); };
  auto err = [&](std::string domain, std::int64_t code) {
    return error(std::make_shared<simplat::PlatformError>(simplat::PlatformError{domain, code, "lookup said no"}));
  };
  // Code 405 means an unsupported capability only in the simulator's error domain. The same code
  // in another domain, or code 2 in that domain, counts as unavailable and keeps the platform's
  // own text. With no platform error the service name stands in for that text.
  const std::pair<SimulatorXPCConnectionError, std::string> cases[] = {
      {SimulatorXPCConnectionError::notBooted("S", QZControlCore::TargetState::booting),
       "Simulator CoreDevice service unavailable: S: the simulator is Booting, not booted"},
      {SimulatorXPCConnectionError::lookupFailed("S", err(simplat::simErrorDomain, 405)),
       "Simulator CoreDevice capability not supported: S"},
      {SimulatorXPCConnectionError::lookupFailed("S", err("other", 405)),
       "Simulator CoreDevice service unavailable: lookup said no"},
      {SimulatorXPCConnectionError::lookupFailed("S", err(simplat::simErrorDomain, 2)),
       "Simulator CoreDevice service unavailable: lookup said no"},
      {SimulatorXPCConnectionError::lookupFailed("S", nullptr), "Simulator CoreDevice service unavailable: S"},
      {SimulatorXPCConnectionError::symbolsUnavailable(),
       "Simulator CoreDevice capability not supported: Simulator XPC symbols"},
      {SimulatorXPCConnectionError::connectionFailed(),
       "Simulator CoreDevice service unavailable: Simulator XPC connection"},
  };
  for (const auto& [connection, text] : cases) {
    EXPECT_EQ(SimulatorCoreDeviceError::connection(connection).description(), text);
  }
}

}  // namespace
}  // namespace QZSimulatorControl
