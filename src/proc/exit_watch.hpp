// Observing child exits on the reactor: the pidfd becomes readable when the
// child ends, then the child is reaped with waitpid. No thread is parked per
// child. Kept apart from spawn.hpp so plain users need no Asio.
#pragma once

#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "proc/spawn.hpp"

namespace plaxon::proc {

/// Completes when `child` has ended and has been reaped; takes its pidfd.
/// The result is the exit status, or the error of waiting.
boost::asio::awaitable<Result<ExitStatus>> wait_exit(Child child);

/// The same as a callback: `handler` runs on `executor` once the child ended.
void async_wait_exit(const boost::asio::any_io_executor& executor, Child child,
                     std::function<void(Result<ExitStatus>)> handler);

}  // namespace plaxon::proc
