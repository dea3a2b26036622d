// The readers the Device uses: each frontmost method reads through the
// simulator's exclusive persistent guest in automation mode, on the active
// display; the host reader (placeholders) reads through the host's
// accessibility translation.
#include <limits>
#include <nlohmann/json.hpp>

#include "QZSimulatorAX/automation/UIAutomationFactory.hpp"
#include "QZSimulatorAX/bridge/AXBridgeUIAutomation.hpp"
#include "plaxon-sim/AccessibilityReader.hpp"

namespace PlaxonSim {
namespace {

using namespace QZSimulatorAX;

// The label case leaves the switch for the final return, so the function returns a key for a value
// outside the enum too.
AXSearchableKey searchable(MatchKey key) {
  switch (key) {
    case MatchKey::value:
      return AXSearchableKey::value;
    case MatchKey::role:
      return AXSearchableKey::role;
    case MatchKey::uniqueID:
      return AXSearchableKey::uniqueID;
    case MatchKey::label:
      break;
  }
  return AXSearchableKey::label;
}

// The placeholder set includes the type besides the frames, so a caller can tell what kind of
// element a placeholder belongs to.
AccessibilityRequestOptions options(ReadKeys keys) {
  AccessibilityRequestOptions made;
  made.format = AccessibilityOutputFormat::complete;
  switch (keys) {
    case ReadKeys::standard:
      made.keys = AXKeySets::defaultSet();
      break;
    case ReadKeys::placeholder:
      made.keys = {AXKeys::frame, AXKeys::frameDict, AXKeys::type, AXKeys::placeholder};
      break;
    case ReadKeys::frame:
      made.keys = {AXKeys::frame, AXKeys::frameDict};
      break;
  }
  return made;
}

// The largest 64-bit number serves as the unlimited depth that ReadQuery::Marker promises. A query
// that holds no marker reads the frontmost application.
AccessibilityElementQuery query(const ReadQuery& read) {
  if (const auto* marker = std::get_if<ReadQuery::Marker>(&read.value)) {
    return AccessibilityElementQuery::marker(marker->text, searchable(marker->key),
                                             std::numeric_limits<std::uint64_t>::max(), false);
  }
  return AccessibilityElementQuery::frontmost();
}

// Adapts a UIAutomation to the Device's interface. Guest and host readers share this class; they
// differ in the backend behind automation_, which the maker below picks.
class BridgeReader final : public AccessibilityReader {
 public:
  explicit BridgeReader(std::shared_ptr<UIAutomation> automation) : automation_(std::move(automation)) {}

  nlohmann::json describe(const ReadQuery& read, ReadKeys keys) override {
    return json(automation_->describe(query(read), options(keys)).document());
  }
  std::optional<nlohmann::json> hitTest(Point point, ReadKeys keys) override {
    auto hit = automation_->hitTest(point.x, point.y, options(keys));
    // A miss becomes an empty optional rather than an empty document, so callers can tell it from
    // an element without attributes.
    if (!hit) return std::nullopt;
    return json(hit->document());
  }

 private:
  std::shared_ptr<UIAutomation> automation_;
};

}  // namespace

// The maker is created on the first call and returned by reference, so assigning to the result
// replaces it for later calls. Readers made earlier keep their backend.
ReaderMaker& readerMaker() {
  static ReaderMaker maker = [](const std::shared_ptr<QZSimulatorControl::Simulator>& simulator,
                                std::optional<FrontmostMethod> method) -> std::shared_ptr<AccessibilityReader> {
    // The presence of a method selects the backend: with one, the exclusive bridge that reads
    // through that method; without one, the host's accessibility.
    auto backend = method ? UIAutomationBackend::resolved(UIAutomationBackendName::axBridgeExclusive, *method, true)
                          : UIAutomationBackend{UIAutomationBackend::Accessibility{}};
    return std::make_shared<BridgeReader>(uiAutomation(simulator, backend, QZControlCore::DisplaySelection::active()));
  };
  return maker;
}

}  // namespace PlaxonSim
