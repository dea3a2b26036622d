// The signals an attach loop takes in turn with its other sources: the
// handler writes each caught signal's number to a pipe that the loop polls.
#pragma once

#include <signal.h>

#include <array>
#include <cstddef>
#include <initializer_list>

#include "base/error.hpp"

namespace plaxon::client {

class SignalPipe {
 public:
  SignalPipe() = default;
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;
  ~SignalPipe();

  /// Catches `signals` from now until restore(). Error: "installing SIGWINCH
  /// handler" (with the signal's name) and the cause; nothing stays caught.
  Status open(std::initializer_list<int> signals);
  /// Puts back the handlers that were there before.
  void restore();
  /// Readable while a caught signal waits to be taken.
  int fd() const { return out_; }
  /// The next caught signal, or 0.
  int take() const;

 private:
  static constexpr std::size_t kMost = 5;
  int out_ = -1, in_ = -1;
  std::array<int, kMost> signals_{};
  std::array<struct sigaction, kMost> saved_{};
  std::size_t installed_ = 0;
};

}  // namespace plaxon::client
