// One-shot requests: size check, decoding (with the accessibility answer
// for an accessibility action that does not decode), execution and the
// response encoding every mode shares.
#include "Venmoor/Support/BridgeRPC.hpp"

#include <cstdio>

#include "QZSimulatorBridgeProtocol/BridgeEnvelope.hpp"
#include "Venmoor/Support/BridgeServer.hpp"

namespace VenmoorSupport {

using namespace QZSimulatorBridgeProtocol;

namespace {

constexpr const char* serializationFailed = "response serialization failed or exceeded the frame limit";
// The last resort when even the failure response cannot be encoded. It carries no id and no error
// text.
constexpr const char* fixedFailure = R"({"version":6,"result":{"answers":[],"exitCode":1}})";

// An empty frame is refused and the limit itself is allowed: 16777216 bytes pass, 16777217 do not.
bool fitsFrame(std::size_t size) { return size >= 1 && static_cast<std::int64_t>(size) <= largestFrame; }

// An exception and a wrong size both give nothing, which leaves the choice of fallback to the
// caller.
std::optional<std::string> encodeResponse(const std::optional<std::string>& id, const BridgeResult& result) {
  try {
    auto bytes = BridgeResponse::make(id, result).encoded();
    if (!fitsFrame(bytes.size())) return std::nullopt;
    return bytes;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool isShutdown(const BridgeCommand& command) {
  return std::holds_alternative<BridgeCommands::Shutdown>(command.value);
}

// A short write or failed flush returns 1 even when the request succeeded, because the caller did
// not get the whole reply.
int rpc(const std::string& request) {
  auto answer = BridgeRPC::process(request);
  if (std::fwrite(answer.data.data(), 1, answer.data.size(), stdout) != answer.data.size()) return 1;
  if (std::fputc('\n', stdout) == EOF) return 1;
  if (std::fflush(stdout) != 0) return 1;
  return answer.exitCode;
}

/// A decoded request's stream of results as encoded responses.
class ResponseStream : public BridgeResponseStream {
 public:
  // The request is kept for its id, which goes into each response of the stream.
  ResponseStream(BridgeRequest request, std::shared_ptr<BridgeResultStream> results)
      : request_(std::move(request)), results_(std::move(results)) {}
  void run(const std::function<bool(const std::string&)>& emit) override {
    results_->run([&](const BridgeResult& result) {
      auto bytes = encodeResponse(request_.id, result);
      // A result that cannot be encoded ends the stream, just as a refused emit does.
      if (!bytes) return false;
      return emit(*bytes);
    });
  }
  void cancel() override { results_->cancel(); }

 private:
  BridgeRequest request_;
  std::shared_ptr<BridgeResultStream> results_;
};

}  // namespace

// Encodes directly and does not go through reply, which calls this function when its own encoding
// fails and would otherwise recurse.
BridgeRPCReply BridgeRPC::failure(const std::optional<std::string>& id, const std::string& message) {
  auto bytes = encodeResponse(id, BridgeResult{1, message, {}});
  return BridgeRPCReply{bytes ? *bytes : std::string(fixedFailure), 1, false};
}

BridgeRPCReply BridgeRPC::reply(const std::optional<std::string>& id, const BridgeResult& result) {
  auto bytes = encodeResponse(id, result);
  // The exit code becomes 1 here, even if the command itself returned 0.
  if (!bytes) return failure(id, serializationFailed);
  return BridgeRPCReply{*bytes, result.exitCode, false};
}

BridgeRPCReply BridgeRPC::process(std::string_view data, const BridgeExecute& execute) {
  if (!fitsFrame(data.size())) return failure(std::nullopt, "invalid request size");
  BridgeRequest request;
  try {
    request = BridgeRequest::decode(data);
  } catch (const BridgeError& error) {
    // Decoding failed, so the id is looked up in the raw data to let the client match the failure
    // to its request.
    auto id = BridgeRequest::identity(data);
    if (auto axError = accessibilityRequestError(data))
      return reply(id, BridgeServices::undecodedAccessibility(*axError));
    return failure(id, error.description());
  }
  auto answer = reply(request.id, execute(request.command));
  // Uses the reply's exit code, not the command's: a shutdown whose response could not be encoded
  // does not stop the server.
  answer.shutdown = answer.exitCode == 0 && isShutdown(request.command);
  return answer;
}

// Decides between a stream and a single frame. A request that does not decode goes to process,
// which decodes again and builds the failure reply.
BridgeSocketResponse BridgeRPC::handle(std::string_view data, const BridgeExecute& execute,
                                       const BridgeStream& stream) {
  BridgeRequest request;
  try {
    request = BridgeRequest::decode(data);
  } catch (const BridgeError&) {
    auto answer = process(data, execute);
    return {BridgeSocketResponse::Frame{std::move(answer.data), answer.shutdown}};
  }
  auto start = stream(request.command);
  // No start means the command does not stream, so it is executed in the ordinary way.
  if (!start) {
    auto answer = process(data, execute);
    return {BridgeSocketResponse::Frame{std::move(answer.data), answer.shutdown}};
  }
  if (auto results = std::get_if<std::shared_ptr<BridgeResultStream>>(&start->value))
    return {std::shared_ptr<BridgeResponseStream>(std::make_shared<ResponseStream>(std::move(request), *results))};
  auto finished = std::get<BridgeResult>(start->value);
  // The stream ended before it began and left a finished result. Passing that in place of execute
  // reuses the encoding and size check without running the command a second time.
  auto answer = process(data, [&](const BridgeCommand&) { return finished; });
  return {BridgeSocketResponse::Frame{std::move(answer.data), false}};
}

std::optional<std::int32_t> BridgeRPC::run(const std::vector<std::string>& arguments) {
  if (arguments.size() < 2) return std::nullopt;
  if (arguments[1] == "rpc") {
    // A wrong argument count returns 1 and not nothing, since nothing would tell the caller that
    // this is no bridge mode.
    if (arguments.size() != 3) return 1;
    return rpc(arguments[2]);
  }
  if (arguments[1] == "serve") return BridgeServer::serveCommand(arguments);
  return std::nullopt;
}

}  // namespace VenmoorSupport
