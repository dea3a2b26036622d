// Whole writes of gathered pieces through a pipe smaller than what is
// written, so that the writes come back short.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>

#include <string>
#include <thread>
#include <vector>

#include "base/fd_io.hpp"

namespace plaxon {
namespace {

TEST(WritevAll, WritesEveryPieceInOrderOrReportsTheFailure) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string a(150'000, 'a'), b(3, 'b'), c(100'000, 'c');
  std::vector<iovec> pieces = {{const_cast<char*>(a.data()), a.size()},
                               {nullptr, 0},
                               {const_cast<char*>(b.data()), b.size()},
                               {const_cast<char*>(c.data()), c.size()}};
  std::string got;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  });
  EXPECT_TRUE(writev_all(fds[1], pieces.data(), pieces.size()));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, a + b + c);

  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  std::vector<iovec> one = {{const_cast<char*>(b.data()), b.size()}};
  std::signal(SIGPIPE, SIG_IGN);  // the error, not the signal
  const auto failed = writev_all(fds[1], one.data(), one.size());
  ASSERT_FALSE(failed);
  ::close(fds[1]);
}

}  // namespace
}  // namespace plaxon
