// The attach loops' signal pipe: a caught signal is read back from the
// pipe in order, and a signal that cannot be caught names itself and
// leaves every handler as it was.
#include <signal.h>

#include <gtest/gtest.h>

#include "client/attach_signals.hpp"

namespace plaxon::client {
namespace {

void (*handler_of(int sig))(int) {
  struct sigaction now {};
  ::sigaction(sig, nullptr, &now);
  return now.sa_handler;
}

TEST(SignalPipe, CaughtSignalsArriveInOrderAndTheOldHandlersComeBack) {
  const auto before = handler_of(SIGWINCH);
  {
    SignalPipe signals;
    ASSERT_TRUE(signals.open({SIGWINCH, SIGHUP}));
    EXPECT_NE(handler_of(SIGWINCH), before);
    ::raise(SIGHUP);
    ::raise(SIGWINCH);
    EXPECT_EQ(signals.take(), SIGHUP);
    EXPECT_EQ(signals.take(), SIGWINCH);
    EXPECT_EQ(signals.take(), 0);
  }
  EXPECT_EQ(handler_of(SIGWINCH), before);
}

TEST(SignalPipe, ASignalThatCannotBeCaughtIsNamed) {
  const auto before = handler_of(SIGWINCH);
  SignalPipe signals;
  const auto opened = signals.open({SIGWINCH, SIGKILL});
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().to_string().starts_with("installing SIGKILL handler: ")) << opened.error().to_string();
  EXPECT_EQ(handler_of(SIGWINCH), before);
}

}  // namespace
}  // namespace plaxon::client
