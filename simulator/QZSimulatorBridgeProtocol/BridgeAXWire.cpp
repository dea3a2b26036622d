/*
 * Builds attribute lists for tree reads and turns request entries into keys, flags and
 * command-line arguments. The words come from the tables in the header, while the flags have a
 * table of their own here, indexed by the same Request enum. argument relies on flag to decide
 * whether an entry has a command-line form at all.
 */
#include "QZSimulatorBridgeProtocol/BridgeAXWire.hpp"

namespace QZSimulatorBridgeProtocol::BridgeAXWire {

const std::vector<std::string>& defaultFetchList() {
  // Built once on first use and then shared, with initialisation that C++ makes thread-safe;
  // callers get a reference to the same list.
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out;
    // The loop runs from 0 to Node::children, which is 8, so moving that enumerator or inserting
    // one before it changes what is fetched by default.
    for (int i = 0; i <= static_cast<int>(Node::children); ++i) out.emplace_back(rawValue(static_cast<Node>(i)));
    return out;
  }();
  return list;
}

std::vector<Node> interactableAttributes() {
  return {Node::isVisible, Node::visiblePoint, Node::centerPoint, Node::userInteractionEnabled};
}

std::string key(Request request) { return std::string(rawValue(request)); }

std::optional<std::string> flag(Request request) {
  // One entry per Request enumerator in the same order, since the enum value is the index:
  // maxDepth is 3 and picks "--max-depth". A new enumerator needs its flag at the same position.
  static constexpr auto flags = std::to_array<std::string_view>({"",
                                                                 "--pid",
                                                                 "--display-id",
                                                                 "--max-depth",
                                                                 "--max-nodes",
                                                                 "--automation-mode",
                                                                 "--traversal",
                                                                 "--client-type",
                                                                 "--attributes",
                                                                 "--explain-unreachable",
                                                                 "--x",
                                                                 "--y",
                                                                 "--method",
                                                                 "--action",
                                                                 "--value",
                                                                 "--setting",
                                                                 "--enabled",
                                                                 "--assert-key",
                                                                 "--assert-value",
                                                                 "--busy-threshold-ms",
                                                                 "--quiet-window-ms"});
  // This return comes before the lookup, so slot 0 only keeps the later indexes aligned.
  if (request == Request::verb) return std::nullopt;
  return std::string(flags[static_cast<std::size_t>(request)]);
}

std::vector<std::string> argument(Request request, const std::string& value) {
  // For maxDepth and "5" the result is the two separate items "--max-depth" and "5"; the value is
  // not checked or quoted.
  auto f = flag(request);
  if (!f) return {};
  return {*f, value};
}

}  // namespace QZSimulatorBridgeProtocol::BridgeAXWire
