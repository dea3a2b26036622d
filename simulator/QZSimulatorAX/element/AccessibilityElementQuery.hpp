// What an operation is about (AccessibilityElementQuery), what a
// translator read fetches (AXReadPlan), and the backend-neutral snapshot of
// an element and its subtree that both read paths produce
// (AXElementSnapshot, with AXHittability and the translator handle).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "QZSimulatorAX/element/AXKeys.hpp"
#include "QZSimulatorAX/element/AccessibilityValues.hpp"

namespace QZSimulatorAX {

// Holds exactly one of four targets and compares by kind and content. A default-constructed query
// is the point (0, 0), because Point is the variant's first alternative.
struct AccessibilityElementQuery {
  struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
  };
  // Names a text to look for in one searchable field; description words the match as "contains".
  struct Marker {
    std::string value;
    AXSearchableKey key = AXSearchableKey::label;
    std::uint64_t depth = 0;
    bool ignoresCase = false;
    bool operator==(const Marker&) const = default;
  };
  struct Application {
    std::int32_t pid = 0;
    bool operator==(const Application&) const = default;
  };
  // Carries no data. Both description and targetDescriptor reach it as the fallback, so a further
  // alternative would be reported as frontmost until both handle it.
  struct Frontmost {
    bool operator==(const Frontmost&) const = default;
  };
  std::variant<Point, Marker, Application, Frontmost> value;

  static AccessibilityElementQuery point(double x, double y) { return {Point{x, y}}; }
  // The key must be given here, although the struct itself defaults to label; matching respects
  // case unless asked otherwise.
  static AccessibilityElementQuery marker(std::string value, AXSearchableKey key, std::uint64_t depth = 0,
                                          bool ignoresCase = false) {
    return {Marker{std::move(value), key, depth, ignoresCase}};
  }
  static AccessibilityElementQuery application(std::int32_t pid) { return {Application{pid}}; }
  static AccessibilityElementQuery frontmost() { return {Frontmost{}}; }

  std::string description() const;
  AccessibilityTargetDescriptor targetDescriptor() const;
  bool operator==(const AccessibilityElementQuery&) const = default;
};

struct AXReadPlan {
  // What is fetched, as opposed to what is requested: type has no entry of its own because forKeys
  // derives it from role.
  enum class Attribute {
    role,
    label,
    value,
    identifier,
    title,
    help,
    enabled,
    customActions,
    roleDescription,
    subrole,
    required,
    traits,
    expanded,
    placeholder,
    hidden,
    focused,
    hittability,
    explainedBy
  };
  /// Levels to read; nothing means unlimited.
  using Depth = std::optional<std::uint64_t>;

  std::set<Attribute> attributes;
  Depth depth;

  static AXReadPlan forKeys(const AXKeySet& keys, Depth depth);
  // Plans a single attribute, the one that the given key searches.
  static AXReadPlan searching(AXSearchableKey key, Depth depth);
  bool has(Attribute attribute) const { return attributes.contains(attribute); }
  bool operator==(const AXReadPlan&) const = default;
};

// The optional flags can be unset, which is distinct from false, so test for presence before
// reading them.
struct AXHittability {
  struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
  };
  bool isHittable = false;
  bool isHidden = false;
  std::optional<bool> isEnabled;
  std::optional<bool> isUserInteractionEnabled;
  std::optional<Point> hittablePoint;
  bool operator==(const AXHittability&) const = default;
};

/// The translator's handle of a platform element.
class AXTranslationReference {
 public:
  virtual ~AXTranslationReference() = default;
  virtual std::int32_t pid() const = 0;
  virtual std::uint64_t objectID() const = 0;
  virtual std::optional<std::string> bridgeDelegateToken() const = 0;
  // Takes an optional, so a caller can also pass no token.
  virtual void setBridgeDelegateToken(std::optional<std::string> token) = 0;
};

struct AXRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const AXRect&) const = default;
};

// Declared ahead so that the pointer alias can be used for members inside the struct itself.
struct AXElementSnapshot;
using AXElementSnapshotPtr = std::shared_ptr<AXElementSnapshot>;

/// One element and its subtree; shared, never changed once built.
struct AXElementSnapshot {
  // Frame and pid have no unset state, unlike the optional fields below, so zeros alone do not
  // tell whether they were filled in.
  AXRect frame;
  std::int32_t pid = 0;
  // Copying a snapshot copies this pointer, not the handle, so a token set through one copy is
  // visible through the others.
  std::shared_ptr<AXTranslationReference> handle;
  std::optional<std::string> role;
  std::optional<std::string> label;
  std::optional<AccessibilityAttributeValue> value;
  // The text that searchableValue returns for the value key; filling only value leaves the element
  // without searchable value text.
  std::optional<std::string> stringValue;
  std::optional<std::string> identifier;
  std::optional<std::string> title;
  std::optional<std::string> help;
  std::optional<bool> isEnabled;
  std::optional<std::vector<std::string>> customActionNames;
  std::optional<std::string> roleDescription;
  std::optional<std::string> subrole;
  std::optional<bool> isRequired;
  std::optional<std::vector<std::string>> traits;
  std::optional<bool> isExpanded;
  std::optional<std::string> placeholder;
  std::optional<bool> isHidden;
  std::optional<bool> isFocused;
  std::optional<AXHittability> hittability;
  // Must not lead back to this element, because a cycle of shared pointers would never be
  // released.
  AXElementSnapshotPtr explainedBy;
  std::vector<AXElementSnapshotPtr> children;

  // The declared copy operations suppress the implicit default constructor, hence this line. No
  // move operations are generated either, so moving a snapshot copies it, and the copy shares its
  // children.
  AXElementSnapshot() = default;
  AXElementSnapshot(const AXElementSnapshot&) = default;
  AXElementSnapshot& operator=(const AXElementSnapshot&) = default;
  /// Releases the explaining chain link by link, without recursion.
  ~AXElementSnapshot();

  std::optional<std::string> searchableValue(AXSearchableKey key) const;
};

}  // namespace QZSimulatorAX
