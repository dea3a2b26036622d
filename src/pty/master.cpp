// Registering the pty master with the reactor and reading program output.
#include "pty/master.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace plaxon::pty {

namespace asio = boost::asio;

Result<std::shared_ptr<PtyMaster>> register_pty_master(const asio::any_io_executor& executor, proc::UniqueFd master) {
  asio::posix::stream_descriptor descriptor(executor);
  boost::system::error_code ec;
  // `master` still owns the number during assign, so a failure closes it through UniqueFd. Only
  // after success is it released, which leaves the stream descriptor as the single owner and
  // avoids a double close.
  descriptor.assign(master.get(), ec);
  if (ec) return fail(Error(ec.message()).context("registering the pty master"));
  master.release();
  return std::make_shared<PtyMaster>(std::move(descriptor));
}

asio::awaitable<Result<std::size_t>> read_master(PtyMaster& master, std::span<char> buffer) {
  for (;;) {
    // Reading comes before waiting, so output that is already there costs no trip through the
    // reactor. After a wait the loop reads again, since readiness is only a hint and the read may
    // still find nothing.
    const ssize_t n = ::read(master.native_handle(), buffer.data(), buffer.size());
    if (n >= 0) co_return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return fail_errno(errno);
    boost::system::error_code ec;
    co_await master.descriptor().async_wait(asio::posix::descriptor_base::wait_read,
                                            asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(Error(ec.message()));
  }
}

asio::awaitable<Status> wait_readable(PtyMaster& master) {
  boost::system::error_code ec;
  co_await master.descriptor().async_wait(asio::posix::descriptor_base::wait_read,
                                          asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Status(fail(Error(ec.message())));
  co_return Status{};
}

std::size_t read_available(PtyMaster& master, std::span<char> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n = ::read(master.native_handle(), buffer.data() + got, buffer.size() - got);
    // End of file, an empty terminal and errors other than EINTR all end the loop, keeping what
    // was gathered: with a 4096-byte buffer, a read of 1000 followed by EAGAIN returns 1000. A
    // result of 0 therefore does not mean end of file, as it does from read_master.
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return got;
}

}  // namespace plaxon::pty
