// HeadlessDialog - showing, focus and input; also the platform's default dialog.
#include "SMTPServer/control/HeadlessDialog.h"

#include "SMTPServer/connection/Platform.h"
#include "SMTPServer/types/SMTPError.h"

namespace smtp {

void HeadlessDialog::Show() {
  visible_ = true;
  ++shows_;
  if (!focus_.empty()) return;
  for (const auto& element : layout_.Elements) {
    if (element.TabStop) {
      focus_ = element.Name;
      return;
    }
  }
}

void HeadlessDialog::Click(std::string_view element) {
  if (!visible_) {
    throw SMTPError(ErrorNumber::InvalidArgument, layout_.Name + " is not shown");
  }
  // A copy: the click may destroy the window, and its layout with it.
  const std::string name = layout_.Find(element).Name;
  events_.Click(name);
}

void HeadlessDialog::PressEnter() {
  for (const auto& element : layout_.Elements) {
    if (element.Default) return Click(element.Name);
  }
}

void HeadlessDialog::CloseBox() {
  if (!visible_) {
    throw SMTPError(ErrorNumber::InvalidArgument, layout_.Name + " is not shown");
  }
  events_.CloseBox();
}

std::unique_ptr<DialogWindow> Platform::LoadDialog(const FormLayout& layout, DialogEvents& events) {
  return std::make_unique<HeadlessDialog>(layout, events);
}

}  // namespace smtp
