// Text measured in user-perceived characters (grapheme clusters), as the
// guest counts them; an ill-formed byte counts as one.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace QZSimulatorServices {

/// The first `limit` user-perceived characters, and whether it was cut.
std::pair<std::string, bool> prefixCharacters(const std::string& text, std::size_t limit);
/// The text's user-perceived characters, in order.
std::vector<std::string> characters(const std::string& text);

}  // namespace QZSimulatorServices
