/*
 * Answers accessibility translator requests that arrive in XPC envelopes. The vended handler
 * passes each message to answer, which checks the envelope from the outside in, parses the archive
 * as JSON, asks the translator service and wraps its response in an envelope of the same shape. A
 * null from answer stands for no reply, whether the message is malformed or the service withholds.
 */
#include "simdeviced/AccessibilityService.hpp"

#include <nlohmann/json.hpp>

#include "platform/ax/AXTranslatorService.hpp"

namespace simdeviced {
namespace {

using simplat::XPCObject;
using simplat::XPCObjectPtr;

constexpr const char* classNameKey = "SimAccessibility_PayloadClassName";
constexpr const char* payloadKey = "SimAccessibility_Payload";

XPCObjectPtr answer(const simplat::ax::TranslatorService& service, const XPCObjectPtr& message) {
  if (message->type() != simplat::XPCType::dictionary) return nullptr;
  auto className = message->get(classNameKey);
  auto payload = message->get(payloadKey);
  if (!className || className->stringBytes() != "AXPTranslatorRequest" || !payload ||
      payload->type() != simplat::XPCType::dictionary)
    return nullptr;
  auto data = payload->get("translatorRequest");
  if (!data || data->type() != simplat::XPCType::data) return nullptr;
  const auto& bytes = data->dataBytes();
  // With exceptions turned off, a malformed archive parses to a discarded value, which is no
  // object and so ends in the null below.
  auto request = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!request.is_object()) return nullptr;
  auto answered = service.answer(request);
  if (!answered) return nullptr;
  auto text = answered->dump();
  auto inner = XPCObject::dictionary();
  inner->set("translatorResponse", XPCObject::data({text.begin(), text.end()}));
  auto reply = XPCObject::dictionary();
  reply->set(classNameKey, XPCObject::string("AXPTranslatorResponse"));
  reply->set(payloadKey, inner);
  return reply;
}

}  // namespace

void vendAccessibilityService(simplat::XPCServiceHost& host) {
  simplat::ax::TranslatorService service(host.directory().dataPath());
  // The handler holds its own copy of the service, since the local one ends with this function.
  host.vend(accessibilityServiceName, [service](const XPCObjectPtr& message) { return answer(service, message); });
  host.publish();
}

}  // namespace simdeviced
