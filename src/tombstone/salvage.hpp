// What a state file that does not parse whole still holds: the complete
// elements of a JSON array, read one by one. A file cut short keeps every
// entry that ended before the cut.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/codec.hpp"

namespace plaxon::tombstone {

/// The complete elements of a JSON array (objects or arrays), in order, as
/// text: what a file cut short or damaged in the middle still holds. Stops
/// at the first element that does not end, or at anything else where an
/// element should start.
std::vector<std::string_view> array_elements(std::string_view text);

template <class T>
struct Salvaged {
  std::vector<T> entries;
  bool whole = true;
  /// Why the text did not read whole.
  std::string error;
};

/// The list `text` holds; when it does not read whole, every element of it
/// that reads on its own.
template <class T>
Salvaged<T> salvage_list(std::string_view text) {
  auto list = json::from_text<std::vector<T>>(text);
  if (list) return {std::move(*list), true, {}};
  Salvaged<T> out{{}, false, list.error().to_string()};
  for (std::string_view element : array_elements(text))
    if (auto item = json::from_text<T>(element)) out.entries.push_back(std::move(*item));
  return out;
}

}  // namespace plaxon::tombstone
