#include "keep_awake/loop.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/broadcast.hpp"
#include "async/doorbell.hpp"
#include "async/task_end.hpp"
#include "log/log.hpp"
#include "protocol/event.hpp"
#include "session/handle.hpp"
#include "session/mailbox.hpp"
#include "session/status_workers.hpp"

namespace plaxon::keep_awake {
namespace asio = boost::asio;

namespace {

constexpr auto kTick = std::chrono::seconds(60);

bool relevant(const protocol::Event& event) {
  const auto tag = protocol::event_tag(event);
  return tag == "status" || tag == "session_exited" || tag == "roster";
}

// A session slow to answer is not waited for past the answer limit: it
// counts as not busy this time.
asio::awaitable<bool> busy_now(const session::SessionServices& services) {
  auto gathered = co_await session::request_session_infos(services.registry->list(), session::kAnswerLimit);
  co_return std::any_of(gathered.answered.begin(), gathered.answered.end(),
                        [](const protocol::SessionInfo& info) { return session_is_busy(info); });
}

// The power query and the lease run their programs on the status workers;
// the task waits on a bell meanwhile.
asio::awaitable<void> evaluate(const session::SessionServices& services, const Tools& tools,
                               std::shared_ptr<LeaseState> state) {
  if (!co_await busy_now(services)) co_return;
  auto bell = std::make_shared<async::Doorbell>(co_await asio::this_coro::executor);
  session::post_status_work([state, tools, bell] {
    const auto env = paths::Environment::current();
    LeaseActions actions{
        .on_battery = [&] { return on_battery_power(tools, env); },
        .start_lease = [&] { return start_keep_awake_lease(tools, env); },
        .log = [](std::string_view text) { log::write(text); },
    };
    evaluate_busy(*state, actions);
    bell->ring();
  });
  co_await bell->wait();
}

// What the ticker and the event watcher tell the task; they may run on other
// threads of the pool.
struct Wakeups {
  explicit Wakeups(const asio::any_io_executor& executor) : bell(executor), ticker(executor) {}
  async::Doorbell bell;
  asio::steady_timer ticker;  // touched only by its own chain of waits
  Clock::time_point next_tick = Clock::now();
  std::atomic<bool> tick_due{true};
  std::atomic<bool> event_due{false};
  std::atomic<bool> closed{false};
  std::atomic<bool> stopped{false};
};

asio::awaitable<void> watch_events(session::EventBroadcast::Receiver events, std::shared_ptr<Wakeups> w) {
  for (;;) {
    auto item = co_await events.receive();
    if (std::holds_alternative<async::Closed>(item)) {
      w->closed = true;
      w->bell.ring();
      co_return;
    }
    if (auto* event = std::get_if<protocol::Event>(&item); event && !relevant(*event)) continue;
    w->event_due = true;  // a relevant event, or events were lost
    w->bell.ring();
  }
}

// Arms the next tick on the 60-second grid; ticks missed meanwhile are skipped.
void arm_ticker(const std::shared_ptr<Wakeups>& w) {
  const auto now = Clock::now();
  while (w->next_tick <= now) w->next_tick += kTick;
  w->ticker.expires_at(w->next_tick);
  w->ticker.async_wait([w](boost::system::error_code ec) {
    if (ec || w->stopped) return;
    w->tick_due = true;
    w->bell.ring();
    arm_ticker(w);
  });
}

}  // namespace

asio::awaitable<void> keep_awake_loop(session::SessionServices services, Tools tools) {
  const auto executor = co_await asio::this_coro::executor;
  auto w = std::make_shared<Wakeups>(executor);
  asio::co_spawn(executor, watch_events(services.events->subscribe(executor), w),
                 async::LogShortage{"the keep-awake event watch"});
  arm_ticker(w);  // the first tick is due at once
  auto state = std::make_shared<LeaseState>();
  while (!w->closed) {
    const bool tick = w->tick_due.exchange(false);
    const bool event = w->event_due.exchange(false);
    if (tick || event) {
      co_await evaluate(services, tools, state);
      continue;
    }
    co_await w->bell.wait();
  }
  w->stopped = true;
  asio::post(w->ticker.get_executor(), [w] { w->ticker.cancel(); });
}

}  // namespace plaxon::keep_awake
