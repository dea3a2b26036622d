/*
 * Builds the errors raised around the accessibility guest and decodes its reply bytes. Each
 * factory pairs a kind with a readable sentence and keeps the raw detail, such as a message, path,
 * timeout or pid, beside it, so callers can act on the value without parsing text. A reply that
 * can't be parsed has its own helper, which turns the protocol error into an ordinary guest
 * failure naming the request.
 */
#include "QZSimulatorServices/bridge/AXBridgeError.hpp"

#include <cstdio>

#include "QZSimulatorBridgeProtocol/CodingText.hpp"

namespace QZSimulatorServices {

AXBridgeError AXBridgeError::readerUnavailable(const std::string& message) {
  return {Kind::readerUnavailable, message, 0,
          "The axbridge guest reader could not bind the simulator's accessibility runtime: " + message};
}

AXBridgeError AXBridgeError::frontmostUnresolved(QZSimulatorBridgeProtocol::BridgeAXFrontmostMethod method,
                                                 const std::string& reason) {
  AXBridgeError error{Kind::frontmostUnresolved, reason, 0,
                      "axbridge could not resolve the frontmost application using the " +
                          std::string(QZSimulatorBridgeProtocol::rawValue(method)) + " strategy: " + reason};
  // Set after construction because the constructor call carries no strategy; the same is done with
  // the pid in the factories below.
  error.method_ = method;
  return error;
}

namespace {
// Completes a sentence with or without a pid: 42 gives "with pid 42", and no pid gives "at that
// point".
std::string application(std::optional<std::int32_t> pid) {
  return pid ? "with pid " + std::to_string(*pid) : "at that point";
}
}  // namespace

AXBridgeError AXBridgeError::applicationUnavailable(std::optional<std::int32_t> pid) {
  AXBridgeError error{
      Kind::applicationUnavailable, {}, 0, "The axbridge guest found no readable application " + application(pid)};
  error.pid_ = pid;
  return error;
}

AXBridgeError AXBridgeError::applicationNotResponding(std::optional<std::int32_t> pid) {
  AXBridgeError error{
      Kind::applicationNotResponding,
      {},
      0,
      "The application " + application(pid) + " did not respond to an accessibility request before it timed out"};
  error.pid_ = pid;
  return error;
}

AXBridgeError AXBridgeError::assertionFailed(const std::string& message) {
  return {Kind::assertionFailed, message, 0, "The axbridge guest refused the write: " + message};
}

AXBridgeError AXBridgeError::guestFailure(const std::string& message) {
  return {Kind::guestFailure, message, 0, "The axbridge guest failed: " + message};
}

AXBridgeError AXBridgeError::guestNotAnswering(double after) {
  char text[96];
  // One decimal is printed, so 30 reads "30.0s", while the error keeps the unrounded value. The
  // call never writes past the buffer and always ends the text.
  std::snprintf(text, sizeof text, "The axbridge guest did not answer within %.1fs", after);
  return {Kind::guestNotAnswering, {}, after, text};
}

// A signal takes precedence over an exit code, and signal 0 counts as none: signal 9 with code 0
// reads "was killed by signal 9", while signal 0 with code 3 reads "exited with code 3". With
// neither, the phrase says that no status was recorded.
std::string exitPhrase(std::optional<int> signal, std::optional<int> exitCode) {
  if (signal && *signal != 0) return "was killed by signal " + std::to_string(*signal);
  if (exitCode) return "exited with code " + std::to_string(*exitCode);
  return "is gone, with no exit status recorded";
}

AXBridgeError AXBridgeError::guestDiedBeforeBinding(std::int32_t pid, std::optional<int> signal,
                                                    std::optional<int> exitCode, const std::string& path) {
  // The socket path is kept as the error's detail as well as in the sentence.
  return {Kind::guestDiedBeforeBinding, path, 0,
          "The axbridge guest (pid " + std::to_string(pid) + ") " + exitPhrase(signal, exitCode) +
              " before binding its serve socket at " + path};
}

AXBridgeError AXBridgeError::socketPathTooLong(const std::string& path, int limit) {
  // The length is counted in bytes, not characters, as the socket address limit is.
  return {Kind::socketPathTooLong, path, 0,
          "The axbridge serve socket path is " + std::to_string(path.size()) + " bytes, over the " +
              std::to_string(limit) + "-byte sockaddr_un limit, so no guest can be reached at it: " + path};
}

AXBridgeError AXBridgeError::bridgeUnavailable() {
  return {Kind::bridgeUnavailable, {}, 0, "The Venmoor guest binary was not found in the server's Resources directory"};
}

AXBridgeReply AXBridgeReply::fromBytes(std::string_view bytes,
                                       const QZSimulatorBridgeProtocol::BridgeAXRequest& request) {
  // Parsing happens inside the callback, so the helper sees its failures together with the
  // request. The reply also records the full size of the input in bytes.
  return decoding(request, [&] {
    return AXBridgeReply{QZSimulatorBridgeProtocol::fromJSONText<QZSimulatorBridgeProtocol::BridgeAXAnswer>(bytes),
                         static_cast<std::int64_t>(bytes.size())};
  });
}

AXBridgeError AXBridgeReply::unparseable(const QZSimulatorBridgeProtocol::BridgeError& error,
                                         const QZSimulatorBridgeProtocol::BridgeAXRequest& request) {
  // The request's verb leads the message, and guestFailure adds its own opening, giving "The
  // axbridge guest failed: ", the verb, then the parse error in brackets.
  return AXBridgeError::guestFailure(std::string(QZSimulatorBridgeProtocol::rawValue(request.verb())) +
                                     ": unparseable guest response (" + error.description() + ")");
}

}  // namespace QZSimulatorServices
