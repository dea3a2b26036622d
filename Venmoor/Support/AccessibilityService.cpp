// The guest's single entry for accessibility work: validation, the request
// object, the dispatch of every request case, the texts of requests that do
// not decode, and the command line's driver. Nothing escapes as an error:
// every problem becomes a failure answer.
#include "Venmoor/Support/AccessibilityService.hpp"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "Venmoor/Runtime/QZAXClient.hpp"
#include "Venmoor/Support/AccessibilityParameters.hpp"
#include "Venmoor/Support/AccessibilityRequest.hpp"
#include "Venmoor/Support/AccessibilityStreams.hpp"
#include "Venmoor/Support/AnswerEncoding.hpp"

namespace VenmoorSupport::AccessibilityService {

using namespace QZSimulatorBridgeProtocol;
using namespace VenmoorRuntime;
using Kind = BridgeAXWire::ErrorKind;
namespace R = BridgeAXRequests;
namespace E = BridgeAXRequestErrors;

namespace {

// Requests become answers along two paths. A one-shot request is validated, gets its own
// AccessibilityRequest and is dispatched by its variant case to one step, while a streaming
// request is validated in stream() and offered to the two stream builders in turn. handleAction
// sits on top of both: it parses the command line, tries the stream path first and falls back to
// the one-shot path. Problems travel as BridgeAXFailure values, which failed() wraps so that
// callers handle a single answer type. No state is kept here between requests.
BridgeAXAnswer failed(BridgeAXFailure failure) { return BridgeAXAnswer{std::move(failure)}; }

// Looks for the failure case first and otherwise moves the response out, which is why the outcome
// is taken by value.
template <class T>
BridgeAXAnswer answerOf(Outcome<T> outcome) {
  if (auto failure = std::get_if<BridgeAXFailure>(&outcome.value)) return failed(*failure);
  return BridgeAXAnswer{std::get<T>(std::move(outcome.value))};
}

// Renders the offending value for an error text. An absent value reads "(nil)", while a JSON null
// that was really sent reads "null".
std::string foundText(const std::optional<Found>& found) {
  if (!found) return "(nil)";
  struct Text {
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const {
      char text[40];
      // Searches for the shortest text that parses back to the same double; 17 significant digits
      // are enough for any finite one. 0.1 stops at precision 1 as "0.1" instead of showing
      // "0.10000000000000001". NaN never equals itself, so it runs through all rounds and keeps
      // the last text.
      for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(text, sizeof text, "%.*g", precision, v);
        if (std::strtod(text, nullptr) == v) break;
      }
      std::string out = text;
      // Marks whole numbers as floating point: 5.0 prints as "5" and becomes "5.0", unlike the
      // integer 5. Text with a point or an exponent, such as "1e+20", stays as it is.
      if (std::isfinite(v) && out.find_first_of(".eEn") == std::string::npos) out += ".0";
      return out;
    }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(Found::Null) const { return "null"; }
    std::string operator()(Found::Array) const { return "an array"; }
    std::string operator()(Found::Object) const { return "an object"; }
  };
  return std::visit(Text{}, found->value);
}

std::string traversalList() {
  std::string out;
  // Built from the enum's own cases, so a new traversal shows up in the error texts without an
  // edit here.
  for (auto traversal : allCases<BridgeAXTraversal>())
    out += (out.empty() ? "" : ", ") + std::string(rawValue(traversal));
  return out;
}

// Defaults to badRequest, so callers name a kind only where a different one applies.
BridgeAXFailure classified(std::string message, Kind kind = Kind::badRequest) {
  return AccessibilityFailure::classified(std::move(message), kind);
}

/// Leaves out values that JSON cannot carry (non-finite numbers, at any depth).
nlohmann::json jsonOnly(const nlohmann::json& value) {
  if (value.is_object()) {
    auto out = nlohmann::json::object();
    // The key goes together with its value, so the decoder sees a missing field: {"x": inf, "y":
    // 2} becomes {"y": 2}.
    for (const auto& [key, entry] : value.items())
      if (!entry.is_number_float() || std::isfinite(entry.get<double>())) out[key] = jsonOnly(entry);
    return out;
  }
  if (value.is_array()) {
    auto out = nlohmann::json::array();
    // Later entries move up when one is dropped: [1, nan, 3] becomes [1, 3].
    for (const auto& entry : value)
      if (!entry.is_number_float() || std::isfinite(entry.get<double>())) out.push_back(jsonOnly(entry));
    return out;
  }
  return value;
}

BridgeAXAnswer displays(QZAXClient& client) {
  auto inventory = client.displayInventory();
  // The client's own reason wins over the fixed text. An unavailable inventory is reported as a
  // missing capability, a failed one as a reader problem, so callers can tell the two apart by
  // kind.
  switch (inventory.status) {
    case QZAXDisplayInventoryOutcome::available: {
      BridgeAXDisplayInventory out{true, true, true, {}};
      for (const auto& display : inventory.displays) out.displays.push_back({display.uniqueID, display.displayID});
      return BridgeAXAnswer{out};
    }
    case QZAXDisplayInventoryOutcome::unavailable:
      return failed(classified(inventory.failureReason.value_or("Accessibility display inventory is unavailable"),
                               Kind::capabilityUnavailable));
    case QZAXDisplayInventoryOutcome::failed:
      return failed(classified(inventory.failureReason.value_or("Accessibility display inventory failed"),
                               Kind::readerUnavailable));
  }
  // Reached only when the status holds a value outside the cases above.
  return failed(classified("Unknown accessibility display inventory outcome", Kind::readerUnavailable));
}

BridgeAXAnswer dispatch(AccessibilityRequest& request, const BridgeAXRequest& decoded) {
  // Refused before a client is obtained, because a single answer cannot carry a sequence.
  // handleAction asks stream() first, so it does not run into this.
  if (decoded.isStreaming())
    return failed(classified(std::string(rawValue(decoded.verb())) +
                             " streams its answer, so it is only served over a serve connection or the one-shot CLI"));
  std::shared_ptr<QZAXClient> client;
  // Has its own handler so that a client that cannot be obtained is classified as
  // readerUnavailable; in handleRequest the same error type would become an unclassified failure.
  try {
    client = QZAXClientProvider::client();
  } catch (const QZAXError& error) {
    return failed(classified(error.description(), Kind::readerUnavailable));
  }
  // The local shared_ptr keeps the client alive for the whole visit, so the steps can take it by
  // plain reference. The branch is picked at compile time from the type of the request case.
  return std::visit(
      [&](const auto& c) -> BridgeAXAnswer {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, R::Read>) {
          return answerOf(request.describe(*client, c.pid, std::nullopt, c.options, c.displayID));
        } else if constexpr (std::is_same_v<T, R::ReadFrontmost>) {
          // No pid is known for this case, so 0 is passed along with the method and point that
          // stand for the application.
          return answerOf(request.describe(*client, 0, AccessibilityRequest::Frontmost{c.method, c.x, c.y}, c.options,
                                           c.displayID));
        } else if constexpr (std::is_same_v<T, R::HitTest>) {
          return answerOf(request.hitTest(*client, c.x, c.y, c.pid, c.attributes, c.displayID, c.clientType));
        } else if constexpr (std::is_same_v<T, R::Write>) {
          // Anything that is not Perform must be SetValue; another kind would make std::get throw,
          // which handleRequest turns into a failure answer.
          if (auto perform = std::get_if<BridgeAXWriteRequest::Perform>(&c.request.kind))
            return answerOf(request.perform(*client, c.request, perform->action));
          return answerOf(
              request.setValue(*client, c.request, std::get<BridgeAXWriteRequest::SetValue>(c.request.kind).value));
        } else if constexpr (std::is_same_v<T, R::DeviceSettingRead>) {
          // Reading and writing share one step; the absent enabled value marks this call as the
          // read.
          return answerOf(request.deviceSetting(*client, c.setting, std::nullopt));
        } else if constexpr (std::is_same_v<T, R::DeviceSettingWrite>) {
          return answerOf(request.deviceSetting(*client, c.setting, c.enabled));
        } else if constexpr (std::is_same_v<T, R::Displays>) {
          return displays(*client);
        } else {
          return failed(classified("unsupported verb: " + std::string(rawValue(decoded.verb()))));
        }
      },
      decoded.value);
}

}  // namespace

