// A model thread driven from a test: requests in, replies waited for with a
// generous deadline; the thread is always stopped and joined.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "session/model/model.hpp"

namespace plaxon::session::model::testing {

inline SharedBytes bytes_of(std::string_view text) {
  return std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
}

inline std::string row_text(std::span<const protocol::Cell> cells) {
  std::string out;
  for (const auto& c : cells) out += c.codepoint == 0 ? ' ' : static_cast<char>(c.codepoint);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

class Model {
 public:
  explicit Model(std::uint16_t rows = 24, std::uint16_t cols = 80,
                 std::optional<protocol::Bytes> carried = std::nullopt, std::uint32_t keyframe_every = 256) {
    auto [tx, rx] = async::make_channel<VtReply>(ctx_.get_executor());
    replies_.emplace(std::move(rx));
    pending_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    input_ = std::make_shared<SharedInputState>();
    ModelStart start{std::move(carried), rows, cols, std::move(tx), pending_, input_, nullptr, keyframe_every};
    auto spawned = spawn_model_thread(std::move(start));
    EXPECT_TRUE(spawned.has_value());
    requests_ = std::move(spawned->requests);
    thread_ = std::move(spawned->thread);
    share_ = std::move(spawned->share);
  }
  ~Model() {
    requests_.send(request::Stop{});
    requests_.reset();
    if (thread_.joinable()) thread_.join();
  }

  void send(VtRequest r) { ASSERT_TRUE(requests_.send(std::move(r))); }
  void feed(std::string_view text) {
    pending_->fetch_add(text.size());
    send(request::Output{bytes_of(text)});
  }

  /// The next reply of kind T; replies of other kinds are kept in `skipped`.
  template <class T>
  T wait_for() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto r = replies_->try_receive()) {
        --share_->replies_unserved;  // as the session task does
        if (auto* hit = std::get_if<T>(&*r)) return std::move(*hit);
        skipped.push_back(std::move(*r));
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "no reply of the expected kind";
    return T{};
  }

  /// Waits until every request sent so far has been handled.
  VtSnapshot fence(bool history = false, bool native = false) {
    send(request::Snapshot{{"fence", ++fences_}, history, native});
    return wait_for<reply::Snapshot>().snapshot;
  }

  template <class T>
  std::vector<T> skipped_of() const {
    std::vector<T> out;
    for (const auto& r : skipped)
      if (auto* hit = std::get_if<T>(&r)) out.push_back(*hit);
    return out;
  }

  /// Ends the thread by `last` and joins it; true when it ended.
  void end_with(std::optional<VtRequest> last) {
    if (last) send(std::move(*last));
    requests_.reset();
    thread_.join();
  }
  /// The snapshot built on this thread while the model is idle.
  std::optional<VtSnapshot> at_once(const request::Snapshot& r) { return snapshot_at_once(*share_, requests_, r); }
  void join() { thread_.join(); }
  void close_replies() { replies_.reset(); }

  std::shared_ptr<SharedInputState> input_;
  std::shared_ptr<std::atomic<std::uint64_t>> pending_;
  std::vector<VtReply> skipped;
  boost::asio::io_context ctx_;

 private:
  std::optional<async::Receiver<VtReply>> replies_;
  RequestSender requests_;
  ModelThreadHandle thread_;
  std::shared_ptr<ModelShare> share_;
  std::uint64_t fences_ = 0;
};

}  // namespace plaxon::session::model::testing
