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

// An unknown key name encodes to nothing.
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
  // Bounds what one event can produce: 10000 rows count as 500, which is 1500 bytes of arrow keys.
  const std::int32_t rows = std::clamp(wheel.rows, -kWheelLimit, kWheelLimit);
  const std::int32_t columns = std::clamp(wheel.columns, -kWheelLimit, kWheelLimit);
  std::string out;
  // Mouse tracking wins over alternate scroll. With neither in force the wheel sends the program
  // nothing.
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
    // Arrow keys stand in for the wheel here: rows of -3 send the up arrow three times, in the
    // form the cursor key mode asks for. Columns are ignored.
    const bool app = enc.cursor_keys_application;
    const std::string_view step = rows > 0 ? (app ? "\x1bOB" : "\x1b[B") : (app ? "\x1bOA" : "\x1b[A");
    for (std::int32_t i = 0; i < std::abs(rows); ++i) out += step;
  }
  return out;
}

}  // namespace

// Ends a paste whose last part has not come. The end marker is queued before the held bytes, so
// these reach the program outside the paste; an unbracketed paste gets no marker. Does nothing
// when no paste is open.
void PasteGate::close(const std::function<void(std::string)>& queue) {
  if (!open_) return;
  if (open_->bracketed) queue(std::string(kPasteEnd));
  open_.reset();
  queue(std::exchange(held_, {}));
}

// For a paste whose last part was already queued with its own end marker: none is added, only the
// held bytes follow.
void PasteGate::finished(const std::function<void(std::string)>& queue) {
  open_.reset();
  queue(std::exchange(held_, {}));
}

void SessionCore::close_open_paste() {
  paste_.close([this](std::string bytes) { queue_program_input(std::move(bytes)); });
}

// Reports the writer's focus, not that of other clients. Nothing is sent without a writer, before
// its focus is known, or while the program has focus reporting off.
void SessionCore::send_focus_report() {
  const auto& writer = attachments_.writer();
  const auto& input_state = paste_.input_state();
  if (!writer || !input_state) return;
  AttachedClient* client = find(*writer);
  if (!client || !client->focused) return;
  {
    std::lock_guard lock(input_state->mutex);
    if (!input_state->encoders.focus_reporting) return;
  }
  std::string report = vt::encode_focus(*client->focused);
  if (paste_.open())
    paste_.hold(report);  // never inside the paste: it follows the end marker
  else
    queue_program_input(std::move(report));
}

// Encodes under the input state's lock, since the model thread changes the modes, and queues the
// result after releasing it.
void SessionCore::encode_writer_event(const std::string& client_id, const protocol::Event& event) {
  const auto* paste = event.get_if<protocol::event::Paste>();
  const auto& open_paste = paste_.open();
  // Only a further part from the same client continues an open paste. Anything else closes it
  // first, so that a key press, say, is not taken as pasted text.
  if (open_paste && !(paste && open_paste->client_id == client_id)) close_open_paste();
  const auto& input_state = paste_.input_state();
  if (!input_state) return;
  std::string bytes;
  {
    std::lock_guard lock(input_state->mutex);
    vt::InputEncoders& enc = input_state->encoders;
    if (auto* key = event.get_if<protocol::event::Key>()) {
      bytes = encode_key(enc, *key);
    } else if (paste) {
      const bool continued = open_paste.has_value();
      // Later parts keep the bracketing the paste began with. Were the current mode used, a
      // program switching it midway could get a start marker without its end.
      const bool bracketed = continued ? open_paste->bracketed : enc.bracketed_paste;
      bytes = vt::encode_paste(paste->text, bracketed);
      // Each part is encoded as a whole paste, then loses its inner markers: "ab", "cd" and "ef"
      // go out as start marker and "ab", bare "cd", then "ef" and end marker.
      if (bracketed && continued && bytes.starts_with(kPasteStart)) bytes.erase(0, kPasteStart.size());
      if (bracketed && paste->more && bytes.ends_with(kPasteEnd)) bytes.resize(bytes.size() - kPasteEnd.size());
      if (paste->more) paste_.set_open({client_id, bracketed});
    } else if (auto* mouse = event.get_if<protocol::event::Mouse>()) {
      vt::MouseInput in;
      in.x = mouse->x;
      in.y = mouse->y;
      in.cell_width = mouse->cell_width;
      in.cell_height = mouse->cell_height;
      in.mods = mouse->mods;
      in.action = mouse_action(mouse->action);
      // A missing button is also passed as 0, so this flag tells it from button 0.
      in.has_button = mouse->button.has_value();
      in.button = mouse->button.value_or(0);
      in.any_button_pressed = mouse->buttons_held;
      bytes = vt::encode_mouse_event(enc, in);
    } else if (auto* wheel = event.get_if<protocol::event::Wheel>()) {
      bytes = encode_wheel(enc, *wheel);
    }
  }
  queue_program_input(std::move(bytes));
  // Runs after the last part is queued, so a focus report held during the paste follows the end
  // marker.
  if (paste && !paste->more && paste_.open())
    paste_.finished([this](std::string held) { queue_program_input(std::move(held)); });
}

}  // namespace plaxon::session
