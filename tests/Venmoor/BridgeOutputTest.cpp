// BridgeOutput: first failure text wins, finish folds a failure into exit
// code 1, answers that cannot be encoded fail the command.
#include <gtest/gtest.h>

#include <cmath>

#include "Venmoor/Support/AnswerEncoding.hpp"
#include "Venmoor/Support/BridgeOutput.hpp"

namespace VenmoorSupport {
namespace {

using namespace QZSimulatorBridgeProtocol;

TEST(BridgeOutput, KeepsTheFirstFailureTextAndFinishesWithExitCodeOne) {
  BridgeOutput output;
  // The returned 1 lets a command record its failure and return the exit status in one statement.
  EXPECT_EQ(output.failure("first"), 1);
  EXPECT_EQ(output.failure("second"), 1);
  // The caller passes 0, yet the recorded failure turns the result into 1.
  auto result = output.finish(0);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.error, "first");
}

TEST(BridgeOutput, FinishWithoutFailureKeepsTheStatusAndTheAnswersInOrder) {
  BridgeOutput output;
  EXPECT_TRUE(output.write(BridgeAnswer{BridgeLockScreenState{true}}));
  output.write(BridgeAXAnswer{BridgeAXSettingResponse{false}});
  // Without a failure the status passes through unchanged, even when it is not 0.
  auto result = output.finish(3);
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_EQ(result.error, std::nullopt);
  ASSERT_EQ(result.answers.size(), 2u);
  EXPECT_EQ(result.answers[0], BridgeAnswer{BridgeLockScreenState{true}});
}

TEST(BridgeOutput, AnAnswerThatCannotBeEncodedFailsTheCommand) {
  BridgeOutput output;
  // The last field is NaN, for which JSON has no number.
  BridgeDeliveredNotification bad{"b", "i", "t", "s", "x", "th", std::nan("")};
  EXPECT_FALSE(output.write(BridgeAnswer{bad}));
  // The answer is refused as a whole, so nothing half encoded can reach the client.
  EXPECT_TRUE(output.answers().empty());
  ASSERT_TRUE(output.error());
  EXPECT_TRUE(output.error()->starts_with("Could not encode command output: ")) << *output.error();
  EXPECT_EQ(output.finish(0).exitCode, 1);
}

TEST(BridgeOutput, APropertyListBecomesTheSnapshotAnswer) {
  BridgeOutput output;
  plist_t dictionary = plist_new_dict();
  plist_dict_set_item(dictionary, "Key", plist_new_string("value"));
  EXPECT_TRUE(output.writePropertyList(dictionary));
  // The dictionary owns the string put into it, so one call frees both. The bytes are read after
  // that, so the output must hold its own encoding by then.
  plist_free(dictionary);
  auto bytes = output.propertyList();
  ASSERT_TRUE(bytes);
  // A binary property list starts with these eight characters.
  EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 8), "bplist00");

  BridgeOutput empty;
  EXPECT_FALSE(empty.writePropertyList(nullptr));
  EXPECT_TRUE(empty.error()->starts_with("Could not encode property-list output: "));
}

TEST(AnswerEncoding, AnAnswerThatCannotBeEncodedPrintsTheFixedFailure) {
  EXPECT_EQ(encoded(BridgeAXAnswer{BridgeAXSettingResponse{true}}), R"({"setting":{"response":{"enabled":true}}})");
  // The failure answer itself cannot be encoded here, so a fixed text stands in, without the
  // timeout that caused the trouble.
  BridgeAXFailure failure;
  failure.timeoutSeconds = std::nan("");
  EXPECT_EQ(encoded(BridgeAXAnswer{failure}), R"({"failure":{"reason":{"error":"response serialization failed"}}})");
}

}  // namespace
}  // namespace VenmoorSupport
