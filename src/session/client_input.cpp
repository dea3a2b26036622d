// The writer's key, paste, mouse and wheel events encoded for the program's
// current modes (the input state the model thread keeps in step), bracketed
// pastes sent in parts, and focus reports.
#include <algorithm>

#include <fmt/core.h>

#include "session/core.hpp"
#include "vt/input.hpp"

namespace plaxon::session {

namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
constexpr std::int32_t kWheelLimit = 500;

vt::KeyAction key_action(protocol::InputAction action) {
  switch (action) {
    case protocol::InputAction::release:
      return vt::KeyAction::Release;
    case protocol::InputAction::repeat:
      return vt::KeyAction::Repeat;
    default:
      return vt::KeyAction::Press;
  }
}

std::uint8_t mouse_action(protocol::InputAction action) {
  switch (action) {
    case protocol::InputAction::press:
      return 0;
    case protocol::InputAction::release:
      return 1;
    default:
      return 2;
  }
}

std::string encode_key(vt::InputEncoders& enc, const protocol::event::Key& key) {
  auto code = vt::key_from_name(key.key);
  if (!code) return {};
  vt::KeyEvent event;
  event.key = *code;
  event.action = key_action(key.action);
  event.mods = key.mods;
  event.consumed_mods = key.consumed_mods;
  event.text = key.text.value_or("");
  event.unshifted_codepoint = key.unshifted;
  event.composing = key.composing;
  return enc.key_encoder.encode(event);
}

std::string encode_wheel(vt::InputEncoders& enc, const protocol::event::Wheel& wheel) {
  const std::int32_t rows = std::clamp(wheel.rows, -kWheelLimit, kWheelLimit);
  const std::int32_t columns = std::clamp(wheel.columns, -kWheelLimit, kWheelLimit);
  std::string out;
  if (enc.mouse_tracking) {
    vt::MouseInput at;
    at.x = wheel.x;
    at.y = wheel.y;
    at.cell_width = wheel.cell_width;
    at.cell_height = wheel.cell_height;
    at.mods = wheel.mods;
    vt::encode_wheel_notches(out, enc, at, rows >= 0 ? 5 : 4, rows);
    vt::encode_wheel_notches(out, enc, at, columns >= 0 ? 7 : 6, columns);
  } else if (enc.alternate_screen && enc.alternate_scroll) {
    const bool app = enc.cursor_keys_application;
    const std::string_view step = rows > 0 ? (app ? "\x1bOB" : "\x1b[B") : (app ? "\x1bOA" : "\x1b[A");
    for (std::int32_t i = 0; i < std::abs(rows); ++i) out += step;
  }
  return out;
}

}  // namespace

void SessionCore::set_input_state(std::shared_ptr<model::SharedInputState> state, bool modes_known) {
  input_state_ = std::move(state);
  input_modes_known_ = modes_known;
}

void SessionCore::close_open_paste() {
  if (!open_paste_) return;
  if (open_paste_->bracketed) queue_program_input(std::string(kPasteEnd));
  open_paste_.reset();
  queue_program_input(std::exchange(held_answers_, {}));
}

void SessionCore::send_focus_report() {
  if (!writer_ || !input_state_) return;
  AttachedClient* client = find(*writer_);
  if (!client || !client->focused) return;
  {
    std::lock_guard lock(input_state_->mutex);
    if (!input_state_->encoders.focus_reporting) return;
  }
  std::string report = vt::encode_focus(*client->focused);
  if (open_paste_)
    held_answers_ += report;  // never inside the paste: it follows the end marker
  else
    queue_program_input(std::move(report));
}

void SessionCore::encode_writer_event(const std::string& client_id, const protocol::Event& event) {
  const auto* paste = event.get_if<protocol::event::Paste>();
  if (open_paste_ && !(paste && open_paste_->client_id == client_id)) close_open_paste();
  if (!input_state_) return;
  std::string bytes;
  {
    std::lock_guard lock(input_state_->mutex);
    vt::InputEncoders& enc = input_state_->encoders;
    if (auto* key = event.get_if<protocol::event::Key>()) {
      bytes = encode_key(enc, *key);
    } else if (paste) {
      const bool continued = open_paste_.has_value();
      const bool bracketed = continued ? open_paste_->bracketed : enc.bracketed_paste;
      bytes = vt::encode_paste(paste->text, bracketed);
      if (bracketed && continued && bytes.starts_with(kPasteStart)) bytes.erase(0, kPasteStart.size());
      if (bracketed && paste->more && bytes.ends_with(kPasteEnd)) bytes.resize(bytes.size() - kPasteEnd.size());
      if (paste->more) open_paste_ = OpenPaste{client_id, bracketed};
    } else if (auto* mouse = event.get_if<protocol::event::Mouse>()) {
      vt::MouseInput in;
      in.x = mouse->x;
      in.y = mouse->y;
      in.cell_width = mouse->cell_width;
      in.cell_height = mouse->cell_height;
      in.mods = mouse->mods;
      in.action = mouse_action(mouse->action);
      in.has_button = mouse->button.has_value();
      in.button = mouse->button.value_or(0);
      in.any_button_pressed = mouse->buttons_held;
      bytes = vt::encode_mouse_event(enc, in);
    } else if (auto* wheel = event.get_if<protocol::event::Wheel>()) {
      bytes = encode_wheel(enc, *wheel);
    }
  }
  queue_program_input(std::move(bytes));
  if (paste && !paste->more && open_paste_) {
    open_paste_.reset();
    queue_program_input(std::exchange(held_answers_, {}));
  }
}

}  // namespace plaxon::session
