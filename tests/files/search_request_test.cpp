// The request side of a search: a "cancel" entered in the registry reaches
// a search that is running on its worker, and the one reply says so. The
// search is a stand-in that runs until it sees the flag, as a search of a
// very large tree would.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "files/search_request.hpp"
#include "temp_tree.hpp"

namespace plaxon::files {
namespace {

namespace asio = boost::asio;
namespace ctl = protocol::control;
using namespace std::chrono_literals;

TEST(SearchRequest, ACancelReachesTheRunningSearchAndItsReplySaysCanceled) {
  TempTree tree;
  asio::io_context io;
  auto registry = std::make_shared<subscriptions::CancelRegistry>();
  auto token = std::make_shared<CancelToken>();
  registry->enter(21, make_cancel_signal(token));

  std::vector<protocol::Control> replies;  // on the io thread only
  Replies r{.control = [&](protocol::Control c) { return replies.push_back(std::move(c)), true; },
            .event = [](protocol::Event) { return true; },
            .chunk = [](protocol::FileChunk) { return true; },
            .open = [] { return true; }};
  std::promise<void> started;
  SearchRun until_canceled = [&](const std::filesystem::path&, const std::string&, std::uint64_t,
                                 const std::atomic<bool>& cancel, const OnBatch&) {
    started.set_value();
    // Bounded only so that a cancel that never arrives fails the test.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!cancel.load() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    return SearchSummary{0, false, cancel.load()};
  };

  ctl::FsSearch request;
  request.root = tree.root().string();
  request.query = "main";
  request.limit = 10;
  request.seq = 21;
  asio::co_spawn(io,
                 run_search(request, token, {}, r, registry, std::make_shared<SearchSemaphore>(1),
                            std::make_shared<OpenRoots>(), until_canceled),
                 asio::detached);
  std::thread runner([&] { io.run(); });
  started.get_future().wait();
  asio::post(io, [&] { EXPECT_TRUE(registry->cancel(21)); });
  runner.join();

  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], protocol::Control(ctl::FsSearched{0, false, true, 21}));
  EXPECT_FALSE(registry->cancel(21));  // the ended search left the registry
}

}  // namespace
}  // namespace plaxon::files
