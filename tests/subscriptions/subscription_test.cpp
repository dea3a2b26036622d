/*
 * Covers the thin layer around the registry: the extra capability a key calls for, subscribing and
 * unsubscribing by text, and the table of running searches that can be cancelled by id.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <boost/asio/io_context.hpp>

#include "subscriptions/cancel_registry.hpp"
#include "subscriptions/resource.hpp"
#include "subscriptions/subscription.hpp"

namespace plaxon::subscriptions {
namespace {

// "view:host" must match exactly, so "view:hostx" needs nothing extra, while git and head keys
// share one capability.
TEST(Subscription, ExtraCapabilityByKey) {
  struct Case {
    const char* key;
    std::optional<std::string_view> cap;
  } cases[] = {{"view:host", "view"}, {"view:hostx", std::nullopt}, {"git:/r", "git"},
               {"head:/r", "git"},    {"status:", std::nullopt},    {"fs:/r", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(extra_capability(c.key), c.cap) << c.key;
}

TEST(Subscription, SubscribeAnswersTheStoredKeyAndUnsubscribeAcceptsAnyText) {
  boost::asio::io_context io;
  ResourceRegistry registry;
  auto [tx, rx] = async::make_channel<protocol::Event>(io.get_executor());
  auto sub = subscribe_resource(registry, "status:", std::nullopt, "c_1", tx);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->resource, "status:");
  EXPECT_TRUE(sub->gap);
  // Subscribing parses the key and passes the parser's error on; unsubscribing ignores text that
  // names no resource.
  EXPECT_EQ(subscribe_resource(registry, "nowhere", 1, "c_1", tx).error().to_string(),
            "watch root must be absolute: nowhere");
  unsubscribe_resource(registry, "never subscribed", "c_1");
  unsubscribe_resource(registry, "status:", "c_1");
  auto entry = registry.find("status:");
  std::lock_guard lock(entry->resource->mutex);
  EXPECT_TRUE(entry->resource->state.subscribers.empty());
  EXPECT_TRUE(entry->resource->state.idle_since);
}

TEST(CancelRegistry, FiresTheRunningSearchOnce) {
  CancelRegistry searches;
  int fired = 0, replaced = 0;
  searches.enter(5, [&] { ++replaced; });
  // Entering id 5 again replaces the first callback without firing it. A cancel fires the callback
  // and forgets the id, so the second cancel returns false; remove forgets it without firing.
  searches.enter(5, [&] { ++fired; });
  EXPECT_TRUE(searches.cancel(5));
  EXPECT_FALSE(searches.cancel(5));
  EXPECT_FALSE(searches.cancel(6));
  searches.enter(7, [&] { ++fired; });
  searches.remove(7);
  EXPECT_FALSE(searches.cancel(7));
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(replaced, 0);
}

}  // namespace
}  // namespace plaxon::subscriptions
