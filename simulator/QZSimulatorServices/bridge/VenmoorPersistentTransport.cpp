/*
 * Keeps one connection to a serving guest per simulator and scope, and sends requests over it.
 * exchange() calls roundTrip(), which gets the link from connection(); the first caller there has
 * the connector run establish(), while callers arriving meanwhile wait on the same shared future.
 * establish() adopts or spawns a guest. Each connection attempt has a generation number, so that a
 * late failure cannot discard a newer connection. Streams go around this cache and get a guest of
 * their own.
 */
#include "QZSimulatorServices/bridge/VenmoorPersistentTransport.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/process/SimulatorSubprocessLauncher.hpp"
#include "QZSimulatorControl/shared/SimulatorErrors.hpp"
#include "QZSimulatorServices/bridge/VenmoorStaging.hpp"
#include "SimulatorIPC/IPC.hpp"

namespace QZSimulatorServices {

using namespace QZSimulatorBridgeProtocol;
using QZControlCore::RunningSubprocess;

namespace {

constexpr int idleTimeoutSeconds = 300;
constexpr double spawnConnectTimeout = 10;
constexpr double adoptionConnectTimeout = 0.25;
constexpr double probeWindow = 0.25;

void log(const std::shared_ptr<QZSimulatorControl::Simulator>& simulator, const std::string& line) {
  if (auto logger = simulator->logger()) logger->log(line);
}

// A guest that answered the ping. The descriptor is still open, and whoever receives this takes
// over closing it.
struct Adopted {
  int fd;
};
// No guest could be reached at the path, so establish() may start one there.
struct Absent {};
// Something accepted the connection but did not answer the ping properly in time; its path is
// taken, so establish() moves to a private one.
struct Busy {};
using RunningBridge = std::variant<Adopted, Absent, Busy>;

// Takes ownership of fd: it is handed back open inside Adopted, or closed before Busy is returned.
// A time-out, a broken frame, an undecodable response and a non-zero ping result all count as
// Busy.
RunningBridge probe(int fd) {
  // The short window must be set before the ping is sent, or a guest occupied with another client
  // could hold up the read for much longer than a quarter of a second.
  timeval window = VenmoorConnection::receiveWindow(probeWindow);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &window, sizeof window);
  try {
    auto ping = BridgeRequest::make({BridgeCommands::Ping{}}, makeBridgeUUID());
    auto encoded = ping.encoded();
    VenmoorConnection::writeFrame(fd, {reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size()});
    auto frame = VenmoorConnection::readFrame(fd, std::nullopt, std::nullopt);
    auto response = BridgeResponse::decode(std::string(frame.begin(), frame.end()), ping);
    if (response.result.exitCode == 0) {
      // The probe's window would otherwise stay on the socket and cut off ordinary requests that
      // take longer than 0.25 seconds.
      timeval held = VenmoorConnection::receiveWindow(VenmoorConnection::defaultReceiveWindow);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &held, sizeof held);
      return Adopted{fd};
    }
  } catch (const std::exception&) {}
  ::close(fd);
  return Busy{};
}

RunningBridge runningBridge(const std::string& path) {
  std::error_code error;
  // symlink_status() does not follow links, so a dangling link also counts as existing and goes on
  // to the connection attempt. The error code overload keeps a failed lookup from throwing.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) return Absent{};
  // An overlong path is reported as absent, which sends establish() on to spawn(), whose own check
  // raises socketPathTooLong.
  if (path.size() >= static_cast<std::size_t>(SimulatorIPC::IPCSocket::pathCapacity)) return Absent{};
  int fd = -1;
  try {
    fd = VenmoorConnection::connect(path, adoptionConnectTimeout, std::nullopt, BridgeServiceScope::exclusive);
  } catch (const std::exception&) {
    // A socket file can outlive its guest. A refused or timed-out connection therefore means the
    // same as no file at all.
    return Absent{};
  }
  return probe(fd);
}

