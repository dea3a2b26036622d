// The writer's input path beside plain bytes: the shared input state the
// model thread keeps in step (the program's modes for the encoders), a
// paste a client sends in parts, and the model's answers held while that
// paste is open so they never land inside it. Encoding events is the
// core's (client_input.cpp).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace plaxon::session {

namespace model {
struct SharedInputState;
}

class PasteGate {
 public:
  struct OpenPaste {
    std::string client_id;
    bool bracketed = false;
  };

  const std::shared_ptr<model::SharedInputState>& input_state() const { return input_state_; }
  /// `modes_known` false when an adopted session lost the program's modes.
  void set_input_state(std::shared_ptr<model::SharedInputState> state, bool modes_known) {
    input_state_ = std::move(state);
    modes_known_ = modes_known;
  }
  bool modes_known() const { return modes_known_; }

  const std::optional<OpenPaste>& open() const { return open_; }
  void set_open(OpenPaste paste) { open_ = std::move(paste); }
  /// Holds bytes for the program until the paste closes.
  void hold(const std::string& bytes) { held_ += bytes; }
  /// Ends an open paste: queues its end marker when bracketed, then what
  /// was held. Nothing when no paste is open.
  void close(const std::function<void(std::string)>& queue);
  /// The paste was finished by its client: queues what was held.
  void finished(const std::function<void(std::string)>& queue);

 private:
  std::shared_ptr<model::SharedInputState> input_state_;
  bool modes_known_ = true;
  std::optional<OpenPaste> open_;
  std::string held_;
};

}  // namespace plaxon::session
