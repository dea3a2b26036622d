// The WebSocket listener's input: the upgrade request head (read by Beast's
// parser with the relay's limit, then the daemon's own checks) and, after an
// accepted handshake, the client's frames as the relay reads them. The
// input is the request head, then "\r\n\r\n", then the frame bytes.
//
// Checks: an accepted upgrade echoes exactly the token entry; an origin that
// parses formats to text that parses to the same origin; no message longer
// than the limit is delivered.
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "../replay/fuzz_check.hpp"
#include "remote/origin.hpp"
#include "remote/upgrade_check.hpp"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace plaxon;
using fuzz::check;

constexpr std::size_t kHeadLimit = 65536;
constexpr std::size_t kMaxMessage = 1024;
constexpr std::string_view kToken = "t0ken";

// An absent header gives nullopt without reaching printable_header; a present one goes through it
// even when its value is empty. Beast matches field names without regard to case and finds the
// first of several.
std::optional<std::string> header_text(const http::request<http::empty_body>& request, std::string_view name) {
  const auto it = request.find(name);
  if (it == request.end()) return std::nullopt;
  return remote::printable_header(std::string_view(it->value().data(), it->value().size()));
}

// Text that does not parse is no failure. What does parse is compared as parsed origins, not as
// text, so the formatted form may differ from the input.
void origin_round_trip(const std::optional<std::string>& text) {
  if (!text) return;
  auto origin = remote::parse_origin(*text);
  if (origin) {
    auto again = remote::parse_origin(remote::format_origin(*origin));
    check(again.has_value() && *again == *origin, "origin round trip");
  }
  // A host without a port is skipped. A port read as 8080 is written as "8080" and must read back
  // as 8080.
  if (auto host = remote::parse_host_port(*text); host && host->port) {
    check(remote::parse_port(std::to_string(*host->port)) == host->port, "port round trip");
  }
}

void upgrade(std::string_view head) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kHeadLimit);
  parser.eager(true);
  beast::error_code ec;
  parser.put(boost::asio::buffer(head.data(), head.size()), ec);
  // A head over the limit, malformed, or cut before its blank line ends here, so the checks below
  // see complete heads only.
  if (ec || !parser.is_header_done()) return;
  const auto& request = parser.get();
  const remote::UpgradeRequest checked{std::string(request.target()), header_text(request, "Origin"),
                                       header_text(request, "Host"), header_text(request, "Sec-WebSocket-Protocol")};
  origin_round_trip(checked.origin);
  origin_round_trip(checked.host);
  // A null pointer, an empty list and a list of one origin are separate cases for the check, so
  // each request is tried against all three.
  std::vector<remote::Origin> none;
  std::vector<remote::Origin> listed;
  if (auto o = remote::parse_origin("https://example.com")) listed.push_back(*o);
  const std::optional<std::string> token{std::string(kToken)};
  const std::vector<remote::Origin>* const choices[] = {nullptr, &none, &listed};
  for (const auto* origins : choices) {
    auto verdict = remote::check_upgrade_request(checked, token, origins);
    if (auto* accept = std::get_if<remote::UpgradeAccept>(&verdict)) {
      check(accept->protocol == std::string(remote::kTokenProtocolPrefix) + std::string(kToken),
            "accepted upgrade echoes the token entry");
      // The header may offer several entries, so the echoed one is looked for inside the text and
      // need not equal it.
      check(checked.protocol.has_value() && checked.protocol->find(accept->protocol) != std::string::npos,
            "the echoed entry was offered");
    } else {
      const auto status = std::get<remote::UpgradeRefusal>(verdict).status;
      check(status == 400 || status == 401 || status == 403 || status == 404, "refusal status");
    }
    // The same request is checked again with no token set: even one that carries the right entry
    // must not be accepted then.
    auto without = remote::check_upgrade_request(checked, std::nullopt, origins);
    check(!std::holds_alternative<remote::UpgradeAccept>(without), "no token, no upgrade");
  }
}

void frames(std::string_view bytes) {
  boost::asio::io_context io;
  beast::test::stream client(io);
  websocket::stream<beast::test::stream> ws(io);
  ws.next_layer().connect(client);
  ws.read_message_max(kMaxMessage);
  // This option and the next act on messages written, so they do not change how the input is read.
  ws.auto_fragment(false);
  ws.binary(true);
  ws.next_layer().append(
      "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  ws.next_layer().append(bytes);
  // The in-memory stream hands out the bytes already appended and then reports end of file.
  // Without this, a read past the last byte would wait forever.
  ws.next_layer().close_remote();
  beast::error_code ec;
  ws.accept(ec);
  check(!ec, "the fixed handshake is accepted");
  for (int messages = 0; messages < 1000; ++messages) {
    // read() appends to its buffer, so each message needs a fresh one: two messages of 600 bytes
    // in one buffer would make 1200 and fail the check against 1024.
    beast::flat_buffer buffer;
    ws.read(buffer, ec);
    // A close frame, a protocol error, a message over the limit and the end of the input all
    // arrive as an error and end the loop.
    if (ec) break;
    check(buffer.size() <= kMaxMessage, "message within the limit");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::text(data, size);
  const auto end = input.find("\r\n\r\n");
  // The head keeps its blank line, which the parser needs to finish, and the frames start right
  // after it. The frames are read whether or not the upgrade was accepted; without a blank line
  // the whole input is the head.
  upgrade(end == std::string_view::npos ? input : input.substr(0, end + 4));
  if (end != std::string_view::npos) frames(input.substr(end + 4));
  return 0;
}
