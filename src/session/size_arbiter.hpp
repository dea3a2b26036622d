// Size arbitration: which attached client, the size owner, drives the
// pty's size. The arbiter keeps the owner, the bystanders of a departed
// owner (who may not take over by merely being there) and the size in
// force; applying a size (pty, model, clients) is the core's (size.cpp).
#pragma once

#include <optional>
#include <set>
#include <string>

#include "pty/pty.hpp"
#include "session/attachments.hpp"

namespace plaxon::session {

class SizeArbiter {
 public:
  explicit SizeArbiter(pty::WindowSize size) : current_(size) {}

  pty::WindowSize current() const { return current_; }
  void set_current(pty::WindowSize size) { current_ = size; }
  const std::optional<std::string>& owner() const { return owner_; }

  /// The owner's size while it is interactive and claims a valid size.
  std::optional<pty::WindowSize> owner_size(const Attachments& clients) const;
  /// Records a client's viewport; true when the size should be applied now.
  bool viewport(Attachments& clients, const std::string& client_id, pty::WindowSize size, bool claim);
  /// Input from the writer: it becomes the owner when it claims a valid
  /// size, else it may take over with its next viewport.
  void note_writer_input(Attachments& clients, const std::string& client_id);
  /// A client left; when it owned the size, everyone still attached is a
  /// bystander.
  void departed(const Attachments& clients, const std::string& client_id);
  /// A client (re)attached: it is no bystander.
  void arrived(const std::string& client_id) { bystanders_.erase(client_id); }

  /// Whether resizing reflows the screen: false for shells, which redraw
  /// their own prompt.
  static bool reflow_for(const std::string& command);

 private:
  void make_owner(const Attachments& clients, const std::string& client_id);
  /// Takes the client as owner when nobody owns a usable size and it is no
  /// bystander; true when it is the owner.
  bool consider(const Attachments& clients, const std::string& client_id);

  pty::WindowSize current_;
  std::optional<std::string> owner_;
  std::set<std::string> bystanders_;
};

}  // namespace plaxon::session
