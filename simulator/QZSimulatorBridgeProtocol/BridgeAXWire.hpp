// The fixed words of the accessibility half of the bridge: node attribute
// names, answer keys, error kinds, write effects, guest verbs, the flat
// key/flag form of a request, write actions, setting and quiescence words.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QZSimulatorBridgeProtocol/Words.hpp"

namespace QZSimulatorBridgeProtocol::BridgeAXWire {

// Defines the vocabulary of the accessibility wire format as enums, each paired with a table of
// words further down. An enumerator's position is the index of its word, so the enum and its
// QZ_WORDS line must change together and in the same order. Request is also the index of the flag
// table in the .cpp file, and the first nine Node cases form the default fetch list. Renaming an
// enumerator leaves the wire untouched, while editing a word changes what the other side reads.
enum class Node {
  elementType,
  elementBaseType,
  label,
  value,
  identifier,
  frame,
  automationType,
  xcTraits,
  children,
  windowDisplayID,
  isVisible,
  visiblePoint,
  centerPoint,
  userInteractionEnabled,
  explainedBy,
  isEnabled,
  translatorRole,
  translatorSubrole,
  traits,
  elementIdentity,
  attributeReadFailures
};
/// The words of the first nine attributes: the base set of a tree read.
const std::vector<std::string>& defaultFetchList();
/// isVisible, visiblePoint, centerPoint, userInteractionEnabled.
std::vector<Node> interactableAttributes();

enum class Envelope {
  method,
  ok,
  enabled,
  error,
  errorKind,
  empty,
  truncated,
  tree,
  pid,
  modal,
  automation,
  phases,
  effect,
  axError,
  timeoutSeconds,
  outstanding
};
// The two entries differ in kind: the word for traverse carries a millisecond suffix, while
// machRoundTrips has no time unit.
enum class Phase { traverse, machRoundTrips };
enum class Automation { enabled, asserted };
// A failure's kind as a fixed word, kept apart from the error entry in Envelope, which has its own
// key.
enum class ErrorKind {
  applicationUnavailable,
  applicationNotResponding,
  frontmostUnresolved,
  readerUnavailable,
  badRequest,
  assertionFailed,
  runtimeFailed,
  capabilityUnavailable
};
// unknown is a value of its own, so a write whose outcome can't be told is not reported as none.
enum class Effect { none, unknown };
enum class Verb { displays, describe, hitTest, perform, setValue, settingsGet, settingsSet, settingsObserve, quiet };
// Entries of the flat request form. Position matters twice, for the key table below and for the
// flag table behind flag(); verb has to stay at 0, where that table holds no flag.
enum class Request {
  verb,
  pid,
  displayID,
  maxDepth,
  maxNodes,
  automationMode,
  traversal,
  clientType,
  attributes,
  explainUnreachable,
  x,
  y,
  method,
  action,
  value,
  setting,
  enabled,
  assertKey,
  assertValue,
  busyThresholdMs,
  quietWindowMs
};
/// The key of a flat-form entry (its word).
std::string key(Request request);
/// The command-line flag; nothing for `verb`.
std::optional<std::string> flag(Request request);
/// Flag and value, or nothing for `verb`.
std::vector<std::string> argument(Request request, const std::string& value);

// The enumerators are camel case but their words are hyphenated, so scrollToVisible travels as
// "scroll-to-visible".
enum class Action { press, scrollUp, scrollDown, scrollLeft, scrollRight, scrollToVisible };

namespace Settings {
enum class Key { event, settings };
enum class Event { snapshot };
}  // namespace Settings

namespace Quiescence {
// Key names the fields of a message, and Event, State and Signal hold words of their own. "state"
// occurs both as a key and as an event, so the enum type tells which is meant.
enum class Key { event, state, signals };
enum class Event { state, touchesCompleted, targetChanged, targetExited };
enum class State { busy, settling, quiet };
enum class Signal { runLoopIdle, animationsInactive };
// Both defaults are in milliseconds, matching the busyThresholdMs and quietWindowMs request
// entries.
inline constexpr long long defaultBusyThresholdMs = 20;
inline constexpr long long defaultQuietWindowMs = 250;
}  // namespace Quiescence

}  // namespace QZSimulatorBridgeProtocol::BridgeAXWire

