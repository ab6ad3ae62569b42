// Appearance - the size lock of the component's surface, and the About box.
#include "SMTPServer/control/SMTPAboutForm.h"
#include "SMTPServer/control/SMTPServerImpl.h"

namespace smtp {

Surface& SMTPServer::UserControl() {
  CheckThread();
  return *impl_->surface;
}

// The surface keeps the icon's size whatever a host asks for. Setting a size already held
// raises no Resize, so the notifications of the lock's own puts come to an end.
void SMTPServer::UserControl_Initialize() {
  UserControl().Height(IconSize);
  UserControl().Width(IconSize);
}

void SMTPServer::UserControl_Resize() {
  UserControl().Height(IconSize);
  UserControl().Width(IconSize);
}

void SMTPServer::ShowAbout() {
  CheckThread();
  SMTPAboutForm::Load(impl_->platform).Show();
}

}  // namespace smtp
