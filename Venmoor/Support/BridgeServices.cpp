// Command execution: one fresh BridgeOutput per command, the service the
// command names, and the output's finish. Streaming accessibility requests
// are adapted from answers to results here.
#include "Venmoor/Support/BridgeServices.hpp"

#include "QZSimulatorBridgeProtocol/JSONCoding.hpp"
#include "Venmoor/Support/AccessibilityService.hpp"
#include "Venmoor/Support/BridgeOutput.hpp"
#include "Venmoor/Support/Services.hpp"

namespace VenmoorSupport {

using namespace QZSimulatorBridgeProtocol;
namespace C = BridgeCommands;

namespace {

// Carries out decoded bridge commands and turns their outcomes into BridgeResult values. execute
// hands the command to run, which picks a handler by variant alternative; the handler writes into
// the shared BridgeOutput and returns a status that finish combines with it. stream handles
// accessibility commands alone and wraps their answers one by one, while accessibilityRequestError
// reads raw request bytes again to find what was wrong with an accessibility action. Overloaded
// joins lambdas into one visitor, so a variant alternative without a matching handler stops the
// build.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Reading, locking and unlocking all yield the same kind of value, the state reached or an error,
// so one path below reports all three.
std::int32_t lockScreen(const C::LockScreen& command, BridgeOutput& output) {
  auto reached = std::visit(Overloaded{[](const C::LockScreen::State&) { return lockScreenState(); },
                                       [](const C::LockScreen::Lock&) { return changeLockScreen(true); },
                                       [](const C::LockScreen::Unlock&) { return changeLockScreen(false); }},
                            command.action);
  if (!reached) return output.failure(reached.error());
  // A failed write gives status 1 even though a lock or unlock has already taken place by then.
  return output.write(BridgeAnswer{BridgeLockScreenState{*reached}}) ? 0 : 1;
}

// List and Clear pass an empty type list; only Approve and Revoke carry type IDs.
std::int32_t health(const C::Health& command, BridgeOutput& output) {
  try {
    return std::visit(
        Overloaded{[&](const C::Health::List& a) { return healthAction("list", a.bundleID, {}, &output); },
                   [&](const C::Health::Clear& a) { return healthAction("clear", a.bundleID, {}, &output); },
                   [&](const C::Health::Approve& a) { return healthAction("approve", a.bundleID, a.typeIDs, &output); },
                   [&](const C::Health::Revoke& a) { return healthAction("revoke", a.bundleID, a.typeIDs, &output); }},
        command.action);
  } catch (const std::exception& error) {
    // execute catches nothing itself, so a std::exception from the service has to become a failure
    // status here.
    return output.failure(std::string("Health authorization failed: ") + error.what());
  }
}

std::int32_t notifications(const C::Notifications& command, BridgeOutput& output) {
  auto settings = [&](const char* action, std::optional<std::string> bundleID) {
    auto status = notificationSettingsAction(std::string(action), bundleID, &output);
    // An absent status means the API could not be used and becomes a failure message; a present
    // one, zero or not, is returned as it is.
    if (!status) return output.failure("The notification settings private API is unavailable");
    return *status;
  };
  return std::visit(Overloaded{[&](const C::Notifications::List& a) { return settings("list", a.bundleID); },
                               [&](const C::Notifications::Approve& a) { return settings("approve", a.bundleID); },
                               [&](const C::Notifications::Revoke& a) { return settings("revoke", a.bundleID); },
                               [&](const C::Notifications::Delivered& a) {
                                 // Passes no directory and a timeout of 0, where the command line
                                 // passes the values held by CommandLineServices.
                                 return deliveredNotificationsAction("delivered", a.bundleID, std::nullopt, 0, &output);
                               },
                               [&](const C::Notifications::ClearDelivered& a) {
                                 return deliveredNotificationsAction("clear-delivered", a.bundleID, std::nullopt, 0,
                                                                     &output);
                               }},
                    command.action);
}

// The arguments are positional words, as on the command line, so callers must keep the order the
// action expects.
std::int32_t network(NetworkConfigurationKind kind, const std::string& action, std::vector<std::string> arguments,
                     BridgeOutput& output) {
  return networkConfigurationAction(kind, action, arguments, &output);
}

std::int32_t run(const BridgeCommand& command, BridgeOutput& output) {
  using Kind = NetworkConfigurationKind;
  // std::visit needs the same return type from each handler. Ping and Shutdown do no work here:
  // they leave the output untouched and report 0.
  return std::visit(
      Overloaded{[&](const C::Accessibility& a) {
                   auto answer = AccessibilityService::handleRequest(a.action);
                   // Read before the answer is moved into the output; afterwards its content can
                   // no longer be relied on.
                   bool failed = !answer.succeeded();
                   output.write(std::move(answer));
                   return failed ? 1 : 0;
                 },
                 [&](const C::ClearContacts&) { return contactsAction("clear", &output); },
                 [&](const C::ClearPhotos&) { return photoLibraryAction("clear", &output); },
                 [&](const C::Ping&) { return 0; }, [&](const C::Shutdown&) { return 0; },
                 [&](const C::Health& h) { return health(h, output); },
                 [&](const C::LockScreen& l) { return lockScreen(l, output); },
                 [&](const C::Notifications& n) { return notifications(n, output); },
                 [&](const C::Proxy& p) {
                   return std::visit(
                       Overloaded{[&](const C::Proxy::List&) { return network(Kind::proxy, "list", {}, output); },
                                  [&](const C::Proxy::Clear&) { return network(Kind::proxy, "clear", {}, output); },
                                  [&](const C::Proxy::Set& s) {
                                    // The port travels as decimal text and a kind other than socks
                                    // becomes "http": host "localhost", port 8080 and socks give
                                    // {"localhost", "8080", "socks"}.
                                    return network(Kind::proxy, "set",
                                                   {s.host, std::to_string(s.port),
                                                    s.kind == C::Proxy::Kind::socks ? "socks" : "http"},
                                                   output);
                                  }},
                       p.action);
                 },
                 [&](const C::DNS& d) {
                   return std::visit(
                       Overloaded{[&](const C::DNS::List&) { return network(Kind::dns, "list", {}, output); },
                                  [&](const C::DNS::Clear&) { return network(Kind::dns, "clear", {}, output); },
                                  [&](const C::DNS::Set& s) { return network(Kind::dns, "set", s.servers, output); }},
                       d.action);
                 },
                 [&](const C::DynamicStore& d) {
                   return std::visit(Overloaded{[&](const C::DynamicStore::Snapshot& s) {
                                                  // The callback supplies input bytes; a snapshot has
                                                  // none to offer, so it returns an empty vector.
                                                  return dynamicStoreAction(
                                                      "snapshot", {s.key}, [] { return std::vector<std::uint8_t>{}; },
                                                      &output);
                                                },
                                                [&](const C::DynamicStore::Restore& r) {
                                                  // The bytes come from the command itself, where the
                                                  // command line would read standard input. The
                                                  // callback refers to the command, so it must not be
                                                  // called after the command is gone.
                                                  return dynamicStoreAction(
                                                      "restore", {r.key}, [&] { return r.snapshot; }, &output);
                                                }},
                                     d.action);
                 }},
      command.value);
}

/// Accessibility answers handed out as results.
class AccessibilityResultStream : public BridgeResultStream {
 public:
  explicit AccessibilityResultStream(std::shared_ptr<AccessibilityAnswerStream> events) : events_(std::move(events)) {}
  // Each answer is wrapped before it reaches emit, and emit's false is handed back to the source
  // as the signal to stop. The lambda refers to emit, so it is valid only during this call.
  void run(const std::function<bool(const BridgeResult&)>& emit) override {
    events_->run([&](const BridgeAXAnswer& answer) { return emit(BridgeServices::accessibilityResult(answer)); });
  }
  // May come from another thread while run blocks, so it touches nothing but events_, which is set
  // once at construction.
  void cancel() override { events_->cancel(); }

