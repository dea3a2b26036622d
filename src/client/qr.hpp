// The pairing link as a QR code drawn in the terminal: error level M, the
// smallest version that holds the text, a quiet zone of four modules, two
// module rows per line in half blocks ("▀", "▄", "█", space).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace plaxon::client {

/// The drawing, lines joined by "\n" without a final one. Error: "encoding
/// the pairing QR" with the cause (a text too long for version 40).
Result<std::string> render_qr(std::string_view text);

}  // namespace plaxon::client