// Starts a guest and connects to it within spawnConnectTimeout. The guest gets an empty
// environment, no input and discarded output, so the socket is the one channel for its answers.
// When the connection fails, a private guest is terminated while a shared one is left running, and
// the error is rethrown either way.
std::shared_ptr<VenmoorConnection> spawn(const std::shared_ptr<QZSimulatorControl::Simulator>& simulator,
                                         const std::string& helperPath, const std::string& socketPath,
                                         BridgeServiceScope scope, BridgeGuestOwnership::Kind ownership) {
  QZControlCore::Subprocess guest{
      helperPath, VenmoorPersistentTransport::serveArguments(socketPath, scope, idleTimeoutSeconds),
      QZControlCore::Subprocess::Environment::exact({}), QZControlCore::Subprocess::LaunchMode::defaultMode};
  QZSimulatorControl::SimulatorSubprocessLauncher launcher(simulator);
  RunningSubprocess running =
      guest.launch(launcher, QZControlCore::Output<std::monostate>::nullDevice(),
                   QZControlCore::Output<std::monostate>::nullDevice(), QZControlCore::Input::closed());
  int fd = -1;
  try {
    // The comparison includes equality because a socket address also needs room for the
    // terminating zero. The check sits inside the try block so that its error gets the same
    // logging and clean-up as a failed connection.
    if (socketPath.size() >= static_cast<std::size_t>(SimulatorIPC::IPCSocket::pathCapacity))
      throw AXBridgeError::socketPathTooLong(socketPath, SimulatorIPC::IPCSocket::pathCapacity);
    fd = VenmoorConnection::connect(socketPath, spawnConnectTimeout, running, scope);
  } catch (const QZControlCore::ControlCoreError& e) {
    log(simulator, "Could not reach the Venmoor guest just spawned on " + socketPath + ": " + e.description());
    // A private guest nobody can reach would otherwise wait out its idle
    // time-out; repeated failures must not pile such guests up.
    if (ownership == BridgeGuestOwnership::Kind::privateToThisHost) running.terminate(SIGTERM, 2.0);
    throw;
  }
  // The process handle travels with the connection, together with the ownership kind that says
  // whether the guest belongs to this host alone.
  return std::make_shared<VenmoorConnection>(fd, BridgeGuestOwnership{ownership, running});
}

// Exclusive scope goes straight to a new private guest. Shared scope looks at the simulator's
// well-known path first and ends in one of three ways: adopt the guest there, start a private one
// beside it when it is busy, or start the shared one when none answers.
std::shared_ptr<VenmoorConnection> establish(const std::weak_ptr<QZSimulatorControl::Simulator>& weak,
                                             BridgeServiceScope scope) {
  auto simulator = weak.lock();
  if (!simulator) throw QZSimulatorControl::WeakTargetError::simulator();
  auto helper = venmoorPath(*simulator);
  if (!helper) throw AXBridgeError::bridgeUnavailable();
  const auto& directory = VenmoorSocket::directory();
  // Must come before a path in the directory is probed or handed to a guest, since the sockets
  // rely on the directory being private.
  VenmoorSocket::prepare(directory);
  if (scope == BridgeServiceScope::exclusive)
    return spawn(simulator, *helper, VenmoorSocket::privatePath(directory), BridgeServiceScope::exclusive,
                 BridgeGuestOwnership::Kind::privateToThisHost);
  auto shared = VenmoorSocket::sharedPath(directory, simulator->udid());
  auto found = runningBridge(shared);
  if (auto adopted = std::get_if<Adopted>(&found)) {
    log(simulator, "Adopted the Venmoor guest already serving on " + shared);
    // The process handle stays empty because this host did not start the guest.
    return std::make_shared<VenmoorConnection>(adopted->fd,
                                               BridgeGuestOwnership{BridgeGuestOwnership::Kind::shared, {}});
  }
  if (std::holds_alternative<Busy>(found)) {
    auto privatePath = VenmoorSocket::privatePath(directory);
    log(simulator,
        "The Venmoor guest on " + shared + " is serving another client; starting a private one on " + privatePath);
    return spawn(simulator, *helper, privatePath, BridgeServiceScope::exclusive,
                 BridgeGuestOwnership::Kind::privateToThisHost);
  }
  return spawn(simulator, *helper, shared, BridgeServiceScope::shared, BridgeGuestOwnership::Kind::shared);
}

