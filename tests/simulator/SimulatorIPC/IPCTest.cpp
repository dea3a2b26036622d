/*
 * Drives real Unix sockets, files and forked processes to pin how framed messages, socket paths,
 * listeners and private directories behave. Frame tests write into one end of a connected pair and
 * read from the other, while listener tests bind paths in a throwaway folder. Most refusals are
 * compared as exact text, which errorText takes from the thrown IPCError.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "SimulatorIPC/IPC.hpp"

namespace SimulatorIPC {
namespace {

namespace fs = std::filesystem;

// An end holding -1 counts as closed already. A test that closes an end itself has to store -1, or
// the destructor would close that number again after the system may have given it to another
// descriptor.
struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    a = fds[0];
    b = fds[1];
  }
  ~SocketPair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
};

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp fills in the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/ipc-test.XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Only IPCError becomes text; another exception passes through and fails the test. A body that
// throws nothing gives "no error", so a missing refusal shows up as a plain mismatch.
std::string errorText(auto&& body) {
  try {
    body();
  } catch (const IPCError& e) {
    return e.description();
  }
  return "no error";
}

TEST(IPCFrameTest, FramesOfOneByteToSixteenMebibytesRoundTripAndOthersAreRefused) {
  for (std::int64_t size : {std::int64_t{1}, std::int64_t{256}, IPCFrame::maximumSize}) {
    SocketPair pair;
    Bytes payload(static_cast<std::size_t>(size));
    // Multiplying by 7 and keeping the low byte gives 0, 7, 14 and so on (index 37 gives 259,
    // stored as 3), so lost or shifted bytes change the comparison.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    // The writer needs its own thread: a 16 MiB frame doesn't fit the socket's buffer, so the
    // write blocks until the reader drains it.
    std::thread writer([&] { IPCSocket::writeFrame(pair.a, payload); });
    EXPECT_EQ(IPCSocket::readFrame(pair.b), payload) << size;
    writer.join();
  }
  SocketPair pair;
  for (std::int64_t size : {std::int64_t{0}, IPCFrame::maximumSize + 1}) {
    Bytes payload(static_cast<std::size_t>(size));
    EXPECT_EQ(errorText([&] { IPCSocket::writeFrame(pair.a, payload); }), "invalid frame size " + std::to_string(size));
  }
  // Nothing reached the socket.
  IPCSocket::setTimeout(pair.b, 1);
  ::shutdown(pair.a, SHUT_WR);
  // A header sent by either refused write would be read here first and give a different outcome.
  // Reaching the end of the stream shows that both were refused before sending.
  EXPECT_EQ(errorText([&] { IPCSocket::readFrame(pair.b); }), "socket closed by peer");
}

TEST(IPCFrameTest, HeadersAreCheckedBeforeAnythingIsRead) {
  struct Case {
    Bytes header;
    std::string outcome;
  };
  // The four bytes are read with the highest first: {0, 0, 1, 0} is 1 * 256, and {1, 0, 0, 0} is
  // 16777216, the largest size accepted. For a header of the wrong length the text names that
  // length, here 3.
  const Case cases[] = {
      {{0, 0, 1, 0}, "256"},
      {{1, 0, 0, 0}, "16777216"},
      {{1, 0, 0, 1}, "invalid frame size 16777217"},
      {{0, 0, 0, 0}, "invalid frame size 0"},
      {{0, 0, 1}, "invalid frame size 3"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = std::to_string(IPCFrame::size(c.header));
    } catch (const IPCError& e) {
      got = e.description();
    }
    EXPECT_EQ(got, c.outcome);
  }
}

TEST(IPCSocketTest, ReadsFailOnPeerCloseAndTimeOut) {
  {
    SocketPair pair;
    // Half of a four-byte header, then the close.
    std::uint8_t partial[] = {0, 0};
    ::send(pair.a, partial, 2, 0);
    ::close(pair.a);
    pair.a = -1;
    EXPECT_EQ(errorText([&] { IPCSocket::readFrame(pair.b); }), "socket closed by peer");
  }
  {
    SocketPair pair;
    // A complete header announcing 9 bytes, followed by only two of them, so the close falls
    // inside the payload.
    std::uint8_t partial[] = {0, 0, 0, 9, 'a', 'b'};
    ::send(pair.a, partial, sizeof partial, 0);
    ::close(pair.a);
    pair.a = -1;
    EXPECT_EQ(errorText([&] { IPCSocket::readFrame(pair.b); }), "socket closed by peer");
  }
  {
    SocketPair pair;
    IPCSocket::setTimeout(pair.b, 1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(errorText([&] { IPCSocket::readFrame(pair.b); }), "socket timed out");
    // Slightly under the full second, so that timer rounding can't fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  }
}

TEST(IPCSocketTest, PathsAreLimitedToTheirUTF8Bytes) {
  TempDir dir;
  std::string base = dir.path.string() + "/";
  // The folder and slash take 21 bytes, so 82 letters fill the path up to 103 bytes, the longest
  // accepted; one more is refused.
  std::string ok = base + std::string(103 - base.size(), 'a');
  std::string tooLong = base + std::string(104 - base.size(), 'a');
  EXPECT_EQ(IPCSocket::connect(ok, 1), std::nullopt);  // tried, nobody listens
  EXPECT_EQ(errorText([&] { IPCSocket::connect(tooLong, 1); }),
            "socket path is 104 bytes, over the 104-byte sockaddr_un limit: " + tooLong);
  // "é" is two bytes.
  std::string accented = base + std::string(102 - base.size(), 'a') + "\xC3\xA9";
  // 102 bytes plus the two of the accented letter make 104, though the path has only 103
  // characters. Counting characters would let it through.
  EXPECT_EQ(errorText([&] { IPCListener::bind(accented, 4); }),
            "socket path is 104 bytes, over the 104-byte sockaddr_un limit: " + accented);
}

TEST(IPCListenerTest, ALiveListenerKeepsThePathAndADeadOneLosesIt) {
  TempDir dir;
  std::string path = (dir.path / "g.sock").string();
  // Another process binds and dies without cleaning up.
  pid_t child = ::fork();
  if (child == 0) {
    // Leaving through _exit runs no destructors, so the socket file stays behind with nobody
    // listening.
    auto listener = IPCListener::bind(path, 4);
    ::_exit(listener ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(fs::exists(path));
  {
    auto first = IPCListener::bind(path, 4);
    ASSERT_NE(first, nullptr);
    auto fd = IPCSocket::connect(path, 1);
    ASSERT_TRUE(fd);
    ::close(*fd);
    pid_t other = ::fork();
    // A path held by a live listener is answered with nullptr and not with an exception; the child
    // reports that through its exit status.
    if (other == 0) ::_exit(IPCListener::bind(path, 4) == nullptr ? 0 : 1);
    ::waitpid(other, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a second listener was bound while the first lives";
  }
  // Leaving the scope destroyed the listener, which removes its socket but leaves the lock file in
  // place.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(path + ".lock"));
}

TEST(IPCListenerTest, OnlyAStaleSocketIsReplaced) {
  TempDir dir;
  std::string path = (dir.path / "g.sock").string();
  { std::ofstream(path) << "data"; }
  // An ordinary file at the path is not taken for a leftover socket: the bind fails and the file
  // stays.
  EXPECT_EQ(errorText([&] { IPCListener::bind(path, 4); }), "bind failed: Address already in use");
  EXPECT_TRUE(fs::is_regular_file(path));
}

TEST(IPCSocketTest, PrivateDirectories) {
  TempDir dir;
  auto wide = dir.path / "wide";
  fs::create_directory(wide);
  ::chmod(wide.c_str(), 0755);
  // With false the directory is only checked; with true, below, its mode is changed to 0700.
  EXPECT_EQ(errorText([&] { IPCSocket::requirePrivateDirectory(wide, false); }),
            wide.string() + " is not private to this user");
  IPCSocket::requirePrivateDirectory(wide, true);
  struct stat info {};
  ::stat(wide.c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  auto link = dir.path / "link";
  fs::create_directory_symlink(wide, link);
  // The link is refused even though its target is private by now and repair is allowed.
  EXPECT_EQ(errorText([&] { IPCSocket::requirePrivateDirectory(link, true); }),
            link.string() + " is not private to this user");
  EXPECT_NO_THROW(IPCSocket::requirePrivateDirectory(dir.path / "missing", false));

  auto made = dir.path / "a" / "b";
  IPCSocket::prepareDirectory(made);
  ::stat(made.c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace SimulatorIPC
