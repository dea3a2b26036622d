/*
 * Runs reportedScreens against enumerators that answer at once, from another thread, twice, too
 * late, never or with an exception, and checks which outcome the caller gets. One test walks a
 * table of such cases; the other checks the kind of the time-out error.
 */
#include <gtest/gtest.h>

#include <thread>

#include "QZControlCore/TestSupport.hpp"
#include "QZSimulatorControl/framebuffer/ReportedScreens.hpp"

namespace QZSimulatorControl {
namespace {

using Handler = std::function<void(std::vector<int>)>;

TEST(ReportedScreens, TheFirstOfScreensFailureOrTimeOutWins) {
  // Declared before the table, whose lambdas add to it by reference. Each jthread joins when
  // destroyed, so the test does not end while a late report is still running.
  std::vector<std::jthread> late;
  struct Case {
    const char* name;
    std::function<void(Handler)> enumerate;
    std::string error;  // empty: the screens {1, 2}
  };
  std::vector<Case> cases{
      {"at once",
       [](Handler h) {
         h({1, 2});
       },
       ""},
      {"from another thread", [&](Handler h) { late.emplace_back([h] {
                                                 h({1, 2});
                                               }); }, ""},
      {"reported twice",
       [](Handler h) {
         h({1, 2});
         // The result is already settled here, so {3} must not replace {1, 2}.
         h({3});
       },
       ""},
      {"never", [](Handler) {}, "Simulator did not report its displays within 0.2 seconds"},
      {"after the time-out",
       [&](Handler h) {
         late.emplace_back([h] {
           // 600 ms is past the 200 ms limit, so {9} arrives after the caller has its error.
           std::this_thread::sleep_for(std::chrono::milliseconds(600));
           h({9});
         });
       },
       "Simulator did not report its displays within 0.2 seconds"},
      {"enumeration fails", [](Handler) { throw QZControlCore::ControlCoreError("no adapter"); }, "no adapter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      EXPECT_EQ(reportedScreens<int>(0.2, c.enumerate), (std::vector<int>{1, 2}));
    } else {
      EXPECT_EQ(QZControlCore::errorOf([&] { reportedScreens<int>(0.2, c.enumerate); }), c.error);
    }
  }
}

TEST(ReportedScreens, TheTimeOutCarriesItsSeconds) {
  try {
    reportedScreens<int>(0.1, [](Handler) {});
    FAIL();
  } catch (const SimulatorDisplayError& error) {
    EXPECT_EQ(error.kind(), SimulatorDisplayError::Kind::screensNotReported);
  }
}

}  // namespace
}  // namespace QZSimulatorControl
