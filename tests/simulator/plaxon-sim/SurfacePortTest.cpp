// The framebuffer hand-off message and its send over the simulated Mach
// calls, to a service registered in a scratch world's bootstrap/.
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "plaxon-sim/SurfacePort.hpp"

namespace PlaxonSim {
namespace {

// Pins the message byte for byte. The stream passed to make as 3 lands at byte 40, the offset the
// send tests below copy four bytes from, and the whole message is the 44 bytes their recvmsg calls
// expect. A change of layout has to be carried into those tests too.
TEST(SurfaceMessage, FixedLayout) {
  auto bytes = SurfaceMessage::make(0x1234, 0x5678, 3).bytes();
  const std::uint8_t expected[44] = {0x13, 0, 0, 0x80, 44, 0,    0,    0,    0x34, 0x12, 0, 0, 0, 0,    0,
                                     0,    0, 0, 0,    0,  0x6D, 0x69, 0x53, 0x6B, 1,    0, 0, 0, 0x78, 0x56,
                                     0,    0, 0, 0,    0,  0,    0,    0,    17,   0,    3, 0, 0, 0};
  EXPECT_EQ(std::memcmp(bytes.data(), expected, 44), 0);
}

class SurfacePortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the pattern must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/surface-test.XXXXXX";
    root_ = ::mkdtemp(pattern);
    ::setenv("SIMPLAT_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    // listener_ stays -1 in a test that registers no service, and then there is nothing to close.
    if (listener_ >= 0) ::close(listener_);
    std::filesystem::remove_all(root_);
  }

  /// A service of the given queue depth in bootstrap/.
  void registerService(const std::string& name) {
    std::filesystem::create_directories(root_ + "/bootstrap");
    // SOCK_SEQPACKET keeps message boundaries, so one recvmsg returns exactly one sent message.
    listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (root_ + "/bootstrap/" + name).c_str());
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The backlog lets a connection complete before anyone accepts it. That is why the tests can
    // call make first and accept afterwards on a single thread.
    ASSERT_EQ(::listen(listener_, 4), 0);
  }

  // A port around an anonymous memory file of 4096 bytes. The size serves as the mark by which a
  // receiver recognises the descriptor.
  static simplat::mach_port_t surface() {
    int fd = ::memfd_create("surface", MFD_CLOEXEC);
    EXPECT_EQ(::ftruncate(fd, 4096), 0);
    return simplat::makePort(fd);
  }

  std::string root_;
  int listener_ = -1;
};

TEST_F(SurfacePortTest, LookUpFailuresAreLoggedAndGiveNoPort) {
  EXPECT_EQ(SurfacePort::make("com.example.screens"), nullptr);  // no bootstrap/ at all
  // Now bootstrap/ exists but holds only another name, so the second lookup fails on the name and
  // not on the directory.
  registerService("com.example.other");
  EXPECT_EQ(SurfacePort::make("com.example.screens"), nullptr);
}

TEST_F(SurfacePortTest, SendHandsTheSurfaceOverWithItsStream) {
  registerService("com.example.screens");
  auto port = SurfacePort::make("com.example.screens");
  ASSERT_NE(port, nullptr);
  int receiver = ::accept(listener_, nullptr, nullptr);
  ASSERT_GE(receiver, 0);
  auto right = surface();
  port->send(right, 7);
  EXPECT_EQ(simplat::portDescriptor(right), -1) << "the moved right belongs to the receiver";

  // Larger than the message, so an overlong one would show up as a count above 44 instead of being
  // cut to fit.
  std::uint8_t bytes[64];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec part{bytes, sizeof bytes};
  msghdr in{};
  in.msg_iov = &part;
  in.msg_iovlen = 1;
  in.msg_control = control;
  in.msg_controllen = sizeof control;
  ASSERT_EQ(::recvmsg(receiver, &in, 0), 44);
  std::uint32_t stream;
  std::memcpy(&stream, bytes + 40, 4);
  EXPECT_EQ(stream, 7u);
  auto* cmsg = CMSG_FIRSTHDR(&in);
  ASSERT_NE(cmsg, nullptr);
  // A descriptor passed over a socket arrives as a new number in the receiving process, so the
  // file is identified by its size. The receiver owns this copy and closes it.
  int fd;
  std::memcpy(&fd, CMSG_DATA(cmsg), sizeof fd);
  struct stat info {};
  ASSERT_EQ(::fstat(fd, &info), 0);
  EXPECT_EQ(info.st_size, 4096);
  ::close(fd);
  ::close(receiver);
}

TEST_F(SurfacePortTest, ASurfaceIsSentAsARightMadeForItAndNoSurfaceSendsNothing) {
  registerService("com.example.screens");
  auto port = SurfacePort::make("com.example.screens");
  ASSERT_NE(port, nullptr);
  int receiver = ::accept(listener_, nullptr, nullptr);
  ASSERT_GE(receiver, 0);
  port->send(simplat::IOSurfaceRef{}, 3);  // logged, nothing sent
  auto shown = simplat::IOSurface::create(8, 6);
  port->send(shown, 4);

  std::uint8_t bytes[64];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec part{bytes, sizeof bytes};
  msghdr in{};
  in.msg_iov = &part;
  in.msg_iovlen = 1;
  in.msg_control = control;
  in.msg_controllen = sizeof control;
  // The first message waiting must carry stream 4. Had the empty surface been sent, stream 3 would
  // be read here instead.
  ASSERT_EQ(::recvmsg(receiver, &in, 0), 44);
  std::uint32_t stream;
  std::memcpy(&stream, bytes + 40, 4);
  EXPECT_EQ(stream, 4u);
  int fd;
  std::memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&in)), sizeof fd);
  auto received = simplat::IOSurface::adopt(fd);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->id(), shown->id());
  ::close(receiver);
}

TEST_F(SurfacePortTest, AFullQueueTimesOutAndReleasesTheRight) {
  registerService("com.example.screens");
  auto port = SurfacePort::make("com.example.screens");
  ASSERT_NE(port, nullptr);
  int receiver = ::accept(listener_, nullptr, nullptr);  // never reads
  // The kernel raises this to its own minimum, which is still small enough for the queue to fill
  // quickly.
  int bufferSize = 1;
  ::setsockopt(simplat::portDescriptor(port->destination()), SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
  auto result = simplat::KERN_SUCCESS;
  // The bound ends the loop even if the queue never fills. Each send waits at most 10
  // milliseconds.
  for (int i = 0; i < 10000 && result == simplat::KERN_SUCCESS; ++i) {
    auto message = SurfaceMessage::make(port->destination(), surface(), 1);
    result = simplat::mach_msg(&message, simplat::MACH_SEND_MSG | simplat::MACH_SEND_TIMEOUT, 44, 0, 0, 10, 0);
  }
  EXPECT_EQ(result, simplat::MACH_SEND_TIMED_OUT);
  // The queue is still full, so this send cannot deliver. The right must be given up all the same,
  // or each failed send would leave a descriptor open.
  auto right = surface();
  port->send(right, 1);
  EXPECT_EQ(simplat::portDescriptor(right), -1);
  ::close(receiver);
}

}  // namespace
}  // namespace PlaxonSim
