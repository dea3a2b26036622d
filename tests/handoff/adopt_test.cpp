// What the adopting side checks before it uses a descriptor or pid named by
// a blob.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "daemon/handoff_in.hpp"

namespace plaxon::daemon {
namespace {

namespace fs = std::filesystem;

// Hands adopt_carried_listener, adopt_session and carried_starts descriptors that should and
// should not be taken, and compares the complete error text of each refusal. unix_socket supplies
// the socket cases and binds a name only when it has to listen. Ownership matters throughout: the
// test closes a refused listener, a refused session must close its own descriptor, and
// carried_starts may give one descriptor number to a single owner only.
int unix_socket(bool listening) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (listening) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;  // abstract name: nothing on disk
    const std::string name = "plaxon-adopt-test-" + std::to_string(::getpid());
    // Byte 0 of sun_path stays zero, which is what makes the name abstract; the length given to
    // bind counts that byte and the name, but no terminator.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  return fd;
}

TEST(AdoptListener, OnlyAListeningSocketIsTaken) {
  struct Case {
    const char* name;
    int fd;
    std::string error;  // empty: taken
  };
  const Case cases[] = {
      {"regular file", ::open("/proc/self/stat", O_RDONLY), "not a socket"},
      {"unbound socket", unix_socket(false), "not a listening socket"},
      {"closed", 1000, "not an open descriptor"},
      {"listening socket", unix_socket(true), ""},
  };
  for (const auto& c : cases) {
    auto adopted = adopt_carried_listener(c.fd);
    if (c.error.empty()) {
      ASSERT_TRUE(adopted) << c.name << ": " << adopted.error().to_string();
      // unix_socket sets neither flag, so both must come from the adoption.
      EXPECT_TRUE(::fcntl(adopted->get(), F_GETFD) & FD_CLOEXEC);
      EXPECT_TRUE(::fcntl(adopted->get(), F_GETFL) & O_NONBLOCK);
    } else {
      ASSERT_FALSE(adopted) << c.name;
      EXPECT_EQ(adopted.error().to_string(), "adopting the carried listener " + std::to_string(c.fd) + ": " + c.error)
          << c.name;
      if (c.fd != 1000) ::close(c.fd);
    }
  }
}

TEST(AdoptSession, RefusedBeforeAnythingStarts) {
  DaemonContext daemon;
  daemon.services.registry = std::make_shared<session::SessionRegistry>();
  struct Case {
    const char* name;
    int fd;
    std::int32_t pid;
    std::string error;
  };
  const int file = ::open("/proc/self/stat", O_RDONLY);
  const int tty = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  // A refused session closes its descriptor, so the two cases need one each. The test process is
  // not its own child either, so the first case also shows that the terminal check is reported
  // before the process check.
  const Case cases[] = {
      {"not a terminal", file, ::getpid(),
       "adopting session: descriptor " + std::to_string(file) + " is not a terminal"},
      {"no process", tty, 0, "adopting session: process 0 is not a child of this daemon"},
  };
  for (const auto& c : cases) {
    session::CarriedStart start;
    start.record.id = c.name;
    start.record.pid = c.pid;
    start.record.master_fd = c.fd;
    start.master.reset(c.fd);
    auto adopted = adopt_session(daemon, std::move(start));
    ASSERT_FALSE(adopted) << c.name;
    EXPECT_EQ(adopted.error().to_string(), c.error);
    EXPECT_EQ(::fcntl(c.fd, F_GETFD), -1) << c.name << ": the descriptor is closed";
  }
  EXPECT_EQ(daemon.services.registry->size(), 0u);
}

TEST(CarriedStarts, ADescriptorClaimedTwiceIsNotTakenTwice) {
  handoff::CarriedBlob blob;
  blob.blob.listener_fd = 40;
  // The second 41 repeats the first session's descriptor and 40 is the listener's, so only the
  // first session gets an owner. The numbers need not be open.
  for (const int fd : {41, 41, 40}) {
    protocol::CarriedSession s;
    s.master_fd = fd;
    blob.blob.sessions.push_back(s);
  }
  blob.bodies.resize(3);
  auto starts = carried_starts(blob);
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0].master.get(), 41);
  EXPECT_FALSE(starts[1].master);
  EXPECT_FALSE(starts[2].master);
  starts[0].master.release();  // not ours to close
}

}  // namespace
}  // namespace plaxon::daemon
