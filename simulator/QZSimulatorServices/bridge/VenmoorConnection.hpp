// One connected socket from the server to a serving guest: request frames
// out, response frames in, every exchange checked against its request and
// serialised with the connection's others; socket failures become
// AXBridgeError texts, and a closed socket is explained by what became of
// the guest process. Also the connect loop that waits for a guest to
// listen. Every call blocks its caller.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "QZControlCore/subprocess/RunningSubprocess.hpp"
#include "QZSimulatorBridgeProtocol/BridgeEnvelope.hpp"

namespace QZSimulatorServices {

enum class BridgeServiceScope { shared, exclusive };

/// Who owns the guest at the other end: a private guest this server
/// started, or the simulator's shared guest (started here, or found serving).
struct BridgeGuestOwnership {
  enum class Kind { privateToThisHost, shared };
  Kind kind = Kind::shared;
  std::optional<QZControlCore::RunningSubprocess> process;
};

/// How the persistent transport uses a connection.
class BridgeConnection {
 public:
  virtual ~BridgeConnection() = default;
  virtual bool mayBeHeldBetweenRoundTrips() const = 0;
  /// One request out, one response in; the response's bytes. A stopped
  /// `cancel` ends a blocked exchange with CancellationError.
  virtual std::string roundTrip(const std::string& request, std::optional<double> receiveTimeout,
                                std::stop_token cancel = {}) = 0;
};

class VenmoorConnection;

/// The results of a request whose guest answers with several responses.
class VenmoorResultStream {
 public:
  VenmoorResultStream(std::shared_ptr<VenmoorConnection> connection, QZSimulatorBridgeProtocol::BridgeRequest request);
  ~VenmoorResultStream() { cancel(); }
  /// The next result; nothing when the guest closed the stream. Throws the
  /// failure that ended it.
  std::optional<QZSimulatorBridgeProtocol::BridgeResult> next();
  /// Shuts the socket down; a blocked next() ends at once.
  void cancel();

 private:
  std::shared_ptr<VenmoorConnection> connection_;
  QZSimulatorBridgeProtocol::BridgeRequest request_;
  bool started_ = false;
  bool ended_ = false;
};

class VenmoorConnection final : public BridgeConnection, public std::enable_shared_from_this<VenmoorConnection> {
 public:
  static constexpr double defaultReceiveWindow = 30;
  static constexpr double attemptPause = 0.1;
  static constexpr int attemptTimeoutSeconds = 30;

  using Attempt = std::function<std::optional<int>(const std::string&)>;
  /// One IPCSocket::connect with a 30-second socket time-out; errors count as
  /// no connection.
  static std::optional<int> defaultAttempt(const std::string& path);

  VenmoorConnection(int fileDescriptor, BridgeGuestOwnership ownership)
      : fileDescriptor_(fileDescriptor), ownership_(std::move(ownership)) {}
  ~VenmoorConnection() override;

  int fileDescriptor() const { return fileDescriptor_; }
  const BridgeGuestOwnership& ownership() const { return ownership_; }
  bool mayBeHeldBetweenRoundTrips() const override {
    return ownership_.kind == BridgeGuestOwnership::Kind::privateToThisHost;
  }
  std::string roundTrip(const std::string& request, std::optional<double> receiveTimeout,
                        std::stop_token cancel = {}) override;
  std::unique_ptr<VenmoorResultStream> stream(const QZSimulatorBridgeProtocol::BridgeRequest& request);

  /// Waits up to `timeout` seconds for a listener at `path`, trying every
  /// 100 ms; ends early when the given guest died before listening.
  static int connect(const std::string& path, double timeout,
                     const std::optional<QZControlCore::RunningSubprocess>& guest, BridgeServiceScope scope,
                     const Attempt& attempt = defaultAttempt);
  static void writeFrame(int fd, std::span<const std::uint8_t> payload);
  static std::vector<std::uint8_t> readFrame(int fd, const std::optional<QZControlCore::RunningSubprocess>& guest,
                                             std::optional<double> receiveTimeout);
  /// Nothing when the peer closed cleanly before a new frame began.
  static std::optional<std::vector<std::uint8_t>> readFrameUnlessClosed(
      int fd, const std::optional<QZControlCore::RunningSubprocess>& guest);
  static std::string socketClosedMessage(const std::optional<QZControlCore::RunningSubprocess>& process);
  static std::string socketClosedMessage(std::optional<std::int32_t> pid, std::optional<int> signal,
                                         std::optional<int> exitCode);
  static std::pair<std::optional<int>, std::optional<int>> terminationCause(
      const std::optional<QZControlCore::TerminationStatus>& status);
  /// Whole seconds and the microseconds of the fraction, truncated.
  static timeval receiveWindow(double seconds);

 private:
  friend class VenmoorResultStream;
  std::string exchange(const std::string& request, std::optional<double> receiveTimeout);
  const std::optional<QZControlCore::RunningSubprocess>& guest() const { return ownership_.process; }

  int fileDescriptor_;
  BridgeGuestOwnership ownership_;
  std::mutex queue_;
  std::exception_ptr terminalError_;
};

}  // namespace QZSimulatorServices
