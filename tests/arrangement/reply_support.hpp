// Reply checks and a store fixture shared by the request tests.
#pragma once

#include <gtest/gtest.h>

#include "arrangement/requests.hpp"
#include "arrangement/startup.hpp"
#include "protocol/control.hpp"
#include "view_support.hpp"

namespace plaxon::arrangement::testing {

// Returns a copy of the reply as T. A reply of another type is recorded as a failure with its
// JSON, and the test goes on with a default T, so later mismatches may just follow from that first
// one.
template <class T>
T reply_as(const protocol::Control& reply) {
  const T* r = reply.get_if<T>();
  if (!r) {
    ADD_FAILURE() << "unexpected reply " << protocol::control_to_json(reply);
    return T{};
  }
  return *r;
}

inline void expect_error(const protocol::Control& reply, protocol::ErrorCode code, std::string_view message,
                         bool retryable = false) {
  const auto& e = reply_as<protocol::control::Error>(reply);
  EXPECT_EQ(e.code, code) << protocol::control_to_json(reply);
  EXPECT_EQ(e.message, message);
  EXPECT_EQ(e.retryable, retryable);
  // The same number as StoreTest::seq, so a request checked here has to be sent with that seq.
  EXPECT_EQ(e.re, 9u);
}

inline void expect_busy(const protocol::Control& reply) {
  expect_error(reply, protocol::ErrorCode::busy, "the view is being handed to a new daemon; reconnect and ask again",
               true);
}

/// A store over a given view, publishing into a registry, not saved.
class StoreTest : public ::testing::Test {
 protected:
  // Can be called again within a test to put a new store over a view. The log and the fake
  // sessions carry over from before.
  void start(protocol::View view) {
    registry = std::make_shared<subscriptions::ResourceRegistry>(nullptr, [](std::string_view) {});
    store = make_view_store(LoadedView{std::move(view), std::nullopt}, registry,
                            [this](std::string_view l) { log.emplace_back(l); });
  }
  std::uint64_t revision() const { return store->current().revision; }

  std::shared_ptr<subscriptions::ResourceRegistry> registry;
  std::shared_ptr<ViewStore> store;
  std::vector<std::string> log;
  FakeSessions sessions;
  static constexpr std::uint64_t seq = 9;
};

}  // namespace plaxon::arrangement::testing
