// Which display of a simulator a request is about.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

namespace QZControlCore {

// Holds one of four alternatives, made through the static factories because the constructor is
// private. Main and Active carry no data, so two values of the same kind are equal; Display and
// Configuration also compare their payload.
class DisplaySelection {
 public:
  struct Main {
    friend bool operator==(Main, Main) = default;
  };
  struct Active {
    friend bool operator==(Active, Active) = default;
  };
  struct Display {
    std::string uniqueID;
    friend bool operator==(const Display&, const Display&) = default;
  };
  struct Configuration {
    std::uint64_t generation;
    friend bool operator==(Configuration, Configuration) = default;
  };

  static DisplaySelection main() { return {Main{}}; }
  static DisplaySelection active() { return {Active{}}; }
  static DisplaySelection display(std::string uniqueID) { return {Display{std::move(uniqueID)}}; }
  static DisplaySelection configuration(std::uint64_t generation) { return {Configuration{generation}}; }

  const std::variant<Main, Active, Display, Configuration>& value() const { return value_; }
  /// "main", "active", the unique identifier, or "configuration <generation>".
  std::string description() const;
  std::size_t hash() const;
  friend bool operator==(const DisplaySelection&, const DisplaySelection&) = default;

 private:
  // Must stay implicit: the factories return braced alternatives such as {Main{}}, which an
  // explicit constructor would reject.
  DisplaySelection(std::variant<Main, Active, Display, Configuration> value) : value_(std::move(value)) {}
  // description() and hash() use index(), so the order here matters: 0 Main, 1 Active, 2 Display,
  // 3 Configuration.
  std::variant<Main, Active, Display, Configuration> value_;
};

}  // namespace QZControlCore

// Lets selections be keys in unordered containers, which need equal values to hash alike.
template <>
struct std::hash<QZControlCore::DisplaySelection> {
  std::size_t operator()(const QZControlCore::DisplaySelection& s) const { return s.hash(); }
};
