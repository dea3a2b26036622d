// The numbers and keys of a conversation with the accessibility translator:
// request types with their parameter keys, attribute numbers, role and
// subrole numbers with their names, and the answer wrapper that looks a
// reply's result up by attribute. Nothing here has a JSON form.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace QZSimulatorBridgeProtocol {

enum class BridgeAXTranslatorRequestType {
  application = 1,
  attribute = 2,
  frontmostApplication = 4,
  multipleAttribute = 5,
  hitTest = 6
};
namespace BridgeAXTranslatorRequestTypes {
inline constexpr const char* pidParameterKey = "pid";
inline constexpr const char* attributesParameterKey = "attributes";
inline constexpr const char* pointParameterKey = "point";
inline constexpr const char* displayIDParameterKey = "displayId";
std::optional<BridgeAXTranslatorRequestType> fromRawValue(long long raw);
/// The request's kind as errors and stall reports name it ("multiple_attribute");
/// "unknown" for a raw value that names no request type.
std::string kindName(long long raw);
}  // namespace BridgeAXTranslatorRequestTypes

/// The translator's attribute numbers: 0-58, 60, 61, 63-129 (59 and 62 name
/// nothing). Cases in declaration order; the raw value follows from it.
enum class BridgeAXTranslatorAttribute : int {
  undefined = 0,
  activationPoint,
  assistiveTechnologyFocused,
  attributedLabel,
  attributedStringForRange,
  boundsForRange,
  bundleIdentifier,
  className,
  children,
  childrenInNavigationOrder,
  childrenContainerGroupingBehaviorHasOverridingParentDelegate,
  parentDiscardsChildrenContainerGroupingBehavior,
  contextId,
  customActions,
  customRotors,
  customRotorData,
  customRotorSearchResult,
  equivalenceTag,
  firstContainedElement,
  focusedElement,
  focusedOpaqueElement,
  frame,
  headingLevel,
  help,
  horizontalScrollBar,
  identifier,
  isElement,
  isEnabled,
  isFocused,
  isOpaqueElementProvider,
  isSelected,
  isValid,
  isVisible,
  label,
  lastContainedElement,
  moveFocusToNextOpaqueElement,
  moveFocusToPreviousOpaqueElement,
  nextContentSibling,
  numberOfCharacters,
  opaqueElementParent,
  orientation,
  parent,
  placeholderValue,
  position,
  previousContentSibling,
  role,
  roleDescription,
  selectedTextRange,
  size,
  startsMediaSession,
  stringForRange,
  subrole,
  userTestingSnapshot,
  value,
  rawValueAttribute,
  minValue,
  maxValue,
  verticalScrollBar,
  visibleOpaqueElements,
  rawElementData = 60,
  automationType,
  debugiOSAttribute = 63,
  valueDescription,
  hostApplicationPid,
  isRemoteElement,
  isScrollAncestor,
  remoteElementIsClientSide,
  remoteElementPid,
  elementForTextInsertionAndDeletion,
  textInputElementRange,
  lineRangeForIndex,
  language,
  nextLineRangeForIndex,
  previousLineRangeForIndex,
  linkedUIElements,
  traits,
  traitsAsHumanReadableDescription,
  windowSections,
  containerType,
  selectedChildren,
  viewControllerDescription,
  auditIssues,
  notifyVoiceOverAnnouncementCompletionValue,
  firstElementForFocus,
  selectedText,
  userInputLabels,
  attributedUserInputLabels,
  customContent,
  columnCount,
  rowCount,
  visibleTextRange,
  path,
  isReadingContent,
  bookRangeForLineNumber,
  audiograph,
  audiographPlaybackStatus,
  audiographPlaybackProgress,
  supportedGestures,
  elementTextMarkerRange,
  stringForTextMarkerRange,
  textLineEndMarkerForMarker,
  textLineStartMarkerForMarker,
  nextTextMarkerForMarker,
  previousTextMarkerForMarker,
  boundsForTextMarkerRange,
  includeDuringContentReading,
  brailleLabel,
  brailleRoleDescription,
  rangeForTextMarker,
  indexForTextMarker,
  visiblePoint,
  elementsForSearchParameters,
  brailleRendererElementFrame,
  brailleCanvasElement2D,
  brailleMap,
  elementForTextMarker,
  attributedValueDescription,
  expanded,
  url,
  zoomInAtPoint,
  zoomOutAtPoint,
  textInputMarkedRange,
  respondsToInteraction,
  mapFeatureType,
  mapSmartDescriptionData,
  contentSize,
  memoryAddress,
  applicationOrientation
};
namespace BridgeAXTranslatorAttributes {
std::optional<BridgeAXTranslatorAttribute> fromRawValue(long long raw);
/// The 128 cases in declaration order.
std::vector<BridgeAXTranslatorAttribute> allCases();
}  // namespace BridgeAXTranslatorAttributes

enum class BridgeAXTranslatorRole {
  application = 1,
  button,
  checkBox,
  genericElement,
  group,
  heading,
  image,
  link,
  radioButton,
  scrollArea,
  scrollBar,
  tabGroup,
  slider,
  staticText,
  textField,
  webArea,
  textArea,
  splitter,
  popUpButton,
  sheet,
  grid
};
enum class BridgeAXTranslatorSubrole { searchField = 1, tabButton, switchButton, mapArea, secureTextField, mapItem };

namespace BridgeAXTranslatorRoles {
std::optional<BridgeAXTranslatorRole> roleFromRawValue(long long raw);
std::optional<BridgeAXTranslatorSubrole> subroleFromRawValue(long long raw);
/// "Button", "PopUpButton", "Switch", …
std::string name(BridgeAXTranslatorRole role);
std::string name(BridgeAXTranslatorSubrole subrole);
}  // namespace BridgeAXTranslatorRoles

/// A platform dictionary in its own entry order (keys and values are the
/// platform's objects).
using BridgeAXPlatformDictionary = std::vector<std::pair<std::any, std::any>>;

struct BridgeAXTranslatorAnswer {
  std::map<long long, std::any> values;

  /// Nothing without result data or when it is no dictionary; entries whose
  /// key is no number are skipped, later keys replace earlier ones.
  static std::optional<BridgeAXTranslatorAnswer> fromResultData(const std::optional<std::any>& resultData);
  const std::any* operator[](BridgeAXTranslatorAttribute attribute) const;
};

}  // namespace QZSimulatorBridgeProtocol
