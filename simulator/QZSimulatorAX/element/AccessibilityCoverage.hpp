// How much of the screen a read's frames cover (a grid of square cells),
// the interaction and frame summaries of a document, and the tree
// description a read keeps before it becomes a response.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "QZSimulatorAX/element/AccessibilityDocumentElement.hpp"
#include "QZSimulatorAX/element/AccessibilityRequestOptions.hpp"

namespace QZSimulatorAX {

class AccessibilityCoverageGrid {
 public:
  /// Nothing when the grid would have no column or no row; a cell size of
  /// 0 or less means 10.
  static std::optional<AccessibilityCoverageGrid> make(const AXRect& screenBounds, double cellSize = 10);
  void markFilled(const AXRect& rect);
  /// Frames of the elements and their children; an "Application" element's
  /// own frame is not painted.
  void markFilled(const std::vector<AccessibilityDocumentElement>& elements);
  bool isFilled(double x, double y) const;
  /// The filled share, or -1 without cells.
  double coverageRatio() const;
  std::optional<double> ratio() const;
  std::uint64_t width() const { return width_; }
  std::uint64_t height() const { return height_; }

 private:
  AccessibilityCoverageGrid(AXRect bounds, double cell, std::uint64_t w, std::uint64_t h)
      : screenBounds_(bounds), cellSize_(cell), width_(w), height_(h), grid_(w * h, 0) {}
  AXRect screenBounds_;
  double cellSize_;
  std::uint64_t width_, height_;
  std::vector<std::uint8_t> grid_;
};

struct AccessibilityCoverage {
  double frame = 0, walked = 0;
  std::optional<double> content, leaf, additional;
  bool operator==(const AccessibilityCoverage&) const = default;
};

struct AccessibilityInteractionSummary {
  std::int64_t actionable = 0, blocked = 0, unexplained = 0;
  std::optional<double> unexplainedRatio;
  static AccessibilityInteractionSummary make(std::int64_t actionable, std::int64_t blocked, std::int64_t unexplained);
  static std::optional<AccessibilityInteractionSummary> of(const std::vector<AccessibilityDocumentElement>& elements);
  bool operator==(const AccessibilityInteractionSummary&) const = default;
};

struct AccessibilityFrameSummary {
  std::int64_t total = 0, framed = 0, zeroFrame = 0;
  static std::optional<AccessibilityFrameSummary> of(const std::vector<AccessibilityDocumentElement>& elements);
  bool operator==(const AccessibilityFrameSummary&) const = default;
};

struct AccessibilityTreeDescription {
  std::vector<AccessibilityDocumentElement> walked;
  std::vector<AccessibilityDocumentElement> reported;
  std::optional<AXRect> screenBounds;
  AccessibilityRequestOptions options;

  std::optional<AccessibilityCoverage> coverage(std::optional<double> additional) const;
  AccessibilityNarrowing narrowingReport(const std::optional<std::vector<AccessibilityDocumentElement>>& reporting,
                                         const std::vector<AccessibilityDocumentElement>& discovered) const;
};

nlohmann::json json(const AccessibilityCoverage& coverage);
nlohmann::json json(const AccessibilityInteractionSummary& summary);
nlohmann::json json(const AccessibilityFrameSummary& summary);

}  // namespace QZSimulatorAX
