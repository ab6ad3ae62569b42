// SMTPAboutForm - loading, showing and unloading the thread's About box.
#include "SMTPServer/control/SMTPAboutForm.h"

#include "SMTPServer/connection/Platform.h"
#include "SMTPServer/resources/SMTPAboutFormLayout.h"

namespace smtp {
namespace {

thread_local std::unique_ptr<SMTPAboutForm> box;

}  // namespace

SMTPAboutForm::SMTPAboutForm(Platform& platform)
    : window_(platform.LoadDialog(resources::SMTPAboutFormLayout(), *this)) {}

SMTPAboutForm& SMTPAboutForm::Load(Platform& platform) {
  if (!box) box.reset(new SMTPAboutForm(platform));
  return *box;
}

SMTPAboutForm* SMTPAboutForm::Loaded() {
  return box.get();
}

void SMTPAboutForm::Unload() {
  // Off the thread's slot first, so that whatever runs while the window goes finds none loaded.
  auto doomed = std::move(box);
}

void SMTPAboutForm::Show() {
  window_->Show();
}

void SMTPAboutForm::btnOK_Click() {
  Unload();
}

void SMTPAboutForm::Click(std::string_view element) {
  if (element == "btnOK") btnOK_Click();
}

void SMTPAboutForm::CloseBox() {
  Unload();
}

}  // namespace smtp
