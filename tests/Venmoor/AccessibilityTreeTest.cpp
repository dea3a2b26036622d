// What tree reads do with the nodes they build: attribute values reaching
// node fields, display scoping, alert detection; and the runtime's texts of
// type encodings and AX error numbers.
#include <gtest/gtest.h>

#include <cmath>

#include "Venmoor/Runtime/QZAXRuntime.hpp"
#include "Venmoor/Support/AccessibilityRequest.hpp"

namespace VenmoorSupport {
namespace {

using namespace QZSimulatorBridgeProtocol;
using VenmoorPlatform::AXDictionary;

// Starts from an empty node, so whatever the result holds came from this one key and value.
BridgeAXNode assigned(const std::string& key, const AXValue& value) {
  BridgeAXNode node;
  QZAXBridgeAssign(value, key, node);
  return node;
}

// A value of the wrong type or out of range leaves its field unset; it neither throws nor gets
// clamped.
TEST(AccessibilityValues, AttributesReachTheirFieldsOnlyWhenUsable) {
  // The label is a scalar that keeps its type: true stays a boolean and does not become text.
  EXPECT_EQ(assigned("XC_kAXXCAttributeLabel", AXValue(true)).label, BridgeAXScalar{true});
  // A number other than 0 counts as true here, but the string "true" on the next line does not.
  EXPECT_EQ(assigned("XC_kAXXCAttributeIsVisible", AXValue(2)).isVisible, true);
  EXPECT_EQ(assigned("XC_kAXXCAttributeIsVisible", AXValue("true")).isVisible, std::nullopt);
  // A double is accepted for an integer field only when it is whole: 3.0 gives 3, and 3.5 gives
  // nothing.
  EXPECT_EQ(assigned("QZTranslatorRole", AXValue(3.0)).translatorRole, 3);
  EXPECT_EQ(assigned("QZTranslatorRole", AXValue(3.5)).translatorRole, std::nullopt);
  // 1e19 is above the largest signed 64-bit integer, about 9.22e18, so converting it without a
  // range check would be undefined.
  EXPECT_EQ(assigned("QZTranslatorRole", AXValue(1e19)).translatorRole, std::nullopt);
  EXPECT_EQ(assigned("QZTranslatorRole", AXValue(true)).translatorRole, std::nullopt);
  EXPECT_EQ(assigned("QZTraits", AXValue(-1)).traits, std::nullopt);
  // 4294967296 is 2 to the power 32; cutting it to 32 bits would give display 0. The next check
  // takes the largest value that fits.
  EXPECT_EQ(assigned("XC_kAXXCAttributeWindowDisplayId", AXValue(std::int64_t{4294967296})).windowDisplayID,
            std::nullopt);
  EXPECT_EQ(assigned("XC_kAXXCAttributeWindowDisplayId", AXValue(std::int64_t{4294967295})).windowDisplayID,
            4294967295u);
  EXPECT_EQ(assigned("NotANodeKey", AXValue(1)), BridgeAXNode{});

  // The members of a frame are judged one by one: the NaN width is dropped and the other three
  // stay, with the integer 2 read as 2.0.
  auto frame = assigned("XC_kAXXCAttributeFrame", AXValue(AXDictionary{{AXValue("X"), AXValue(1.0)},
                                                                       {AXValue("Y"), AXValue(2)},
                                                                       {AXValue("Width"), AXValue(NAN)},
                                                                       {AXValue("Height"), AXValue(4.0)}}))
                   .frame;
  EXPECT_EQ(frame, (BridgeAXRect{1.0, 2.0, std::nullopt, 4.0}));
}

BridgeAXNode window(std::optional<std::uint32_t> display, std::vector<BridgeAXNode> children = {}) {
  BridgeAXNode node;
  node.windowDisplayID = display;
  // Without children the field stays unset, which is not the same as an empty list when nodes are
  // compared.
  if (!children.empty()) node.children = children;
  return node;
}

TEST(AccessibilityTree, DisplayScopingKeepsTheWindowsOfTheDisplay) {
  BridgeAXNode root;
  // Each window holds a child on its own display, so scoping to display 1 should keep the first
  // window alone.
  root.children = {window(1, {window(1)}), window(2, {window(2)})};
  auto scoped = AccessibilityRequest::treeOnDisplay(root, 1, true);
  ASSERT_TRUE(scoped);
  ASSERT_EQ(scoped->children->size(), 1u);
  EXPECT_EQ((*scoped->children)[0].windowDisplayID, 1u);
  // With no window on display 3 there is no tree at all, not a bare root.
  EXPECT_EQ(AccessibilityRequest::treeOnDisplay(root, 3, true), std::nullopt);

  // The window is on display 1 but its child names no display. The read throws, since it cannot
  // tell where that element belongs.
  BridgeAXNode unscopedElement;
  unscopedElement.children = {window(1, {window(std::nullopt)})};
  EXPECT_THROW(AccessibilityRequest::treeOnDisplay(unscopedElement, 1, true), AXDisplayScopeError);
  // A root that itself carries the wanted display comes back unchanged.
  EXPECT_EQ(AccessibilityRequest::treeOnDisplay(window(1), 1, true), window(1));
}

BridgeAXNode typed(const std::string& type, std::optional<std::string> label = std::nullopt) {
  BridgeAXNode node;
  node.elementType = BridgeAXScalar{type};
  if (label) node.label = BridgeAXScalar{*label};
  return node;
}

// In the first row the SBAlertItemWindow makes the alert a system one, while the controller view
// after it supplies type and label. In the second row the first controller view wins, and its
// empty label becomes no label; "Second" is not borrowed.
TEST(AccessibilityTree, AlertsAreFoundInPreOrder) {
  struct Case {
    std::vector<BridgeAXNode> children;
    std::optional<BridgeAXModal> modal;
  } cases[] = {
      {{typed("SBAlertItemWindow"), typed("_UIAlertControllerView", "Allow?")},
       BridgeAXModal{BridgeAXModal::Kind::system, "_UIAlertControllerView", "Allow?"}},
      {{typed("_UIAlertControllerView", ""), typed("_UIAlertControllerOther", "Second")},
       BridgeAXModal{BridgeAXModal::Kind::app, "_UIAlertControllerView", std::nullopt}},
      {{typed("SBAlertItemWindow")}, BridgeAXModal{BridgeAXModal::Kind::system, "SBAlertItemWindow", std::nullopt}},
      {{typed("Button", "OK")}, std::nullopt},
  };
  for (const auto& c : cases) {
    BridgeAXNode root;
    root.children = c.children;
    EXPECT_EQ(AccessibilityRequest::modalDescriptor(root), c.modal);
  }
}

TEST(AccessibilityRuntime, TypeEncodingsAndErrorNumbersReadAsText) {
  // The numbers in an Objective-C method encoding are the frame size and argument offsets.
  // Dropping them from "@16@0:8" leaves the return type, self and the selector.
  EXPECT_EQ(VenmoorRuntime::QZAXTypesOnly("@16@0:8"), "@@:");
  EXPECT_EQ(VenmoorRuntime::QZAXTypesOnly("@24@0:8@16"), "@@:@");
  // Only digits between types are dropped: the 16 after the struct goes, but the 4 inside the
  // brackets is an array length and part of the type.
  EXPECT_EQ(VenmoorRuntime::QZAXTypesOnly("{CGPoint=dd}16[4i]"), "{CGPoint=dd}[4i]");
  EXPECT_EQ(VenmoorRuntime::QZAXErrorDescription(-25216), "AX error -25216 (kAXErrorIPCTimeout)");
  // A number without a known name is shown alone, with no empty parentheses.
  EXPECT_EQ(VenmoorRuntime::QZAXErrorDescription(-1), "AX error -1");
}

}  // namespace
}  // namespace VenmoorSupport
