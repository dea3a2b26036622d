/*
 * Turns each failure case into the sentence that becomes the text of the error. The constructor
 * passes its case to describe(), which visits the variant and builds the wording from the fields
 * of that case. The case is stored next to the text, so a caller can show the one and branch on
 * the other.
 */
#include "QZControlCore/subprocess/SubprocessError.hpp"

#include "QZControlCore/runtime/Text.hpp"

namespace QZControlCore {

namespace {

// The visitor needs an overload for each alternative of Reason; a case added to the variant
// without one does not compile.
std::string describe(const SubprocessError::Reason& reason) {
  struct Visitor {
    std::string operator()(const SubprocessError::UnacceptableTermination& c) const {
      std::string text = "Process " + std::to_string(c.processIdentifier) + " (" + c.executable + ") ";
      switch (c.status.kind()) {
        case TerminationStatus::Kind::exited:
          text += "exited with code " + std::to_string(c.status.exitCode());
          break;
        case TerminationStatus::Kind::signalled:
          text += "terminated with signal " + std::to_string(c.status.signal());
          break;
        case TerminationStatus::Kind::waitFailed:
          text += "ended with an unknown status (" + c.status.description() + ")";
          break;
      }
      text += ", which is not acceptable";
      // An absent and an empty message both end the sentence here. With code 1 and the message
      // "bad file" the text ends in "exited with code 1, which is not acceptable: bad file".
      if (c.errorMessage && !c.errorMessage->empty()) text += ": " + *c.errorMessage;
      return text;
    }
    std::string operator()(const SubprocessError::LaunchFailed& c) const {
      return "Failed to launch " + c.executable + ": " + c.message;
    }
    std::string operator()(const SubprocessError::OutputUnavailable& c) const {
      return "Cannot create output for " + c.path + ": " + c.message;
    }
    std::string operator()(const SubprocessError::InputUnavailable& c) const {
      return "Cannot create input: " + c.message;
    }
    std::string operator()(const SubprocessError::InputUnsupported& c) const {
      return "Cannot give " + c.executable + " a standard input: its launcher provides no way of connecting one";
    }
    std::string operator()(const SubprocessError::TimedOut& c) const {
      return "Process " + std::to_string(c.processIdentifier) + " (" + c.executable + ") did not terminate within " +
             formatSeconds(c.seconds) + " seconds";
    }
  };
  return std::visit(Visitor{}, reason);
}

}  // namespace

// The base is initialised before reason_, so describe() reads the case before it is moved from.
SubprocessError::SubprocessError(Reason reason) : ControlCoreError(describe(reason)), reason_(std::move(reason)) {}

}  // namespace QZControlCore
