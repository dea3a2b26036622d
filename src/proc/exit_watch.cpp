// Exit observation through pidfd readiness (see exit_watch.hpp).
#include "proc/exit_watch.hpp"

#include <sys/wait.h>

#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace plaxon::proc {

namespace asio = boost::asio;

// Takes the child by value, so the coroutine owns it across suspensions.
asio::awaitable<Result<ExitStatus>> wait_exit(Child child) {
  if (!child.pidfd) co_return fail("waiting for process {}: no pidfd", child.pid);
  const auto executor = co_await asio::this_coro::executor;
  // The descriptor takes over the pidfd and closes it however the coroutine ends.
  asio::posix::stream_descriptor pidfd(executor, child.pidfd.release());
  for (;;) {
    boost::system::error_code ec;
    co_await pidfd.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(Error(ec.message()).context(fmt::format("waiting for process {}", child.pid)));
    int status = 0;
    // WNOHANG keeps the reactor's thread from blocking; an answer of 0 or EINTR goes back to
    // waiting. This call reaps the child, so nothing else may wait for the same pid, or it fails
    // here with ECHILD.
    const pid_t done = waitpid(child.pid, &status, WNOHANG);
    if (done == child.pid) co_return ExitStatus::from_wait_status(status);
    if (done < 0 && errno != EINTR)
      co_return fail(Error::errno_error(errno).context(fmt::format("waiting for process {}", child.pid)));
  }
}

void async_wait_exit(const asio::any_io_executor& executor, Child child,
                     std::function<void(Result<ExitStatus>)> handler) {
  // The child and the handler are moved into the spawned work, so the caller need not keep either
  // alive.
  asio::co_spawn(executor, wait_exit(std::move(child)),
                 [handler = std::move(handler)](std::exception_ptr error, Result<ExitStatus> result) {
                   // An escaped exception becomes an ordinary error, so the handler hears of that
                   // outcome too.
                   if (error) result = fail("waiting for a child: unexpected exception");
                   handler(std::move(result));
                 });
}

}  // namespace plaxon::proc
