// HeadlessDialog - a dialog without a display: it keeps the state a real window would have
// (shown, focus, its elements' places and sizes) and takes the user's input from a test or host.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "SMTPServer/connection/DialogWindow.h"

namespace smtp {

class HeadlessDialog final : public DialogWindow {
 public:
  HeadlessDialog(const FormLayout& layout, DialogEvents& events)
      : layout_(layout), events_(events) {}

  void Show() override;
  bool Visible() const override { return visible_; }

  // The window as it stands; labels keep their designed size, since there is no font to measure.
  const FormLayout& Layout() const { return layout_; }
  // The element holding the keyboard focus; empty while none does.
  const std::string& Focus() const { return focus_; }
  int ShowCount() const { return shows_; }

  // The user's input. Each may destroy the window, through its events: touch it no more after.
  void Click(std::string_view element);
  void PressEnter();  // presses the default button, wherever the focus is
  void CloseBox();

 private:
  FormLayout layout_;
  DialogEvents& events_;
  bool visible_ = false;
  std::string focus_;
  int shows_ = 0;
};

}  // namespace smtp
