// Loggers, the global configuration, collection texts and concatenated JSON.
#include <stdlib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QZControlCore/io/ConcatedJsonParser.hpp"
#include "QZControlCore/logging/ConsumerLogger.hpp"
#include "QZControlCore/runtime/CollectionInformation.hpp"
#include "QZControlCore/runtime/ControlCoreGlobalConfiguration.hpp"
#include "TestSupport.hpp"

namespace QZControlCore {
namespace {

// Keeps each message as "category|message", so a single string comparison checks both the logger's
// name and its text. The log type is not recorded.
struct CapturingSink final : SystemLog::Sink {
  LockedVector<std::string> lines;
  void write(const SystemLog& log, SystemLog::Type, std::string_view message) override {
    lines.push(log.category() + "|" + std::string(message));
  }
  bool writesToStandardError() const override { return false; }
};

// Puts the capturing sink in place before each test and passes nullptr afterwards, because
// setSink() is static and its effect would otherwise carry over into later tests. Googletest
// builds a new fixture object per test, so lines starts empty each time.
class SystemLogFixture : public ::testing::Test {
 protected:
  void SetUp() override { SystemLog::setSink(sink); }
  void TearDown() override { SystemLog::setSink(nullptr); }
  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
};

// The whole buffer is compared with one line, which also proves that the blank message left
// nothing behind, not even a newline. The named message loses its outer blanks and gains the
// prefix and one newline: "  hello \n" becomes "[sim] hello\n".
TEST(ConsumerLogger, WritesTrimmedNamedLinesAndSkipsBlankOnes) {
  auto buffer = std::make_shared<AccumulatingBuffer>();
  auto logger = std::make_shared<ConsumerLogger>(buffer);
  logger->log("  \n \n");
  logger->withName("sim")->log("  hello \n");
  EXPECT_EQ(stringFrom(buffer->data()), "[sim] hello\n");
  // These compare pointers: debug() and error() hand back the same logger object, not a copy at
  // another level.
  EXPECT_EQ(logger->debug(), logger);
  EXPECT_EQ(logger->error(), logger);
  EXPECT_EQ(logger->level(), ControlCoreLogLevel::info);
}

TEST(ConsumerLogger, DatedLinesStartWithATimeStamp) {
  auto buffer = std::make_shared<AccumulatingBuffer>();
  std::make_shared<ConsumerLogger>(buffer)->withDateFormatEnabled(true)->withName("n")->log("m");
  // The stamp pattern gives 23 characters up to the milliseconds and 5 for the zone, so 28; " [n]
  // m\n" adds 7. The size is asserted first so that the indexing below stays inside the line.
  std::string line = stringFrom(buffer->data());
  // "yyyy-MM-dd HH:mm:ss.SSS+zzzz [n] m\n"
  ASSERT_EQ(line.size(), 28u + 7u) << line;
  // Index 4 follows the four-digit year; index 19 follows "yyyy-MM-dd HH:mm:ss", which is 10 + 1 +
  // 8 characters.
  EXPECT_EQ(line[4], '-');
  EXPECT_EQ(line[19], '.');
  EXPECT_TRUE(line.ends_with(" [n] m\n")) << line;
}

// The same OS logger is used directly and as a member of a composite. Directly it passes "  " on
// untouched; through the composite " \n " vanishes and " line \n" arrives as "line". The sink
// therefore holds two entries, not three.
TEST_F(SystemLogFixture, OsLogWritesUnchangedCompositeTrimsAndDropsBlank) {
  auto os = std::make_shared<OSLogLogger>(std::make_shared<SystemLog>("com.zembra.qzcontrolcore", ""), std::nullopt,
                                          ControlCoreLogLevel::info);
  os->log("  ");
  auto recording = std::make_shared<RecordingLogger>();
  auto composite = std::make_shared<CompositeLogger>(std::vector<LoggerPtr>{os, recording});
  composite->log(" \n ");
  composite->log(" line \n");
  EXPECT_EQ(sink->lines.snapshot(), (std::vector<std::string>{"|  ", "|line"}));
  // Naming a composite names its members. The composite itself keeps no name and reports the level
  // multiple, since its members may differ.
  auto named = composite->withName("sim");
  EXPECT_EQ(named->level(), ControlCoreLogLevel::multiple);
  EXPECT_FALSE(named->name().has_value());
  // The static cast relies on withName() of a composite returning another composite. The new
  // member writes under the category "sim", so the name given above reaches the sink.
  auto members = std::static_pointer_cast<CompositeLogger>(named)->loggers();
  EXPECT_EQ(members[0]->name(), "sim");
  members[0]->log("x");
  EXPECT_EQ(sink->lines.snapshot().back(), "sim|x");
}

// The tests of systemLogger() change environment variables between calls, so each result shows
// that the switches are read at the call. Both variables are removed before the last two checks,
// which leaves only the arguments to decide.
TEST_F(SystemLogFixture, DefaultLoggerFollowsTheEnvironmentSwitches) {
  ::setenv("QZCONTROLCORE_LOGGING", "YES", 1);
  auto both = ControlCoreGlobalConfiguration::systemLogger(true, false);
  EXPECT_NE(std::dynamic_pointer_cast<CompositeLogger>(both), nullptr);
  ::setenv("OS_ACTIVITY_DT_MODE", "", 1);
  // Once OS_ACTIVITY_DT_MODE is set too, the same arguments give a plain OS logger instead of the
  // composite above.
  auto systemOnly = ControlCoreGlobalConfiguration::systemLogger(true, false);
  EXPECT_NE(std::dynamic_pointer_cast<OSLogLogger>(systemOnly), nullptr);
  ::unsetenv("OS_ACTIVITY_DT_MODE");
  ::unsetenv("QZCONTROLCORE_LOGGING");
  // With the first argument false in both calls, the second one picks the level: true gives debug,
  // false gives info.
  EXPECT_EQ(ControlCoreGlobalConfiguration::systemLogger(false, true)->level(), ControlCoreLogLevel::debug);
  EXPECT_EQ(ControlCoreGlobalConfiguration::systemLogger(false, false)->level(), ControlCoreLogLevel::info);
}

// The first expectation needs a process in which no default logger has been set yet. The logger is
// global state, and the second one stays installed when this test ends.
TEST(GlobalConfiguration, AssigningTheDefaultLoggerLogsOnlyWhenReplacing) {
  EXPECT_EQ(ControlCoreGlobalConfiguration::description(), "Default Logger (nil)");
  auto first = std::make_shared<RecordingLogger>();
  ControlCoreGlobalConfiguration::setDefaultLogger(first);
  EXPECT_TRUE(first->lines().empty());
  EXPECT_EQ(ControlCoreGlobalConfiguration::description(), "Default Logger RecordingLogger");
  auto second = std::make_shared<RecordingLogger>();
  ControlCoreGlobalConfiguration::setDefaultLogger(second);
  // The notice about the replacement goes to the new logger. The first assignment replaced
  // nothing, so it logged nothing.
  EXPECT_EQ(second->lines(), std::vector<std::string>{"Overriding the Default Logger with RecordingLogger"});
  EXPECT_EQ(ControlCoreGlobalConfiguration::defaultLogger(), second);
}

// The variable changes between the calls and the answer follows it, so the value must not be
// cached. Unset and "no" both give false, "true" gives true.
TEST(GlobalConfiguration, SignedShimSwitchIsReadAtEachAccess) {
  ::unsetenv("QZCONTROLCORE_CONFIRM_SIGNED_SHIMS");
  EXPECT_FALSE(ControlCoreGlobalConfiguration::confirmCodesignaturesAreValid());
  ::setenv("QZCONTROLCORE_CONFIRM_SIGNED_SHIMS", "true", 1);
  EXPECT_TRUE(ControlCoreGlobalConfiguration::confirmCodesignaturesAreValid());
  ::setenv("QZCONTROLCORE_CONFIRM_SIGNED_SHIMS", "no", 1);
  EXPECT_FALSE(ControlCoreGlobalConfiguration::confirmCodesignaturesAreValid());
  ::unsetenv("QZCONTROLCORE_CONFIRM_SIGNED_SHIMS");
  EXPECT_EQ(ControlCoreGlobalConfiguration::regularTimeout, 30.0);
  EXPECT_EQ(ControlCoreGlobalConfiguration::fastTimeout, 10.0);
  EXPECT_EQ(ControlCoreGlobalConfiguration::slowTimeout, 120.0);
}

// Sequences print in square brackets and maps in braces with "key => value". An empty collection
// prints just its pair of brackets, without blanks.
TEST(CollectionInformation, OneLineTexts) {
  EXPECT_EQ(CollectionInformation::oneLineDescription(std::vector<std::string>{"a", "b", "c"}), "[a, b, c]");
  EXPECT_EQ(CollectionInformation::oneLineDescription(std::vector<int>{}), "[]");
  EXPECT_EQ(CollectionInformation::oneLineDescription(std::map<std::string, int>{{"k", 1}}), "{k => 1}");
  EXPECT_EQ(CollectionInformation::oneLineDescription(std::map<std::string, int>{}), "{}");
}

TEST(ConcatedJsonParser, MergesObjectsAndFailsOnStrayText) {
  using nlohmann::json;
  // An absent expected value means that the input must make the parser throw JSONReadError.
  struct Case {
    std::string input;
    std::optional<json> expected;
  };
  // Objects may touch or be separated by newlines, and a later key replaces an earlier one, so a
  // ends as 2 in the third case. Braces and an escaped quote inside a string do not count as
  // structure. An unfinished last object is dropped, and a leading closing brace ends the parse
  // with an empty result. A space or carriage return between objects is an error.
  const Case cases[] = {
      {"", json::object()},
      {"\n\n", json::object()},
      {"{\"a\":1}\n{\"a\":2,\"b\":3}", json{{"a", 2}, {"b", 3}}},
      {"{\"a\":1}{\"c\":4}", json{{"a", 1}, {"c", 4}}},
      {"{\"s\":\"}\\\"{\"}", json{{"s", "}\"{"}}},
      {"{\"a\":1}\n{\"b\":", json{{"a", 1}}},
      {"}{\"a\":1}", json::object()},
      {"{\"a\":1} {\"b\":2}", std::nullopt},
      {"{\"a\":1}\r\n{\"b\":2}", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.expected) {
      EXPECT_EQ(ConcatedJsonParser::parseConcatenatedJSON(c.input), *c.expected) << c.input;
    } else {
      EXPECT_THROW(ConcatedJsonParser::parseConcatenatedJSON(c.input), JSONReadError) << c.input;
    }
  }
}

}  // namespace
}  // namespace QZControlCore