namespace QZSimulatorBridgeProtocol {

// Specialises Words for one enum. The macro is variadic so that the commas between the words pass
// through, and to_array takes its length from them, which means the compiler does not compare that
// length with the number of enumerators. Use it inside this namespace, where Words lives.
#define QZ_WORDS(Type, ...)                                                        \
  template <>                                                                      \
  struct Words<Type> {                                                             \
    static constexpr auto values = std::to_array<std::string_view>({__VA_ARGS__}); \
  }

// Two entries concern traits: xcTraits maps to the XC_ word at index 7, and traits to "QZTraits"
// at index 18. Swapping them would still compile.
QZ_WORDS(BridgeAXWire::Node, "XC_kAXXCAttributeElementType", "XC_kAXXCAttributeElementBaseType",
         "XC_kAXXCAttributeLabel", "XC_kAXXCAttributeValue", "XC_kAXXCAttributeIdentifier", "XC_kAXXCAttributeFrame",
         "XC_kAXXCAttributeAutomationType", "XC_kAXXCAttributeTraits", "XC_kAXXCAttributeChildren",
         "XC_kAXXCAttributeWindowDisplayId", "XC_kAXXCAttributeIsVisible", "XC_kAXXCAttributeVisiblePoint",
         "XC_kAXXCAttributeCenterPoint", "XC_kAXXCAttributeIsUserInteractionEnabled", "QZExplainedBy", "QZIsEnabled",
         "QZTranslatorRole", "QZTranslatorSubrole", "QZTraits", "QZElementIdentity", "QZAttributeReadFailures");
QZ_WORDS(BridgeAXWire::Envelope, "method", "ok", "enabled", "error", "error_kind", "empty", "truncated", "tree", "pid",
         "modal", "automation", "phases", "effect", "ax_error", "timeout_seconds", "outstanding");
QZ_WORDS(BridgeAXWire::Phase, "traverse_ms", "mach_round_trips");
QZ_WORDS(BridgeAXWire::Automation, "enabled", "asserted");
QZ_WORDS(BridgeAXWire::ErrorKind, "application_unavailable", "application_not_responding", "frontmost_unresolved",
         "reader_unavailable", "bad_request", "assertion_failed", "runtime_failed", "capability_unavailable");
QZ_WORDS(BridgeAXWire::Effect, "none", "unknown");
// Verb words don't share one style: hitTest and setValue are written without a separator, the
// settings verbs with a hyphen.
QZ_WORDS(BridgeAXWire::Verb, "displays", "describe", "hittest", "perform", "setvalue", "settings-get", "settings-set",
         "settings-observe", "quiet");
// These keys keep the camel case of the enumerators, unlike the hyphenated flags: displayID is
// "displayID" here and "--display-id" on the command line.
QZ_WORDS(BridgeAXWire::Request, "verb", "pid", "displayID", "maxDepth", "maxNodes", "automationMode", "traversal",
         "clientType", "attributes", "explainUnreachable", "x", "y", "method", "action", "value", "setting", "enabled",
         "assertKey", "assertValue", "busyThresholdMs", "quietWindowMs");
QZ_WORDS(BridgeAXWire::Action, "press", "scroll-up", "scroll-down", "scroll-left", "scroll-right", "scroll-to-visible");
QZ_WORDS(BridgeAXWire::Settings::Key, "event", "settings");
QZ_WORDS(BridgeAXWire::Settings::Event, "snapshot");
QZ_WORDS(BridgeAXWire::Quiescence::Key, "event", "state", "signals");
QZ_WORDS(BridgeAXWire::Quiescence::Event, "state", "touches_completed", "target_changed", "target_exited");
QZ_WORDS(BridgeAXWire::Quiescence::State, "busy", "settling", "quiet");
QZ_WORDS(BridgeAXWire::Quiescence::Signal, "run_loop_idle", "animations_inactive");

}  // namespace QZSimulatorBridgeProtocol
