/*
 * Carries request and response frames over one connected socket, from the loop that waits for a
 * listener to the close in the destructor. A round trip takes the queue lock, sends, reads one
 * frame and checks it against the request; a failure is stored and rethrown to later round trips.
 * A result stream uses the same socket and lock, sends its request on the first next() and then
 * reads a frame per call. Cancelling either shuts the socket down, so the connection cannot serve
 * further exchanges.
 */
#include "QZSimulatorServices/bridge/VenmoorConnection.hpp"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZSimulatorServices/bridge/AXBridgeError.hpp"
#include "SimulatorIPC/IPC.hpp"

namespace QZSimulatorServices {

using QZControlCore::RunningSubprocess;
using QZControlCore::TerminationStatus;
using QZSimulatorBridgeProtocol::BridgeRequest;
using QZSimulatorBridgeProtocol::BridgeResponse;
using SimulatorIPC::IPCError;

namespace {

std::string text(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void setReceiveWindow(int fd, double seconds) {
  timeval value = VenmoorConnection::receiveWindow(seconds);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0)
    throw AXBridgeError::guestFailure(std::string("could not set the socket's receive timeout: ") +
                                      std::strerror(errno));
}

}  // namespace

VenmoorConnection::~VenmoorConnection() { ::close(fileDescriptor_); }

std::optional<int> VenmoorConnection::defaultAttempt(const std::string& path) {
  try {
    return SimulatorIPC::IPCSocket::connect(path, attemptTimeoutSeconds);
  } catch (const IPCError&) {
    return std::nullopt;
  }
}

// 2.25 gives 2 s and 250000 us; taking the whole seconds out first keeps the microseconds below
// one million, as timeval requires.
timeval VenmoorConnection::receiveWindow(double seconds) {
  double whole = std::floor(seconds);
  return timeval{static_cast<time_t>(whole), static_cast<suseconds_t>((seconds - whole) * 1000000.0)};
}

int VenmoorConnection::connect(const std::string& path, double timeout, const std::optional<RunningSubprocess>& guest,
                               BridgeServiceScope scope, const Attempt& attempt) {
  // The path and its terminating zero must both fit, so a path of exactly the capacity is refused.
  if (path.size() >= static_cast<std::size_t>(SimulatorIPC::IPCSocket::pathCapacity))
    throw AXBridgeError::socketPathTooLong(path, SimulatorIPC::IPCSocket::pathCapacity);
  // Looked at only after a failed attempt and its pause, so even a timeout of 0 tries once, and a
  // slow attempt can run past it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  for (;;) {
    if (auto fd = attempt(path)) return *fd;
    if (guest) {
      if (auto status = guest->observedTerminationStatus()) {
        auto [signal, code] = terminationCause(status);
        // In the shared scope an exit with code 0 is no death and the loop goes on trying until
        // the deadline; in the exclusive scope an exit counts whatever its code. A status that
        // yields neither signal nor code counts in neither scope.
        bool died = signal.has_value() || (code && (scope == BridgeServiceScope::exclusive || *code != 0));
        if (died) {
          // A listener may have appeared between the failed attempt and the status check, so one
          // more attempt decides before the death is reported.
          if (auto fd = attempt(path)) return *fd;
          throw AXBridgeError::guestDiedBeforeBinding(guest->processIdentifier, signal, code, path);
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(attemptPause));
    if (std::chrono::steady_clock::now() >= deadline)
      throw AXBridgeError::guestFailure("timed out connecting to the serve socket at " + path);
  }
}

void VenmoorConnection::writeFrame(int fd, std::span<const std::uint8_t> payload) {
  try {
    SimulatorIPC::IPCSocket::writeFrame(fd, payload);
  } catch (const IPCError& e) {
    if (e.kind() == IPCError::Kind::failed)
      throw AXBridgeError::guestFailure(std::string("socket write failed: ") + std::strerror(e.errnoValue()));
    if (e.kind() == IPCError::Kind::closed) throw AXBridgeError::guestFailure("socket write returned 0");
    throw AXBridgeError::guestFailure("socket write failed: " + e.description());
  }
}

std::vector<std::uint8_t> VenmoorConnection::readFrame(int fd, const std::optional<RunningSubprocess>& guest,
                                                       std::optional<double> receiveTimeout) {
  try {
    return SimulatorIPC::IPCSocket::readFrame(fd);
  } catch (const IPCError& e) {
    switch (e.kind()) {
      case IPCError::Kind::failed:
        throw AXBridgeError::guestFailure(std::string("socket read failed: ") + std::strerror(e.errnoValue()));
      case IPCError::Kind::closed:
        throw AXBridgeError::guestFailure(socketClosedMessage(guest));
      case IPCError::Kind::timedOut:
        // Only a caller that set its own limit gets guestNotAnswering; without one the text names
        // the 30 seconds of defaultReceiveWindow.
        if (receiveTimeout) throw AXBridgeError::guestNotAnswering(*receiveTimeout);
        throw AXBridgeError::guestFailure("serve read timed out after 30s with no data");
      default:
        throw AXBridgeError::guestFailure("socket read failed: " + e.description());
    }
  }
}

std::optional<std::vector<std::uint8_t>> VenmoorConnection::readFrameUnlessClosed(
    int fd, const std::optional<RunningSubprocess>& guest) {
  for (;;) {
    char byte = 0;
    // Peeking leaves the byte in the socket, so readFrame still sees the frame from its start. A
    // close seen here falls between frames and is a normal end, while one inside a frame fails in
    // readFrame.
    ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK);
    if (got == 0) return std::nullopt;
    if (got == 1) return readFrame(fd, guest, std::nullopt);
    if (errno == EINTR) continue;
    throw AXBridgeError::guestFailure(std::string("socket read failed: ") + std::strerror(errno));
  }
}

// Signal first, exit code second, at most one of them set; a guest with no recorded status gives
// neither.
std::pair<std::optional<int>, std::optional<int>> VenmoorConnection::terminationCause(
    const std::optional<TerminationStatus>& status) {
  if (!status) return {std::nullopt, std::nullopt};
  if (status->kind() == TerminationStatus::Kind::signalled) return {status->signal(), std::nullopt};
  if (status->kind() == TerminationStatus::Kind::exited) return {std::nullopt, status->exitCode()};
  return {std::nullopt, std::nullopt};
}

std::string VenmoorConnection::socketClosedMessage(const std::optional<RunningSubprocess>& process) {
  if (!process) return "serve socket closed by peer";
  auto [signal, code] = terminationCause(process->observedTerminationStatus());
  return socketClosedMessage(process->processIdentifier, signal, code);
}

std::string VenmoorConnection::socketClosedMessage(std::optional<std::int32_t> pid, std::optional<int> signal,
                                                   std::optional<int> exitCode) {
  if (!pid) return "serve socket closed by peer";
  return "serve socket closed by peer: the guest (pid " + std::to_string(*pid) + ") " + exitPhrase(signal, exitCode);
}

std::string VenmoorConnection::exchange(const std::string& request, std::optional<double> receiveTimeout) {
  // After a failure a late response could still arrive and be taken for the answer to the next
  // request, so the connection stays failed for good.
  if (terminalError_) std::rethrow_exception(terminalError_);
  std::string response;
  try {
    // Decoded before anything is written, so a request that does not decode never reaches the
    // guest; it still ends the connection through the catch below.
    auto decoded = BridgeRequest::decode(request);
    if (receiveTimeout) setReceiveWindow(fileDescriptor_, *receiveTimeout);
    writeFrame(fileDescriptor_, bytes(request));
    response = text(readFrame(fileDescriptor_, guest(), receiveTimeout));
    BridgeResponse::validate(response, decoded);
  } catch (...) {
    terminalError_ = std::current_exception();
    throw;
  }
  // The response is already validated, so a failure to restore the default window does not spoil
  // it: the error is kept for the next exchange to throw.
  if (receiveTimeout) {
    try {
      setReceiveWindow(fileDescriptor_, defaultReceiveWindow);
    } catch (...) {
      terminalError_ = std::current_exception();
    }
  }
  return response;
}

std::string VenmoorConnection::roundTrip(const std::string& request, std::optional<double> receiveTimeout,
                                         std::stop_token cancel) {
  int fd = fileDescriptor_;
  // Registered before the lock is taken, so a stop also acts while this call waits its turn.
  // shutdown wakes a blocked read or write but leaves the descriptor open until the destructor, so
  // its number cannot be reused meanwhile.
  std::stop_callback onCancel(cancel, [fd] { ::shutdown(fd, SHUT_RDWR); });
  std::lock_guard serial(queue_);
  try {
    return exchange(request, receiveTimeout);
  } catch (...) {
    // The shutdown surfaces as an ordinary socket failure, so the stop token decides whether the
    // caller sees that or a cancellation.
    if (cancel.stop_requested()) throw QZControlCore::CancellationError();
    throw;
  }
}

std::unique_ptr<VenmoorResultStream> VenmoorConnection::stream(const BridgeRequest& request) {
  return std::make_unique<VenmoorResultStream>(shared_from_this(), request);
}

VenmoorResultStream::VenmoorResultStream(std::shared_ptr<VenmoorConnection> connection, BridgeRequest request)
    : connection_(std::move(connection)), request_(std::move(request)) {}

// Takes no lock, because a blocked next() holds it and would keep the cancel waiting.
void VenmoorResultStream::cancel() { ::shutdown(connection_->fileDescriptor_, SHUT_RDWR); }

std::optional<QZSimulatorBridgeProtocol::BridgeResult> VenmoorResultStream::next() {
  if (ended_) return std::nullopt;
  std::lock_guard serial(connection_->queue_);
  int fd = connection_->fileDescriptor_;
  try {
    if (!started_) {
      started_ = true;
      // A zero timeval lifts the receive limit, since results may come with any gap between them.
      timeval none{0, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
      VenmoorConnection::writeFrame(fd, bytes(request_.encoded()));
    }
    auto frame = VenmoorConnection::readFrameUnlessClosed(fd, connection_->guest());
    if (!frame) {
      ended_ = true;
      return std::nullopt;
    }
    return BridgeResponse::decode(text(*frame), request_).result;
  } catch (...) {
    // The failure is thrown once; later calls return nothing.
    ended_ = true;
    throw;
  }
}

}  // namespace QZSimulatorServices