 private:
  std::shared_ptr<AccessibilityAnswerStream> events_;
};

}  // namespace

BridgeResult BridgeServices::execute(const BridgeCommand& command) {
  BridgeOutput output;
  auto status = run(command, output);
  // Must follow run, since finish needs both the status and what the service wrote.
  return output.finish(status);
}

// Returns nothing both for other commands and for an accessibility action that does not stream; a
// stream that failed to start is returned as a finished result instead.
std::optional<BridgeStreamStart> BridgeServices::stream(const BridgeCommand& command) {
  auto accessibility = std::get_if<C::Accessibility>(&command.value);
  if (!accessibility) return std::nullopt;
  auto start = AccessibilityService::stream(accessibility->action);
  if (!start) return std::nullopt;
  if (auto failure = std::get_if<BridgeAXFailure>(&start->value))
    return BridgeStreamStart{accessibilityResult(BridgeAXAnswer{*failure})};
  // The failure case has returned above, so the stream is expected here; std::get throws if the
  // variant holds something else.
  return BridgeStreamStart{std::shared_ptr<BridgeResultStream>(
      std::make_shared<AccessibilityResultStream>(std::get<std::shared_ptr<AccessibilityAnswerStream>>(start->value)))};
}

BridgeResult BridgeServices::accessibilityResult(BridgeAXAnswer answer) {
  // Taken first because the next line moves the answer away.
  std::int32_t code = answer.succeeded() ? 0 : 1;
  return BridgeResult{code, std::nullopt, {BridgeAnswer{std::move(answer)}}};
}

BridgeResult BridgeServices::undecodedAccessibility(const BridgeAXRequestError& error) {
  return accessibilityResult(BridgeAXAnswer{AccessibilityService::failure(error)});
}

// Gives an error only if the action itself is at fault. Nothing is returned for bytes that are not
// JSON, for a request without an action, and for an action that decodes and passes validation.
std::optional<BridgeAXRequestError> accessibilityRequestError(std::string_view data) {
  Json document;
  try {
    document = parseJSON(data);
  } catch (const BridgeError&) {
    return std::nullopt;
  }
  // The explicit return type lets nullptr and an element pointer share one lambda. The pointers
  // lead into document, which must outlive them.
  auto member = [](const Json& object, const char* key) -> const Json* {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
  };
  const Json* command = member(document, "command");
  // Each lookup runs only if the one before succeeded: {"command":{"other":{}}} finds command,
  // then no accessibility, so action is null too.
  const Json* accessibility = command ? member(*command, "accessibility") : nullptr;
  const Json* action = accessibility ? member(*accessibility, "action") : nullptr;
  if (!action) return std::nullopt;
  BridgeAXRequest request;
  try {
    decode(Reader(*action, "action"), request);
  } catch (const BridgeError& error) {
    return BridgeAXRequestError{BridgeAXRequestErrors::Undecodable{error.description()}};
  }
  try {
    // Checks run only on a fully decoded request, and their error is returned unchanged rather
    // than wrapped as Undecodable.
    validate(request);
  } catch (const BridgeAXRequestError& error) {
    return error;
  }
  return std::nullopt;
}

}  // namespace VenmoorSupport
