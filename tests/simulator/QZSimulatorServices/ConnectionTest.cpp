// The guest connection against a scripted peer on a socket pair.
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "QZControlCore/TestSupport.hpp"
#include "QZControlCore/subprocess/HostSubprocess.hpp"
#include "QZSimulatorServices/bridge/AXBridgeError.hpp"
#include "QZSimulatorServices/bridge/VenmoorConnection.hpp"
#include "QZSimulatorServices/bridge/VenmoorStaging.hpp"
#include "SimulatorIPC/IPC.hpp"

namespace QZSimulatorServices {
namespace {

namespace fs = std::filesystem;
using namespace QZSimulatorBridgeProtocol;
using QZControlCore::errorOf;

// Peer plays the guest by hand: it holds one end of a Unix socket pair, decoding requests and
// encoding answers there, while the connection under test holds the other. A round trip blocks its
// caller, so a test that has to answer in the meantime does so from a second thread and joins it
// before the Peer goes away. The connect test needs no Peer; it dials paths that nobody serves and
// compares the error texts.
struct Peer {
  int guest = -1;
  std::shared_ptr<VenmoorConnection> connection;
  Peer() {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    guest = fds[1];
    // Peer closes only fds[1]; fds[0] is left to the connection from here on.
    connection = std::make_shared<VenmoorConnection>(fds[0], BridgeGuestOwnership{});
  }
  ~Peer() { ::close(guest); }
  BridgeRequest read() {
    auto frame = SimulatorIPC::IPCSocket::readFrame(guest);
    return BridgeRequest::decode(std::string(frame.begin(), frame.end()));
  }
  void answer(const BridgeResponse& response) {
    auto text = response.encoded();
    // The view points into text, so the encoded string has to stay in a named local until the
    // write is done.
    SimulatorIPC::IPCSocket::writeFrame(guest, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
};

std::string ping(const std::string& id) { return BridgeRequest::make({BridgeCommands::Ping{}}, id).encoded(); }

// The peer stays silent, so the first round trip runs out its 0.2 seconds. The second must then
// report that same first error, whatever arrives on the socket.
TEST(VenmoorConnectionTest, AFailedRoundTripFailsTheConnectionForGood) {
  Peer peer;
  auto first = errorOf([&] { peer.connection->roundTrip(ping("A"), 0.2); });
  EXPECT_EQ(first, "The axbridge guest did not answer within 0.2s");
  // This answer carries the second request's own identity, so a connection that was still in use
  // could match it and complete the round trip.
  std::thread late([&] { peer.answer(BridgeResponse::make("B", {})); });
  EXPECT_EQ(errorOf([&] { peer.connection->roundTrip(ping("B"), 0.2); }), first);
  late.join();
}

TEST(VenmoorConnectionTest, ResponsesAreCheckedAndClosedSocketsExplained) {
  {
    // Each case builds a new Peer, because a connection that has failed once stays failed.
    Peer peer;
    std::thread guest([&] {
      peer.read();
      peer.answer(BridgeResponse::make("OTHER", {}));
    });
    // Caught by type rather than through errorOf, to compare the protocol error's own description.
    try {
      peer.connection->roundTrip(ping("A"), std::nullopt);
      // Reached only if the round trip returns; without this line a missing error would pass
      // unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const BridgeProtocolError& e) {
      EXPECT_EQ(e.description(), "mismatchedResponse");
    }
    guest.join();
  }
  {
    Peer peer;
    // The request is read first, so the stream ends while the caller is waiting for its answer. A
    // shutdown leaves the descriptor open, and Peer's destructor can still close it exactly once.
    std::thread guest([&] {
      peer.read();
      ::shutdown(peer.guest, SHUT_RDWR);
    });
    EXPECT_EQ(errorOf([&] { peer.connection->roundTrip(ping("A"), std::nullopt); }),
              "The axbridge guest failed: serve socket closed by peer");
    guest.join();
  }
  EXPECT_EQ(VenmoorConnection::socketClosedMessage(812, 9, std::nullopt),
            "serve socket closed by peer: the guest (pid 812) was killed by signal 9");
}

TEST(VenmoorConnectionTest, AStreamYieldsEveryResultUntilTheGuestCloses) {
  Peer peer;
  auto request = BridgeRequest::make({BridgeCommands::Ping{}}, "S");
  std::thread guest([&] {
    peer.read();
    // All three answers repeat the request's identity "S". Codes 1 and 2 show that a nonzero exit
    // code does not end the stream; only the shutdown after the loop does.
    for (int code = 0; code < 3; ++code) peer.answer(BridgeResponse::make("S", {code, {}, {}}));
    ::shutdown(peer.guest, SHUT_RDWR);
  });
  auto results = peer.connection->stream(request);
  std::vector<std::int32_t> codes;
  while (auto result = results->next()) codes.push_back(result->exitCode);
  EXPECT_EQ(codes, (std::vector<std::int32_t>{0, 1, 2}));
  guest.join();
}

TEST(VenmoorConnectionTest, ConnectEndsEarlyWhenTheGuestDiedBeforeListening) {
  // An array rather than a pointer to a literal, since mkdtemp writes the final name into it.
  char pattern[] = "/tmp/venmoor-connect.XXXXXX";
  fs::path dir = ::mkdtemp(pattern);
  auto path = (dir / "g.sock").string();
  QZControlCore::Subprocess exits{"/bin/sh",
                                  {"-c", "exit 1"},
                                  QZControlCore::Subprocess::Environment::exact({}),
                                  QZControlCore::Subprocess::LaunchMode::defaultMode};
  QZControlCore::HostSubprocessLauncher host;
  auto running = exits.launch(host, QZControlCore::Output<std::monostate>::nullDevice(),
                              QZControlCore::Output<std::monostate>::nullDevice(), QZControlCore::Input::closed());
  // Collecting the status first means the process has already ended when connect is called, so the
  // outcome does not depend on timing.
  running.terminationStatus();
  EXPECT_EQ(errorOf([&] { VenmoorConnection::connect(path, 10, running, BridgeServiceScope::exclusive); }),
            "The axbridge guest (pid " + std::to_string(running.processIdentifier) +
                ") exited with code 1 before binding its serve socket at " + path);
  // With no process to watch, the 0.25 second limit is what ends the attempt.
  EXPECT_EQ(errorOf([&] { VenmoorConnection::connect(path, 0.25, std::nullopt, BridgeServiceScope::shared); }),
            "The axbridge guest failed: timed out connecting to the serve socket at " + path);
  // The directory name is 27 bytes, the slash adds 1 and 104 - 27 - 1 = 76 letters follow, giving
  // exactly 104. That is already too long, as the terminating null needs a byte as well.
  std::string tooLong = dir.string() + "/" + std::string(104 - dir.string().size() - 1, 'x');
  EXPECT_EQ(errorOf([&] { VenmoorConnection::connect(tooLong, 1, std::nullopt, BridgeServiceScope::shared); }),
            "The axbridge serve socket path is 104 bytes, over the 104-byte sockaddr_un limit, so no guest can be "
            "reached at it: " +
                tooLong);

  // A socket directory reached through a link is not this user's own.
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  // The link's target is a real directory, so the link alone makes prepare throw.
  EXPECT_THROW(VenmoorSocket::prepare((dir / "link").string()), SimulatorIPC::IPCError);
  // Nothing exists at this path yet, which prepare accepts.
  EXPECT_NO_THROW(VenmoorSocket::prepare((dir / "fresh").string()));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace QZSimulatorServices
