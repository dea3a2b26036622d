/*
 * Joins an error's contexts into one line, walking the chain back from the outermost.
 */
#include "base/error.hpp"

namespace plaxon {

std::string Error::to_string() const {
  std::string out;
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

}  // namespace plaxon