// Used by handleRequest, stream and handleAction, so a given mistake reads the same on every path.
// The last branch takes each error type not named before it, so a new type needs its own branch or
// it gets the settings-set text.
BridgeAXFailure failure(const BridgeAXRequestError& error) {
  return std::visit(
      [](const auto& e) -> BridgeAXFailure {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::UnsupportedVerb>) {
          return classified("unsupported verb: " + foundText(e.found));
        } else if constexpr (std::is_same_v<T, E::NonPositivePid>) {
          // Calls the namespace function directly because the local classified() has no parameter
          // for the pid.
          return AccessibilityFailure::classified("pid " + std::to_string(e.pid) + " names no application",
                                                  Kind::applicationUnavailable, e.pid);
        } else if constexpr (std::is_same_v<T, E::MissingPoint>) {
          // One error type serves several verbs; any verb other than these two gets the text about
          // writes.
          if (e.verb == "describe")
            return classified("describe requires either a numeric pid or the frontmost anchor (x, y)");
          if (e.verb == "hittest") return classified("hittest requires numeric x and y");
          return classified("a write requires numeric x and y");
        } else if constexpr (std::is_same_v<T, E::UnsupportedAction>) {
          return classified("unsupported action: " + foundText(e.found));
        } else if constexpr (std::is_same_v<T, E::UnassertableKey>) {
          return classified(e.key + " is not an attribute a write can assert on");
        } else if constexpr (std::is_same_v<T, E::UnsupportedFrontmostMethod>) {
          return classified("unsupported frontmost method: " + e.text, Kind::frontmostUnresolved);
        } else if constexpr (std::is_same_v<T, E::UnsupportedTraversal>) {
          // A missing traversal and an unknown one get different texts, and both list the accepted
          // names. The client type below follows the same pattern: a found 12 reads "unsupported
          // client type: 12; expected an integer from 0 to 11".
          if (!e.found) return classified("a read requires a traversal: one of " + traversalList());
          return classified("unsupported traversal: " + foundText(e.found) + "; expected one of " + traversalList());
        } else if constexpr (std::is_same_v<T, E::UnsupportedClientType>) {
          if (!e.found) return classified("a read or hit-test requires a client type: an integer from 0 to 11");
          return classified("unsupported client type: " + foundText(e.found) + "; expected an integer from 0 to 11");
        } else if constexpr (std::is_same_v<T, E::ClientTypeNeedsSemanticTraversal>) {
          return classified("a client type applies only to the semantic traversal: " +
                            std::string(rawValue(e.traversal)) + " makes no translator request");
        } else if constexpr (std::is_same_v<T, E::MalformedFlag>) {
          return classified(std::string(rawValue(e.key)) + " must be a boolean");
        } else if constexpr (std::is_same_v<T, E::NegativeTunable>) {
          return classified(std::string(rawValue(e.key)) + " must not be negative, got " + std::to_string(e.value));
        } else if constexpr (std::is_same_v<T, E::Undecodable>) {
          return classified("the request does not decode: " + e.text);
        } else if constexpr (std::is_same_v<T, E::InvalidDisplayID>) {
          return classified("displayID must be a positive 32-bit integer");
        } else if constexpr (std::is_same_v<T, E::MissingValue>) {
          return classified("setvalue requires a string value");
        } else if constexpr (std::is_same_v<T, E::UnpairedAssertion>) {
          return classified("assertKey and assertValue are only meaningful together");
        } else if constexpr (std::is_same_v<T, E::MissingSetting>) {
          return classified("device settings require a setting name");
        } else {
          return classified("settings-set requires a boolean enabled value");
        }
      },
      error.value());
}

