// Request decoding, getters and helpers, over tables of lines.
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "QZControlCore/TestSupport.hpp"
#include "QZSimulatorControl/display/SimulatorDisplay.hpp"
#include "plaxon-sim/Device.hpp"
#include "plaxon-sim/Request.hpp"

namespace PlaxonSim {
namespace {

using QZControlCore::errorOf;

// Parses request lines and checks what the getters and helpers make of their parameters, including
// the exact text of each failure listed. This helper is for lines that must parse: it notes a
// failure naming the line and then dereferences the result, so a line expected to be refused goes
// to the parser directly. Failures are thrown as errors, and the tests compare their descriptions
// with the expected text. Most tests are tables, where a new case is one more row.
Request parsed(const std::string& line) {
  auto request = Request::parse(line);
  EXPECT_TRUE(request) << line;
  return *request;
}

TEST(RequestParse, NeedsAnObjectWithIntegerIdAndTextOp) {
  // Neither 1.5 nor true counts as an integer id, and an object without its closing brace is
  // refused although both keys were read.
  for (const char* line : {"", "[]", "{\"op\":\"devices\"}", "{\"id\":\"1\",\"op\":\"devices\"}",
                           "{\"id\":1.5,\"op\":\"devices\"}", "{\"id\":1}", "{\"id\":1,\"op\":5}",
                           "{\"id\":true,\"op\":\"devices\"}", "{\"id\":1,\"op\":\"devices\"", "null"}) {
    EXPECT_FALSE(Request::parse(line)) << line;
  }
  auto request = parsed(R"({"id":-7,"op":"tap","x":3})");
  EXPECT_EQ(request.id(), -7);
  EXPECT_EQ(request.op(), "tap");
  EXPECT_EQ(request.parameters()["x"], 3);
}

TEST(RequestGetters, NumbersAreBoundedAndBooleansAreTheWrongType) {
  struct Case {
    const char* value;
    std::string number, duration;  // what number("k") and duration("k") give
  };
  // The limits are inclusive and apply to the size without its sign: 100000 and -100000 pass as
  // numbers, 100000.5 does not, and a duration stops at 60 either way. Null counts as absent,
  // which is an error for the required number and "none" for the optional duration.
  const Case cases[] = {
      {"100000", "100000", "'k' must be a finite number no larger than 60"},
      {"-100000", "-100000", "'k' must be a finite number no larger than 60"},
      {"100000.5", "'k' must be a finite number no larger than 100000",
       "'k' must be a finite number no larger than 60"},
      {"60", "60", "60"},
      {"-60", "-60", "-60"},
      {"61", "61", "'k' must be a finite number no larger than 60"},
      {"1e300", "'k' must be a finite number no larger than 100000", "'k' must be a finite number no larger than 60"},
      {"true", "wrong type for parameter 'k' (expected a number)", "wrong type for parameter 'k' (expected a number)"},
      {"false", "wrong type for parameter 'k' (expected a number)", "wrong type for parameter 'k' (expected a number)"},
      {"\"5\"", "wrong type for parameter 'k' (expected a number)", "wrong type for parameter 'k' (expected a number)"},
      {"[5]", "wrong type for parameter 'k' (expected a number)", "wrong type for parameter 'k' (expected a number)"},
      {"null", "missing parameter 'k'", "none"},
  };
  // The accepted values in the table are whole, so the cast loses nothing and 60.0 shows as "60"
  // rather than "60.000000".
  auto show = [](double v) { return std::to_string(static_cast<long long>(v)); };
  for (const auto& c : cases) {
    auto request = parsed(std::string(R"({"id":1,"op":"x","k":)") + c.value + "}");
    std::string number, duration;
    // The two getters are tried separately, so that a throw from the first does not skip the
    // second.
    try {
      number = show(request.number("k"));
    } catch (const HelperError& e) {
      number = e.description();
    }
    try {
      auto d = request.duration("k");
      duration = d ? show(*d) : "none";
    } catch (const HelperError& e) {
      duration = e.description();
    }
    EXPECT_EQ(number, c.number) << c.value;
    EXPECT_EQ(duration, c.duration) << c.value;
  }
  auto request = parsed(R"({"id":1,"op":"x","empty":"","flag":true,"none":null,"count":5,"y":1})");
  // An empty text counts as absent: the required getter reports it missing and the optional one
  // returns nothing.
  EXPECT_EQ(errorOf([&] { request.string("empty"); }), "missing parameter 'empty'");
  EXPECT_EQ(request.optionalString("empty"), std::nullopt);
  EXPECT_EQ(request.optionalString("none"), std::nullopt);
  EXPECT_EQ(errorOf([&] { request.string("count"); }), "wrong type for parameter 'count' (expected text)");
  EXPECT_EQ(errorOf([&] { request.optionalString("flag"); }), "wrong type for parameter 'flag' (expected text)");
  EXPECT_EQ(errorOf([&] { request.optionalNumber("flag"); }), "wrong type for parameter 'flag' (expected a number)");
  // The request has y but no x, so the text names x.
  EXPECT_EQ(errorOf([&] { point(request); }), "missing parameter 'x'");
}

TEST(RequestHelpers, ButtonsByLowerCaseName) {
  using QZSimulatorControl::SimulatorHIDButton;
  EXPECT_EQ(button("LOCK"), SimulatorHIDButton::lock);
  EXPECT_EQ(button("Volume-Up"), SimulatorHIDButton::volumeUp);
  EXPECT_EQ(button("apple-pay"), SimulatorHIDButton::applePay);
  // Lookup ignores letter case, but the message repeats the name as the caller wrote it.
  EXPECT_EQ(errorOf([] { button("Power"); }), "unknown button 'Power'");
}

std::string pathLine(const std::string& points) { return R"({"id":1,"op":"touchPath","points":)" + points + "}"; }

TEST(RequestHelpers, PathSamplesDelaysAndLimits) {
  auto samples =
      pathSamples(parsed(pathLine(R"([{"x":1,"y":2},{"x":3,"y":4,"dt_ms":5000},{"x":5,"y":6,"dt_ms":-3}])")), "points");
  ASSERT_EQ(samples.size(), 3u);
  // Without dt_ms a sample waits 0.016 seconds. The given delays are in milliseconds and are held
  // between 0 and 1 second, so 5000 becomes 1.0 and -3 becomes 0.0.
  EXPECT_EQ(samples[0], (PathSample{1, 2, 0.016}));
  EXPECT_EQ(samples[1], (PathSample{3, 4, 1.0}));
  EXPECT_EQ(samples[2], (PathSample{5, 6, 0.0}));

  std::string thirty = "[", over = "[";
  // Thirty samples of 1000 ms add up to exactly 30 seconds, which is still allowed. The second
  // list adds one sample of 1 ms and is refused. It is copied before the closing bracket is put on
  // the first.
  for (int i = 0; i < 30; ++i) thirty += std::string(i ? "," : "") + R"({"x":0,"y":0,"dt_ms":1000})";
  over = thirty + R"(,{"x":0,"y":0,"dt_ms":1}])";
  thirty += "]";
  EXPECT_EQ(pathSamples(parsed(pathLine(thirty)), "points").size(), 30u);
  EXPECT_EQ(errorOf([&] { pathSamples(parsed(pathLine(over)), "points"); }),
            "the path's dt_ms add up to more than 30 seconds");

  // An empty list, a value that is no list and an entry that is no object are all reported as
  // missing points. Inside an object, an absent coordinate and one of the wrong type have texts of
  // their own.
  const std::pair<const char*, const char*> failures[] = {
      {"[]", "missing parameter 'points'"},
      {"5", "missing parameter 'points'"},
      {"[1]", "missing parameter 'points'"},
      {R"([{"x":1}])", "missing parameter 'points[].x/y'"},
      {R"([{"x":"1","y":2}])", "wrong type for parameter 'points[].x/y' (expected a number)"},
      {R"([{"x":true,"y":2}])", "wrong type for parameter 'points[].x/y' (expected a number)"},
      {R"([{"x":1,"y":100001}])", "'points[]' must be a finite number no larger than 100000"},
  };
  for (const auto& [points, text] : failures) {
    EXPECT_EQ(errorOf([&] { pathSamples(parsed(pathLine(points)), "points"); }), text) << points;
  }
}

TEST(HelperErrors, Texts) {
  EXPECT_EQ(HelperError::notBooted("A1B2", "shutting-down").description(),
            "simulator A1B2 is not booted (state: shutting-down)");
  EXPECT_EQ(HelperError::noElement("Go").description(), "no element on screen has a label containing \"Go\"");
  EXPECT_EQ(HelperError::restarted("U").description(),
            "simulator U was detached or restarted while this ran; try again");
}

TEST(DetachedEvent, DisplayErrorsCarryTheirValues) {
  using QZSimulatorControl::SimulatorDisplayError;
  // Seconds are written with a decimal part even when whole, so 5 reads "5.0", and names are
  // quoted in a bracketed list.
  const std::pair<SimulatorDisplayError, std::string> cases[] = {
      {SimulatorDisplayError::ambiguousActiveDisplays({"A", "B"}), R"(ambiguousActiveDisplays(["A", "B"]))"},
      {SimulatorDisplayError::screensNotReported(5), "screensNotReported(within: 5.0)"},
      {SimulatorDisplayError::screensNotReported(0.25), "screensNotReported(within: 0.25)"},
      {SimulatorDisplayError::changed(), "changed"},
      {SimulatorDisplayError::transitioning(), "transitioning"},
      {SimulatorDisplayError::noActiveIntegratedDisplay(), "noActiveIntegratedDisplay"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(displayErrorText(error), text);
}

}  // namespace
}  // namespace PlaxonSim
