// The hand-over of a relay's client bytes: the socket's bytes before the
// kept ones, the wake-ups, the mark that holds the relay back, the ends.
#include "remote_relay/direct_input.hpp"

#include <gtest/gtest.h>

#include <string>

namespace plaxon::remote_relay {
namespace {

using Next = DirectInput::Next;
using Put = DirectInput::Put;

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

struct Input : testing::Test {
  void SetUp() override {
    input.when_room([this] { ++rooms; });
  }
  void attach() {
    input.attach([this] { ++wakes; });
  }
  std::string take(std::size_t most = 1 << 20) {
    std::string out(most, '\0');
    out.resize(input.take(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size())));
    return out;
  }

  DirectInput input;
  int wakes = 0, rooms = 0;
};

TEST_F(Input, WhatWentIntoTheSocketIsReadBeforeWhatIsKept) {
  ASSERT_EQ(input.put(bytes_of("hello")), Put::to_socket);  // nobody attached yet
  input.wrote(5, true);
  attach();
  EXPECT_EQ(input.put(bytes_of("typed")), Put::kept);
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(input.next(), Next::socket);
  input.read_socket(3);
  EXPECT_EQ(input.next(), Next::socket);
  input.read_socket(2);
  ASSERT_EQ(input.next(), Next::kept);
  EXPECT_EQ(take(2), "ty");
  EXPECT_EQ(take(), "ped");
  EXPECT_EQ(input.next(), Next::wait);
  EXPECT_EQ(input.put({}), Put::kept);  // an empty message: nothing to wake for
  EXPECT_EQ(wakes, 1);
  input.finish();
  EXPECT_EQ(input.next(), Next::end);
}

TEST_F(Input, AWriteOnItsWayWhenTheReaderAttachesIsWaitedFor) {
  ASSERT_EQ(input.put(bytes_of("abcde")), Put::to_socket);
  attach();
  EXPECT_EQ(input.next(), Next::wait);
  input.wrote(3, false);
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(input.next(), Next::socket);
  input.read_socket(3);
  EXPECT_EQ(input.next(), Next::wait);  // the rest is still to come
  input.finish();
  EXPECT_EQ(input.next(), Next::wait);  // nor does the end overtake it
  input.wrote(2, true);
  EXPECT_EQ(input.next(), Next::socket);
  input.read_socket(2);
  EXPECT_EQ(input.next(), Next::end);
}

TEST_F(Input, KeptBytesPastTheMarkHoldTheRelayBackUntilTheReaderTakesThem) {
  attach();
  const std::string big(DirectInput::kRoom - 1, 'x');
  EXPECT_EQ(input.put(bytes_of(big)), Put::kept);
  EXPECT_FALSE(input.full());
  EXPECT_EQ(input.put(bytes_of("yz")), Put::kept);
  EXPECT_TRUE(input.full());
  EXPECT_EQ(take(1).size(), 1u);
  EXPECT_TRUE(input.full());
  EXPECT_EQ(rooms, 0);
  EXPECT_EQ(take(1).size(), 1u);
  EXPECT_FALSE(input.full());
  EXPECT_EQ(rooms, 1);
  const std::string rest = take();
  EXPECT_EQ(rest.size(), DirectInput::kRoom - 1);
  EXPECT_EQ(rest.substr(rest.size() - 3), "xyz");
  EXPECT_EQ(rooms, 1);
}

TEST_F(Input, OnceTheConnectionIsGoneTheRelayIsToldAndFreed) {
  attach();
  EXPECT_EQ(input.put(bytes_of(std::string(DirectInput::kRoom, 'x'))), Put::kept);
  ASSERT_TRUE(input.full());
  input.detach();
  EXPECT_EQ(rooms, 1);  // a relay waiting for room wakes
  EXPECT_FALSE(input.full());
  EXPECT_EQ(input.put(bytes_of("late")), Put::gone);
  EXPECT_EQ(input.next(), Next::end);
  const int before = wakes;
  input.finish();
  EXPECT_EQ(wakes, before);  // the reader's bell may be gone
}

}  // namespace
}  // namespace plaxon::remote_relay
