/*
 * Gives a display selection its text and its hash. Both start from the index of the alternative
 * held in the variant, so the case numbers must follow the order of the type list in the header.
 */
#include "QZControlCore/target/DisplaySelection.hpp"

namespace QZControlCore {

std::string DisplaySelection::description() const {
  switch (value_.index()) {
    case 0:
      return "main";
    case 1:
      return "active";
    case 2:
      return std::get<Display>(value_).uniqueID;
    default:
      return "configuration " + std::to_string(std::get<Configuration>(value_).generation);
  }
}

std::size_t DisplaySelection::hash() const {
  // The case's position, then its payload.
  std::size_t seed = value_.index();
  // The seed takes part in the mix, so the index still counts when a Display and a Configuration
  // have equal payload hashes.
  auto mix = [&](std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2); };
  if (auto d = std::get_if<Display>(&value_)) mix(std::hash<std::string>{}(d->uniqueID));
  if (auto c = std::get_if<Configuration>(&value_)) mix(std::hash<std::uint64_t>{}(c->generation));
  return seed;
}

}  // namespace QZControlCore
