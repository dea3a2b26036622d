// A WebSocket client of plaxond's relay for the bench drivers: the session
// protocol's bytes in binary messages, one message per write.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "protocol/control.hpp"
#include "protocol/frame_codec.hpp"

namespace plaxon::bench {

class WsLink {
 public:
  using tcp = boost::asio::ip::tcp;

  /// Connects to the relay on 127.0.0.1:`port` with the pairing `token`;
  /// throws when that fails.
  WsLink(int port, std::string_view token) : ws_(io_) {
    namespace websocket = boost::beast::websocket;
    tcp::resolver resolver(io_);
    boost::asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.next_layer().set_option(tcp::no_delay(true));
    const std::string origin = fmt::format("http://127.0.0.1:{}", port);
    const std::string protocol = fmt::format("plaxond.{}", token);
    ws_.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
      request.set(boost::beast::http::field::origin, origin);
      request.set(boost::beast::http::field::sec_websocket_protocol, protocol);
    }));
    ws_.handshake(fmt::format("127.0.0.1:{}", port), "/ws");
    ws_.binary(true);
    ws_.read_message_max(64 * 1024 * 1024);
  }

  /// One binary message; false when the connection is gone.
  bool write(std::string_view bytes) {
    boost::system::error_code ec;
    ws_.write(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  /// The next control frame; none at the end of the stream.
  std::optional<protocol::Control> next_control() {
    for (;;) {
      while (!pending_.empty()) {
        auto taken = reader_.feed(std::span(reinterpret_cast<const std::uint8_t*>(pending_.data()), pending_.size()));
        if (!taken) return std::nullopt;
        pending_.erase(0, *taken);
        if (reader_.complete()) {
          auto frame = protocol::decode_frame(reader_.take());
          if (!frame) return std::nullopt;
          if (auto* c = frame->get<protocol::Control>()) return *c;
        }
      }
      if (!read_some(pending_)) return std::nullopt;
    }
  }

  /// Appends the next message's bytes; false at the end of the stream.
  bool read_some(std::string& into) {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return false;
    const auto data = buffer.data();
    into.append(static_cast<const char*>(data.data()), data.size());
    return true;
  }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<tcp::socket> ws_;
  protocol::FrameReader reader_;
  std::string pending_;
};

}  // namespace plaxon::bench
