// Translator requests and responses in their archived form, and the XPC
// envelope that carries them to and from the simulator's accessibility
// service: {"SimAccessibility_PayloadClassName": class name,
// "SimAccessibility_Payload": {key: the archive}}. The archive is the
// platform's (platform/ax/AXTranslatorService.hpp); unarchiving accepts only
// that shape and yields nothing for anything else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QZSimulatorAX/translation/AXTranslation.hpp"
#include "platform/XPC.hpp"

namespace QZSimulatorAX::AXTranslationWire {

inline constexpr const char* classNameKey = "SimAccessibility_PayloadClassName";
inline constexpr const char* payloadKey = "SimAccessibility_Payload";

std::string archive(const AXPTranslatorRequest& request);
std::optional<AXPTranslatorResponse> unarchiveResponse(const std::string& archive);

simplat::XPCObjectPtr envelope(const std::string& className, const std::string& key,
                               const std::vector<std::uint8_t>& data);
/// The request's envelope ("AXPTranslatorRequest", "translatorRequest").
simplat::XPCObjectPtr message(const AXPTranslatorRequest& request);
/// The data under `key` of a reply whose class name is `className`;
/// nothing unless the reply has exactly that shape.
std::optional<std::vector<std::uint8_t>> payload(const simplat::XPCObjectPtr& reply, const std::string& className,
                                                 const std::string& key);

}  // namespace QZSimulatorAX::AXTranslationWire
