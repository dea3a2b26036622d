/*
 * Answers translator requests from files in the device's data directory. A send first checks the
 * fault file, then hands a completion to the abandoned-request wait, and a detached thread
 * computes the answer and completes it. The answer comes from the device scene when one is
 * present, otherwise from a tree file that is loaded and indexed anew for that request. No tree is
 * kept between requests, so an object id is only a position in depth-first order and names the
 * same element only while the tree keeps its shape.
 */
#include "QZSimulatorAX/translation/AXSceneTranslationTransport.hpp"

#include <fstream>
#include <thread>

#include "QZControlCore/io/Files.hpp"
#include "QZSimulatorAX/element/AccessibilityValues.hpp"
#include "QZSimulatorAX/translation/AXDeviceScene.hpp"
#include "QZSimulatorBridgeProtocol/BridgeAXAnswer.hpp"
#include "QZSimulatorBridgeProtocol/CodingText.hpp"

namespace QZSimulatorAX {

using namespace QZSimulatorBridgeProtocol;
using A = BridgeAXTranslatorAttribute;
using ObjectList = std::vector<std::shared_ptr<AXTranslationReference>>;

namespace {

// Not copyable because `nodes` points into `response`; the pointers of a copy would still lead to
// the source's tree.
struct Scene {
  Scene() = default;
  Scene(const Scene&) = delete;
  BridgeAXTreeResponse response;
  /// Depth-first: the node of each object id (the root is 1).
  std::vector<const BridgeAXNode*> nodes;
  std::vector<std::vector<std::uint64_t>> children;

  // The id is taken before descending, so a parent is numbered ahead of its children: a root with
  // children A (holding B) and C gives root 1, A 2, B 3, C 4, and the root's list is {2, 4}. The
  // ids gather in a local list because the recursion grows `children` and may move its elements.
  std::uint64_t index(const BridgeAXNode& node) {
    auto id = nodes.size() + 1;
    nodes.push_back(&node);
    children.emplace_back();
    std::vector<std::uint64_t> ids;
    if (node.children)
      for (const auto& child : *node.children) ids.push_back(index(child));
    children[id - 1] = std::move(ids);
    return id;
  }
};

std::unique_ptr<Scene> loadScene(const std::string& dataPath) {
  auto text = QZControlCore::readWholeFile(dataPath + "/fake-venmoor-tree.json");
  if (!text) return nullptr;
  auto scene = std::make_unique<Scene>();
  try {
    scene->response = fromJSONText<BridgeAXTreeResponse>(*text);
  } catch (...) {
    return nullptr;
  }
  // Indexed in place: the index points into the tree.
  scene->index(scene->response.tree);
  return scene;
}

// The file is read again on each request, so a fault can be switched while the process runs. A
// missing file yields no lines and withholds nothing; a line must match exactly, without
// surrounding spaces.
bool withheld(const std::string& dataPath, BridgeAXTranslatorRequestType type) {
  std::ifstream in(dataPath + "/translator-withhold");
  for (std::string line; std::getline(in, line);)
    if (line == "all" || line == requestKindName(type)) return true;
  return false;
}

std::any scalar(const BridgeAXScalar& value) {
  return std::visit(
      [](const auto& v) -> std::any {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>)
          return v;
        else
          return AXPlatformNumber{v};
      },
      value.value);
}

// Half-open on both axes: x 10 with width 20 holds 10 up to but not including 30, so adjoining
// frames never share an edge point. A frame missing any of its four parts holds nothing.
bool contains(const BridgeAXRect& frame, double x, double y) {
  return frame.x && frame.y && frame.width && frame.height && x >= *frame.x && y >= *frame.y &&
         x < *frame.x + *frame.width && y < *frame.y + *frame.height;
}

/// The deepest node whose frame holds the point; later siblings on top.
std::optional<std::uint64_t> hit(const Scene& scene, std::uint64_t id, double x, double y) {
  const auto* node = scene.nodes[id - 1];
  // Ends the descent too, so a child reaching outside its parent's frame cannot be hit there.
  if (!node->frame || !contains(*node->frame, x, y)) return std::nullopt;
  const auto& kids = scene.children[id - 1];
  for (auto it = kids.rbegin(); it != kids.rend(); ++it)
    if (auto found = hit(scene, *it, x, y)) return found;
  return id;
}

}  // namespace

std::optional<AXPTranslatorResponse> AXSceneTranslationTransport::answer(const AXPTranslatorRequest& request) const {
  return answer(dataPath_, request);
}

