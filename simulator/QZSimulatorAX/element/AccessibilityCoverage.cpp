/*
 * Measures how much of a screen the accessibility elements cover and summarises their
 * interactability and frames. Coverage is found by laying a grid of square cells over the screen,
 * marking the cells that element frames touch and dividing the marked cells by all cells. A tree
 * description does this for the reported and the walked elements, and in nested format also for
 * the leaves and the innermost labelled elements. The summaries walk the same element trees and
 * count requested fields, so their results depend on the keys used for serialisation.
 */
#include "QZSimulatorAX/element/AccessibilityCoverage.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace QZSimulatorAX {

using Json = nlohmann::json;

namespace {

// Cell indices as signed 64-bit integers; values out of range are clamped.
std::int64_t cellIndex(double offset, double cell) {
  // Rounds down rather than towards zero: an offset of -5 with cells of 10 gives -1, which lies
  // outside the grid, where truncation would give column 0.
  double v = std::floor(offset / cell);
  if (std::isnan(v)) return 0;
  // Just below the largest signed 64-bit value, about 9.22e18, because converting a double out of
  // range is undefined.
  constexpr double limit = 9.0e18;
  return static_cast<std::int64_t>(std::clamp(v, -limit, limit));
}

std::vector<AccessibilityDocumentElement> leaves(const std::vector<AccessibilityDocumentElement>& elements) {
  std::vector<AccessibilityDocumentElement> out;
  for (const auto& e : elements) {
    if (!e.children || e.children->empty()) {
      auto copy = e;
      copy.children.reset();
      out.push_back(std::move(copy));
    } else {
      for (auto& leaf : leaves(*e.children)) out.push_back(std::move(leaf));
    }
  }
  return out;
}

// Keeps a labelled element only when nothing labelled lies beneath it. A group labelled "Form"
// around a button labelled "Save" yields just the button.
std::vector<AccessibilityDocumentElement> innermostLabelled(const std::vector<AccessibilityDocumentElement>& elements) {
  std::vector<AccessibilityDocumentElement> out;
  for (const auto& e : elements) {
    auto inner = e.children ? innermostLabelled(*e.children) : std::vector<AccessibilityDocumentElement>{};
    if (inner.empty() && e.label && *e.label && !(*e.label)->empty()) {
      auto copy = e;
      // Without this, marking the copy would descend and fill the frames of its unlabelled
      // children too.
      copy.children.reset();
      out.push_back(std::move(copy));
    } else {
      for (auto& i : inner) out.push_back(std::move(i));
    }
  }
  return out;
}

std::optional<double> ratioOf(const AXRect& bounds, const std::vector<AccessibilityDocumentElement>& elements) {
  auto grid = AccessibilityCoverageGrid::make(bounds, 10);
  if (!grid) return std::nullopt;
  grid->markFilled(elements);
  return grid->ratio();
}

// The visitor is passed by value at each level, so it must keep its counters by reference, as the
// lambdas here do.
template <class Visit>
void forEach(const std::vector<AccessibilityDocumentElement>& elements, Visit visit) {
  for (const auto& e : elements) {
    visit(e);
    if (e.children) forEach(*e.children, visit);
  }
}

}  // namespace

// A cell size that is not positive becomes 10. Sizes round up, so a screen of 390 by 844 gets 39
// columns and 85 rows. The negated comparisons also refuse NaN bounds.
std::optional<AccessibilityCoverageGrid> AccessibilityCoverageGrid::make(const AXRect& bounds, double cellSize) {
  double s = cellSize > 0 ? cellSize : 10;
  double columns = std::ceil(bounds.width / s), rows = std::ceil(bounds.height / s);
  if (!(columns >= 1) || !(rows >= 1) || !std::isfinite(columns) || !std::isfinite(rows)) return std::nullopt;
  return AccessibilityCoverageGrid(bounds, s, static_cast<std::uint64_t>(columns), static_cast<std::uint64_t>(rows));
}

void AccessibilityCoverageGrid::markFilled(const AXRect& r) {
  if (r.width == 0 || r.height == 0) return;
  if (std::isinf(r.x) || std::isinf(r.y)) return;  // the null rectangle
  auto firstColumn = std::max<std::int64_t>(0, cellIndex(r.x - screenBounds_.x, cellSize_));
  auto firstRow = std::max<std::int64_t>(0, cellIndex(r.y - screenBounds_.y, cellSize_));
  // The far edge counts as touched: with cells of 10, a rectangle from 0 to 10 fills columns 0 and
  // 1. Clamping keeps the indices inside the grid, and a rectangle wholly off the screen leaves an
  // empty range.
  auto lastColumn = std::min<std::int64_t>(width_ - 1, cellIndex(r.x + r.width - screenBounds_.x, cellSize_));
  auto lastRow = std::min<std::int64_t>(height_ - 1, cellIndex(r.y + r.height - screenBounds_.y, cellSize_));
  if (lastColumn < firstColumn || lastRow < firstRow) return;
  for (auto row = firstRow; row <= lastRow; ++row)
    for (auto column = firstColumn; column <= lastColumn; ++column) grid_[row * width_ + column] = 1;
}

void AccessibilityCoverageGrid::markFilled(const std::vector<AccessibilityDocumentElement>& elements) {
  for (const auto& e : elements) {
    // An application's own frame would fill every cell it spans and hide gaps between its
    // descendants, so it is left out while its children are still marked. This needs the type
    // field to have been serialised.
    bool application = e.type && *e.type && **e.type == "Application";
    if (!application && e.frame && *e.frame)
      if (auto rect = (*e.frame)->rect()) markFilled(AXRect{(*rect)[0], (*rect)[1], (*rect)[2], (*rect)[3]});
    if (e.children) markFilled(*e.children);
  }
}

