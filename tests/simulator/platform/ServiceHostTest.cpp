// The device's service host ends with its services: once the host is gone no
// handler runs, no connection is held and nothing listens. A runtime whose
// connection threads outlived it read what its end had freed.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/XPC.hpp"
#include "platform/XPCServiceHost.hpp"

namespace {

using simplat::XPCObject;
using simplat::XPCServiceHost;

struct Served {
  std::atomic<bool> started{false}, returned{false};
};

/// True when the peer has closed the socket (or shut it down).
bool ended(int socket) {
  pollfd ready{socket, POLLIN, 0};
  if (::poll(&ready, 1, 0) <= 0) return false;
  char byte;
  return ::recv(socket, &byte, 1, MSG_DONTWAIT) == 0;
}

TEST(ServiceHost, NoConnectionIsServedPastTheHostsEnd) {
  char pattern[] = "/tmp/service-host.XXXXXX";
  std::string directory = ::mkdtemp(pattern);
  std::filesystem::create_directories(directory + "/data/simplat");
  auto udid = "HOST-" + std::to_string(::getpid());
  auto held = std::make_shared<Served>();
  auto plain = std::make_shared<Served>();
  int heldClient = -1, plainClient = -1;
  {
    XPCServiceHost host(simplat::DeviceDirectory(directory), udid);
    // A kept connection whose handler reads until its client goes, and a
    // plain service whose client keeps its connection open.
    ASSERT_TRUE(host.vendConnections("test.held", [held](int socket, const simplat::XPCFrame&) {
      held->started = true;
      while (simplat::readXPCFrame(socket)) {}
      held->returned = true;
    }));
    ASSERT_TRUE(host.vend("test.plain", [plain](const simplat::XPCObjectPtr&) -> simplat::XPCObjectPtr {
      plain->started = true;
      return XPCObject::dictionary();
    }));
    heldClient = XPCServiceHost::connect(udid, "test.held");
    plainClient = XPCServiceHost::connect(udid, "test.plain");
    ASSERT_GE(heldClient, 0);
    ASSERT_GE(plainClient, 0);
    ASSERT_TRUE(simplat::writeXPCFrame(heldClient, {1, 0, false, XPCObject::dictionary()}));
    ASSERT_TRUE(simplat::writeXPCFrame(plainClient, {1, 0, true, XPCObject::dictionary()}));
    ASSERT_TRUE(simplat::readXPCFrame(plainClient));  // its connection is being served
    pollfd never{-1, 0, 0};
    while (!held->started) ::poll(&never, 0, 5);  // the handler runs
  }
  EXPECT_TRUE(held->returned) << "a handler still runs after the host's end";
  EXPECT_TRUE(ended(heldClient)) << "a kept connection is still open after the host's end";
  EXPECT_TRUE(ended(plainClient)) << "a connection is still open after the host's end";
  EXPECT_LT(XPCServiceHost::connect(udid, "test.plain"), 0) << "a service still listens after the host's end";
  EXPECT_EQ(held.use_count(), 1) << "the handler is still held after the host's end";
  EXPECT_EQ(plain.use_count(), 1) << "the handler is still held after the host's end";
  ::close(heldClient);
  ::close(plainClient);
  std::filesystem::remove_all(directory);
}

}  // namespace