std::optional<AXPTranslatorResponse> AXSceneTranslationTransport::answer(const std::string& dataPath,
                                                                         const AXPTranslatorRequest& request) {
  if (withheld(dataPath, request.type)) return std::nullopt;
  if (AXDeviceScene::present(dataPath)) return AXDeviceScene::answer(dataPath, request);
  auto scene = loadScene(dataPath);
  // An empty response means the service answered without a result; nullopt is kept for a request
  // that gets no answer at all.
  if (!scene) return AXPTranslatorResponse{};
  auto pid = scene->response.pid;
  auto object = [&](std::uint64_t id) -> std::shared_ptr<AXTranslationReference> {
    return std::make_shared<AXTranslationObject>(pid, id);
  };
  switch (request.type) {
    case BridgeAXTranslatorRequestType::application:
      // An unset pid also differs here and gets the empty response.
      if (request.pid != pid) return AXPTranslatorResponse{};
      return AXPTranslatorResponse{std::any(object(1))};
    case BridgeAXTranslatorRequestType::frontmostApplication:
      return AXPTranslatorResponse{std::any(object(1))};
    case BridgeAXTranslatorRequestType::hitTest: {
      if (!request.point) return AXPTranslatorResponse{};
      auto found = hit(*scene, 1, request.point->x, request.point->y);
      return found ? AXPTranslatorResponse{std::any(object(*found))} : AXPTranslatorResponse{};
    }
    case BridgeAXTranslatorRequestType::attribute:
    case BridgeAXTranslatorRequestType::multipleAttribute:
      break;
  }
  if (!request.translation || request.translation->pid() != pid) return AXPTranslatorResponse{};
  auto id = request.translation->objectID();
  // Ids start at 1, and one kept from an earlier, larger tree may now lie past the end.
  if (id < 1 || id > scene->nodes.size()) return AXPTranslatorResponse{};
  const auto& node = *scene->nodes[id - 1];
  BridgeAXPlatformDictionary values;
  // Keys are stored as long long, and an any_cast succeeds only with that exact type.
  auto put = [&](A attribute, std::any value) {
    values.emplace_back(std::any(static_cast<long long>(attribute)), std::move(value));
  };
  for (auto attribute : request.attributes) {
    switch (attribute) {
      case A::frame:
        // Missing parts are reported as 0 here, although the hit test rejects such a frame.
        if (node.frame)
          put(A::frame, AXRect{node.frame->x.value_or(0), node.frame->y.value_or(0), node.frame->width.value_or(0),
                               node.frame->height.value_or(0)});
        break;
      case A::label:
        if (node.label) put(A::label, scalar(*node.label));
        break;
      case A::value:
        if (node.value) put(A::value, scalar(*node.value));
        break;
      case A::identifier:
        if (node.identifier) put(A::identifier, scalar(*node.identifier));
        break;
      case A::isEnabled:
        if (node.isEnabled) put(A::isEnabled, AXPlatformNumber{*node.isEnabled});
        break;
      // Put even when the list is empty, unlike the other attributes, which are left out when the
      // node lacks them.
      case A::children: {
        ObjectList list;
        for (auto child : scene->children[id - 1]) list.push_back(object(child));
        put(A::children, std::move(list));
        break;
      }
      default:
        break;
    }
  }
  return AXPTranslatorResponse{std::any(std::move(values))};
}

std::shared_ptr<AXWritableElement> AXSceneTranslationTransport::platformElement(
    const std::shared_ptr<AXTranslationReference>& translation) {
  if (!translation) return nullptr;
  return AXDeviceScene::platformElement(dataPath_, translation->pid(), translation->objectID());
}

std::optional<AXPTranslatorResponse> AXSceneTranslationTransport::send(const AXPTranslatorRequest& request,
                                                                       double timeout) {
  auto withholding = withheld(dataPath_, request.type);
  return abandoned_.wait(timeout, [&](AXAbandonedRequests::Complete complete) {
    // The completion is never called, so the caller waits out its whole time-out and the request
    // stays counted as abandoned.
    if (withholding) return;
    // The thread captures copies and calls the static overload rather than using `this`, since it
    // may still run after the wait has timed out and the transport is gone.
    std::thread([dataPath = dataPath_, request, complete] { complete(answer(dataPath, request)); }).detach();
  });
}

}  // namespace QZSimulatorAX