class SimulatorBridgeConnector final : public BridgeConnector {
 public:
  SimulatorBridgeConnector(std::weak_ptr<QZSimulatorControl::Simulator> simulator, BridgeServiceScope scope)
      : simulator_(std::move(simulator)), scope_(scope) {}
  std::shared_ptr<BridgeConnection> connection() override { return establish(simulator_, scope_); }
  std::shared_ptr<VenmoorConnection> streamConnection() override {
    // Streams get an exclusive guest whatever the connector's own scope is, so a long stream does
    // not occupy the guest that ordinary requests use.
    return establish(simulator_, BridgeServiceScope::exclusive);
  }

 private:
  // Weak because the simulator's command cache leads to the transport, which owns this connector;
  // a strong pointer back would close a cycle. establish() throws WeakTargetError once the
  // simulator is gone.
  std::weak_ptr<QZSimulatorControl::Simulator> simulator_;
  BridgeServiceScope scope_;
};

// One table per simulator; the lock guards the map, not the transports in it, which do their own
// locking.
struct BridgeTransportsByScope {
  std::mutex lock;
  std::map<BridgeServiceScope, std::shared_ptr<VenmoorPersistentTransport>> transports;
};

}  // namespace

// With a time-out of 300, shared scope gives "serve <path> --idle-timeout 300"; exclusive scope
// appends "--exit-on-disconnect 1", so a private guest ends with its client instead of idling for
// five minutes.
std::vector<std::string> VenmoorPersistentTransport::serveArguments(const std::string& socketPath,
                                                                    BridgeServiceScope scope, int idleTimeout) {
  std::vector<std::string> arguments{"serve", socketPath, "--idle-timeout", std::to_string(idleTimeout)};
  if (scope == BridgeServiceScope::exclusive) {
    arguments.push_back("--exit-on-disconnect");
    arguments.push_back("1");
  }
  return arguments;
}

// Returns the link with the generation it belongs to, which the caller must pass to drop(). A set
// connectionTask_ means that a connection is being made or is already held; in both cases its
// future is copied and waited on outside the lock.
std::pair<std::uint64_t, std::shared_ptr<BridgeConnection>> VenmoorPersistentTransport::connection() {
  std::unique_lock guard(lock_);
  if (connectionTask_) {
    auto generation = connectionGeneration_;
    auto task = *connectionTask_;
    guard.unlock();
    return {generation, task.get()};
  }
  // The number is raised and the future stored under one lock, so another thread cannot see a new
  // future with an old generation.
  auto generation = ++connectionGeneration_;
  std::promise<std::shared_ptr<BridgeConnection>> promise;
  connectionTask_ = promise.get_future().share();
  // Connecting can take seconds, and drop() locks the same non-recursive mutex, so the lock must
  // be released before either happens.
  guard.unlock();
  try {
    auto made = connector_->connection();
    promise.set_value(made);
    return {generation, made};
  } catch (...) {
    // Waiters receive the same exception as the thread that tried to connect. The drop then clears
    // the failed future; left in place, it would rethrow this error to later requests as well.
    promise.set_exception(std::current_exception());
    drop(generation);
    throw;
  }
}

// Forgets the connection only if it is still the current one. Say two requests fail on generation
// 3: the first drops it, a new request opens generation 4, and the second request's drop(3) then
// changes nothing. The link object itself lives on while a running round trip holds its pointer.
void VenmoorPersistentTransport::drop(std::uint64_t generation) {
  std::lock_guard guard(lock_);
  if (connectionGeneration_ == generation) connectionTask_.reset();
}

std::pair<BridgeResult, std::int64_t> VenmoorPersistentTransport::roundTrip(const BridgeRequest& request,
                                                                            std::optional<double> receiveTimeout,
                                                                            std::stop_token cancel) {
  // Stays outside the try block because a failed connection attempt has already been dropped by
  // the thread that made it.
  auto [generation, link] = connection();
  try {
    auto response = link->roundTrip(request.encoded(), receiveTimeout, cancel);
    auto decoded = BridgeResponse::decode(response, request);
    // After a shutdown the guest is going away, and some links may not be kept between round
    // trips. Dropping them here makes the next request connect afresh.
    if (std::holds_alternative<BridgeCommands::Shutdown>(request.command.value) || !link->mayBeHeldBetweenRoundTrips())
      drop(generation);
    return {std::move(decoded.result), static_cast<std::int64_t>(response.size())};
  } catch (...) {
    // After a failure the stream may still hold part of an answer, so a decoding error costs the
    // connection too and not just a socket error.
    drop(generation);
    throw;
  }
}