bool AccessibilityCoverageGrid::isFilled(double x, double y) const {
  auto column = cellIndex(x - screenBounds_.x, cellSize_), row = cellIndex(y - screenBounds_.y, cellSize_);
  if (column < 0 || row < 0 || column >= static_cast<std::int64_t>(width_) || row >= static_cast<std::int64_t>(height_))
    return false;
  return grid_[row * width_ + column] != 0;
}

double AccessibilityCoverageGrid::coverageRatio() const {
  // The negative value marks an empty grid, and ratio() turns it into an absent result.
  if (grid_.empty()) return -1;
  auto filled = std::count(grid_.begin(), grid_.end(), 1);
  return static_cast<double>(filled) / static_cast<double>(grid_.size());
}

std::optional<double> AccessibilityCoverageGrid::ratio() const {
  double r = coverageRatio();
  if (r < 0) return std::nullopt;
  return r;
}

AccessibilityInteractionSummary AccessibilityInteractionSummary::make(std::int64_t actionable, std::int64_t blocked,
                                                                      std::int64_t unexplained) {
  AccessibilityInteractionSummary s{actionable, blocked, unexplained, std::nullopt};
  // With nothing blocked the ratio stays absent, which avoids a division by zero. One unexplained
  // out of 4 blocked gives 0.25.
  if (blocked >= 1) s.unexplainedRatio = static_cast<double>(unexplained) / static_cast<double>(blocked);
  return s;
}

std::optional<AccessibilityInteractionSummary> AccessibilityInteractionSummary::of(
    const std::vector<AccessibilityDocumentElement>& elements) {
  std::int64_t actionable = 0, blocked = 0, unexplained = 0;
  forEach(elements, [&](const AccessibilityDocumentElement& e) {
    if (!e.interactable || !*e.interactable) return;
    auto b = (*e.interactable)->blockedValue();
    if (!b) {
      ++actionable;
      return;
    }
    ++blocked;
    // A single explained reason is enough to keep the element out of the unexplained count.
    if (std::all_of(b->reasons.begin(), b->reasons.end(), [](const auto& r) { return r.isUnexplained(); }))
      ++unexplained;
  });
  if (actionable == 0 && blocked == 0) return std::nullopt;
  return make(actionable, blocked, unexplained);
}

std::optional<AccessibilityFrameSummary> AccessibilityFrameSummary::of(
    const std::vector<AccessibilityDocumentElement>& elements) {
  std::int64_t total = 0, framed = 0;
  forEach(elements, [&](const AccessibilityDocumentElement& e) {
    // An element whose frame was not requested is not counted. One requested but without a value
    // counts in the total and ends up among the zero frames.
    if (!e.frame) return;
    ++total;
    if (!*e.frame) return;
    auto rect = (*e.frame)->rect();
    if (rect && std::abs((*rect)[2]) > 0 && std::abs((*rect)[3]) > 0) ++framed;
  });
  if (total == 0) return std::nullopt;
  return AccessibilityFrameSummary{total, framed, total - framed};
}

std::optional<AccessibilityCoverage> AccessibilityTreeDescription::coverage(std::optional<double> additional) const {
  if (!options.collectFrameCoverage || !screenBounds) return std::nullopt;
  auto frame = ratioOf(*screenBounds, reported);
  if (!frame) return std::nullopt;
  auto walkedRatio = ratioOf(*screenBounds, walked);
  if (!walkedRatio) return std::nullopt;
  AccessibilityCoverage c{*frame, *walkedRatio, std::nullopt, std::nullopt, additional};
  // Leaves and labelled content depend on the parent and child structure, which flat elements do
  // not carry.
  if (options.nestedFormat()) {
    c.leaf = ratioOf(*screenBounds, leaves(walked));
    c.content = ratioOf(*screenBounds, innermostLabelled(walked));
  }
  return c;
}

AccessibilityNarrowing AccessibilityTreeDescription::narrowingReport(
    const std::optional<std::vector<AccessibilityDocumentElement>>& reporting,
    const std::vector<AccessibilityDocumentElement>& discovered) const {
  // A supplied list replaces the reported elements even when it is empty; only an absent one falls
  // back to them.
  return AccessibilityNarrowing::make(options.filter, options.match, walked, discovered,
                                      reporting ? *reporting : reported);
}

Json json(const AccessibilityCoverage& c) {
  // Absent ratios are written as null, so the object has the same keys in every case.
  auto orNull = [](const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); };
  return {{"frame", c.frame},
          {"walked", c.walked},
          {"content", orNull(c.content)},
          {"leaf", orNull(c.leaf)},
          {"additional", orNull(c.additional)}};
}

Json json(const AccessibilityInteractionSummary& s) {
  return {{"actionable", s.actionable},
          {"blocked", s.blocked},
          {"unexplained", s.unexplained},
          {"unexplained_ratio", s.unexplainedRatio ? Json(*s.unexplainedRatio) : Json(nullptr)}};
}

Json json(const AccessibilityFrameSummary& s) {
  return {{"total", s.total}, {"framed", s.framed}, {"zero_frame", s.zeroFrame}};
}

}  // namespace QZSimulatorAX
