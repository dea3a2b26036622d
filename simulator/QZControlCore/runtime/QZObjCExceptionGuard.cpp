/*
 * Copies the details of a caught PlatformException into a ControlCoreError, which tryBlock() hands
 * back through its out parameter and the guarded() template throws.
 */
#include "QZControlCore/runtime/QZObjCExceptionGuard.hpp"

namespace QZControlCore {

ObjCExceptionGuardError::ObjCExceptionGuardError(const PlatformException& exception)
    : ControlCoreError(exception.reason.value_or("Unknown Objective-C exception")),
      name_(exception.name),
      userInfo_(exception.userInfo),
      callStackSymbols_(exception.callStackSymbols) {}

bool QZObjCExceptionGuard::tryBlock(const std::function<void()>& block, std::optional<ObjCExceptionGuardError>* error) {
  try {
    block();
    return true;
  } catch (const PlatformException& exception) {
    // On success an earlier value in *error stays untouched, so callers must go by the return
    // value.
    if (error) error->emplace(exception);
    return false;
  }
}

ObjCExceptionGuardError QZObjCExceptionGuard::errorFromException(const PlatformException& exception) {
  return ObjCExceptionGuardError(exception);
}

}  // namespace QZControlCore