// Control reaches the second roundTrip() only when the command may be retried. The first one has
// dropped its connection by then, so the repeat normally runs on a new one with the same request
// and UUID. Errors from the second attempt go to the caller unchanged.
std::pair<BridgeResult, std::int64_t> VenmoorPersistentTransport::exchange(const BridgeRequest& request,
                                                                           std::optional<double> receiveTimeout,
                                                                           std::stop_token cancel) {
  try {
    return roundTrip(request, receiveTimeout, cancel);
  } catch (const AXBridgeError& e) {
    // A guest that does not answer is not asked again, even for commands that may be retried.
    if (e.kind() == AXBridgeError::Kind::guestNotAnswering || !request.command.mayRetry()) throw;
  } catch (const QZControlCore::CancellationError&) {
    throw QZControlCore::CancellationError();
  } catch (...) {
    // Once a stop has been requested, a failure is reported as a cancellation and not retried,
    // whatever the exception was.
    if (cancel.stop_requested()) throw QZControlCore::CancellationError();
    if (!request.command.mayRetry()) throw;
  }
  return roundTrip(request, receiveTimeout, cancel);
}

// Passes no stop token, so accessibility requests cannot be cancelled through this path. A
// decoding error arrives here after exchange() has applied its retry rule, and is then tied to the
// request that caused it.
AXBridgeReply VenmoorPersistentTransport::reply(const BridgeAXRequest& request, std::optional<double> receiveTimeout) {
  auto envelope = BridgeRequest::make(command(request), makeBridgeUUID());
  try {
    auto [result, frameBytes] = exchange(envelope, receiveTimeout);
    return AXBridgeReply{accessibilityAnswer(result), frameBytes};
  } catch (const BridgeDecodingError& e) {
    throw AXBridgeReply::unparseable(e, request);
  }
}

// Uses neither the held connection nor its generation, and a failed stream is not retried.
std::unique_ptr<AXAnswerStream> VenmoorPersistentTransport::stream(const BridgeAXRequest& request) {
  auto connection = connector_->streamConnection();
  auto envelope = BridgeRequest::make(command(request), makeBridgeUUID());
  return std::make_unique<AXAnswerStream>(connection->stream(envelope), request);
}

// An empty result ends the stream, whereas a result without an accessibility answer throws through
// accessibilityAnswer(), so the two cannot be confused.
std::optional<BridgeAXAnswer> AXAnswerStream::next() {
  std::optional<BridgeResult> result;
  try {
    result = results_->next();
  } catch (const BridgeDecodingError& e) {
    throw AXBridgeReply::unparseable(e, request_);
  }
  if (!result) return std::nullopt;
  return accessibilityAnswer(*result);
}

BridgeAXAnswer accessibilityAnswer(const BridgeResult& result) {
  if (auto answer = result.accessibility()) return *answer;
  throw AXBridgeError::guestFailure(result.error ? *result.error : "accessibility returned no answer");
}

// Making a transport does not connect; that waits for its first request. Looking up and filling
// the slot under one lock gives concurrent callers the same transport, and so one shared
// connection.
std::shared_ptr<VenmoorPersistentTransport> venmoorTransport(
    const std::shared_ptr<QZSimulatorControl::Simulator>& simulator, BridgeServiceScope scope) {
  auto table = simulator->commandCache().resolve<BridgeTransportsByScope>(
      [] { return std::make_shared<BridgeTransportsByScope>(); });
  std::lock_guard guard(table->lock);
  // operator[] inserts a null pointer for a scope not seen before, which the test below then
  // fills.
  auto& slot = table->transports[scope];
  if (!slot)
    slot = std::make_shared<VenmoorPersistentTransport>(
        std::make_shared<SimulatorBridgeConnector>(std::weak_ptr(simulator), scope));
  return slot;
}

}  // namespace QZSimulatorServices
