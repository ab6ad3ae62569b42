// SMTPAboutForm - the About box: one per thread, shared by every instance on that thread, and
// owned by none of them.
#pragma once

#include <memory>
#include <string_view>

#include "SMTPServer/connection/DialogWindow.h"

namespace smtp {

class Platform;

class SMTPAboutForm final : private DialogEvents {
 public:
  // Load - the thread's box; created, hidden, with platform's dialog if it is not loaded.
  static SMTPAboutForm& Load(Platform& platform);
  // The thread's box, or null while none is loaded.
  static SMTPAboutForm* Loaded();
  // Unload - closes the thread's box and discards it; nothing happens when none is loaded.
  static void Unload();

  // Shows the box modeless and without an owner, and returns at once.
  void Show();
  // btnOK_Click - a click on OK, or Enter: unloads the box (this object goes with it).
  void btnOK_Click();

  DialogWindow& Window() { return *window_; }

 private:
  explicit SMTPAboutForm(Platform& platform);
  void Click(std::string_view element) override;
  void CloseBox() override;

  std::unique_ptr<DialogWindow> window_;
};

}  // namespace smtp