BridgeAXAnswer handleRequest(const BridgeAXRequest& request) {
  // Validation comes first, so a malformed request is answered without obtaining a client.
  try {
    validate(request);
  } catch (const BridgeAXRequestError& error) {
    return failed(failure(error));
  }
  // A new object for each request gives it a fresh traversal context; node budget, visited
  // elements and round trips must not carry over from an earlier request.
  AccessibilityRequest object;
  try {
    // The display scope error is an empty struct with no base class, so the std::exception handler
    // would not catch it and it needs its own. The other two handlers stay unclassified, since any
    // step may have raised the error.
    return dispatch(object, request);
  } catch (const AXDisplayScopeError&) {
    return failed(
        classified("Cannot scope accessibility: a window has no valid display identity", Kind::capabilityUnavailable));
  } catch (const QZAXError& error) {
    return failed(AccessibilityFailure::unclassified("the reader raised while answering: " + error.description()));
  } catch (const std::exception& error) {
    return failed(
        AccessibilityFailure::unclassified(std::string("the reader raised while answering: ") + error.what()));
  }
}

std::optional<AccessibilityStreamStart> stream(const BridgeAXRequest& request) {
  // Nothing here means "not a stream": the caller should go on to handleRequest.
  if (!request.isStreaming()) return std::nullopt;
  try {
    validate(request);
  } catch (const BridgeAXRequestError& error) {
    // A rejected request comes back as a start that holds a failure, so the caller has one value
    // to inspect and nothing to catch.
    return AccessibilityStreamStart{failure(error)};
  }
  // Each builder returns nothing for a request that is not its own, so an empty result from the
  // first passes the request to the second.
  if (auto start = quiescence(request)) return start;
  return settings(request);
}

std::int32_t handleAction(const std::string& verb, const std::vector<std::string>& arguments,
                          const AccessibilityResponseWriter& writeResponse) {
  BridgeAXRequest request;
  try {
    // Argument parsing and decoding share one try block, so a request error from either is printed
    // as an ordinary failure answer with status 1.
    request = AccessibilityParameters::request(jsonOnly(AXBridgeArguments::request(verb, arguments)));
  } catch (const BridgeAXRequestError& error) {
    writeResponse(encoded(failed(failure(error))));
    return 1;
  }
  auto start = stream(request);
  if (!start) {
    auto answer = handleRequest(request);
    writeResponse(encoded(answer));
    return answer.succeeded() ? 0 : 1;
  }
  if (auto failure = std::get_if<BridgeAXFailure>(&start->value)) {
    writeResponse(encoded(failed(*failure)));
    return 1;
  }
  auto events = std::get<std::shared_ptr<AccessibilityAnswerStream>>(start->value);
  bool lastWriteFailed = false;
  // Returning the write result ends the stream once output fails. The capture by reference holds
  // because run() works on this thread and returns before lastWriteFailed goes out of scope.
  events->run([&](const BridgeAXAnswer& answer) {
    bool written = writeResponse(encoded(answer));
    lastWriteFailed = !written;
    return written;
  });
  // A failure answer within the stream decides the status first; otherwise it depends on whether
  // the last answer could be written.
  if (events->failed()) return 1;
  return lastWriteFailed ? 1 : 0;
}

void prepareRuntime() { QZAXClientProvider::prepare(); }

}  // namespace VenmoorSupport::AccessibilityService
