// One-shot requests and their replies: sizes, decoding failures (with the
// accessibility answer for an accessibility action that breaks a check),
// the frame limit of the encoded reply and the shutdown flag.
#include <gtest/gtest.h>

#include "QZSimulatorBridgeProtocol/BridgeEnvelope.hpp"
#include "Venmoor/Support/BridgeRPC.hpp"

namespace VenmoorSupport {
namespace {

using namespace QZSimulatorBridgeProtocol;

struct Case {
  const char* name;
  std::string request;
  std::string reply;
  int exitCode;
  bool shutdown;
};

// Replies carry version 6 even for a request of version 5. The id is repeated when it could be
// read, so the empty request's reply has none. Shutdown is answered like ping, and only the flag
// beside the reply sets it apart.
TEST(BridgeRPC, AnswersEachRequestWithItsReply) {
  const std::vector<Case> cases = {
      {"ping", R"j({"version":6,"id":"a","command":{"ping":{}}})j",
       R"j({"id":"a","result":{"answers":[],"exitCode":0},"version":6})j", 0, false},
      {"shutdown", R"j({"version":6,"id":"a","command":{"shutdown":{}}})j",
       R"j({"id":"a","result":{"answers":[],"exitCode":0},"version":6})j", 0, true},
      {"empty", "", R"j({"result":{"answers":[],"error":"invalid request size","exitCode":1},"version":6})j", 1, false},
      {"old version", R"j({"version":5,"id":"x","command":{"ping":{}}})j",
       R"j({"id":"x","result":{"answers":[],"error":"unsupportedVersion(5)","exitCode":1},"version":6})j", 1, false},
  };
  for (const auto& c : cases) {
    auto reply = BridgeRPC::process(c.request);
    // An empty expected reply means that only the exit code and the flag are compared.
    if (!c.reply.empty()) {
      EXPECT_EQ(reply.data, c.reply) << c.name;
    }
    EXPECT_EQ(reply.exitCode, c.exitCode) << c.name;
    EXPECT_EQ(reply.shutdown, c.shutdown) << c.name;
  }
}

TEST(BridgeRPC, AnAccessibilityActionThatBreaksACheckIsAnsweredWithAnAccessibilityFailure) {
  // The read names pid 0, which fails a check while decoding. The request also has the old version
  // 5, yet the reply reports the accessibility failure and not the version.
  auto reply = BridgeRPC::process(
      R"j({"version":5,"id":"p","command":{"accessibility":{"action":{"read":{"pid":0,"options":{"maxDepth":1,"maxNodes":1,"explainUnreachable":false,"traversal":"view-hierarchy","clientType":0}}}}}})j");
  // The ping is never run; this request only gives the decoder the id "p" and the version that the
  // reply is read against.
  BridgeRequest request{6, "p", {BridgeCommands::Ping{}}};
  auto response = BridgeResponse::decode(reply.data, request);
  ASSERT_EQ(response.result.answers.size(), 1u);
  EXPECT_TRUE(response.result.accessibility());
  EXPECT_FALSE(response.result.accessibility()->succeeded());
  // The failure travels as an answer, so the plain error text stays unset.
  EXPECT_EQ(response.result.error, std::nullopt);
}

TEST(BridgeRPC, NotJSONIsAPlainFailureWithoutId) {
  auto reply = BridgeRPC::process("{nope");
  EXPECT_EQ(reply.exitCode, 1);
  // The id sits in the text that did not parse, so the reply cannot repeat it.
  EXPECT_EQ(reply.data.find("\"id\""), std::string::npos);
  EXPECT_NE(reply.data.find("\"error\""), std::string::npos);
}

TEST(BridgeRPC, ARepliedResultMustFitOneFrame) {
  // {"id":"a","result":{"answers":[],"error":"<text>","exitCode":0},"version":6}
  const std::size_t overhead =
      std::string(R"j({"id":"a","result":{"answers":[],"error":"","exitCode":0},"version":6})j").size();
  // Pads the error so that the whole reply has exactly the wanted size. The overhead is 70 bytes,
  // so a size of 100 takes 30 letters, and an x needs no escape that would lengthen it.
  auto replyWithError = [&](std::size_t size) {
    BridgeResult result{0, std::string(size - overhead, 'x'), {}};
    return BridgeRPC::reply("a", result);
  };
  // The limit is inclusive: a reply of exactly this size goes out as it is.
  auto exact = replyWithError(static_cast<std::size_t>(largestFrame));
  EXPECT_EQ(exact.data.size(), static_cast<std::size_t>(largestFrame));
  EXPECT_EQ(exact.exitCode, 0);
  // One byte more and the result is replaced by a short failure, whose exit code is 1 although the
  // result held 0.
  auto over = replyWithError(static_cast<std::size_t>(largestFrame) + 1);
  EXPECT_EQ(
      over.data,
      R"j({"id":"a","result":{"answers":[],"error":"response serialization failed or exceeded the frame limit","exitCode":1},"version":6})j");
  EXPECT_EQ(over.exitCode, 1);
}

TEST(BridgeRPC, AFailureThatCannotBeEncodedIsTheFixedText) {
  // The bytes FF and FE never occur in UTF-8, so they cannot go into a JSON string. The fixed text
  // drops the id as well as the error.
  auto reply = BridgeRPC::failure("a", std::string("\xff\xfe", 2));
  EXPECT_EQ(reply.data, R"j({"version":6,"result":{"answers":[],"exitCode":1}})j");
  EXPECT_EQ(reply.exitCode, 1);
}

TEST(BridgeRPC, HandleStreamsOrAnswersWithAFinishedResult) {
  const std::string quiet = R"j({"version":6,"id":"q","command":{"ping":{}}})j";
  // A stream function may return a finished result in place of a stream; it is then sent as one
  // ordinary frame.
  BridgeStream finished = [](const BridgeCommand&) {
    return std::optional<BridgeStreamStart>(BridgeStreamStart{BridgeResult{1, "early", {}}});
  };
  // The command is a ping, which execute would answer without an error, so the text "early" proves
  // that the stream function was asked first.
  auto answered = BridgeRPC::handle(quiet, BridgeServices::execute, finished);
  ASSERT_TRUE(answered.frame());
  EXPECT_EQ(answered.frame()->bytes,
            R"j({"id":"q","result":{"answers":[],"error":"early","exitCode":1},"version":6})j");

  struct Three : BridgeResultStream {
    void run(const std::function<bool(const BridgeResult&)>& emit) override {
      // Emits exit codes 0, 1 and 2, and stops as soon as emit returns false, which tells it that
      // the receiver wants no more.
      for (int i = 0; i < 3 && emit(BridgeResult{i, std::nullopt, {}});) ++i;
    }
    void cancel() override {}
  };
  BridgeStream streaming = [](const BridgeCommand&) {
    return std::optional<BridgeStreamStart>(
        BridgeStreamStart{std::shared_ptr<BridgeResultStream>(std::make_shared<Three>())});
  };
  auto streamed = BridgeRPC::handle(quiet, BridgeServices::execute, streaming);
  ASSERT_FALSE(streamed.frame());
  std::vector<std::string> frames;
  std::get<std::shared_ptr<BridgeResponseStream>>(streamed.value)->run([&](const std::string& bytes) {
    frames.push_back(bytes);
    // True after the first frame and false after the second, so the third result is never emitted.
    return frames.size() < 2;
  });
  ASSERT_EQ(frames.size(), 2u);
  // Each streamed result is wrapped as a full reply with the request's id; exit code 1 marks it as
  // the second.
  EXPECT_EQ(frames[1], R"j({"id":"q","result":{"answers":[],"exitCode":1},"version":6})j");
}

}  // namespace
}  // namespace VenmoorSupport
