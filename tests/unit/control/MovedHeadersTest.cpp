// The old paths of the headers that moved still give a host the same types.
#include "SMTPServer/control/AuthSettings.h"
#include "SMTPServer/control/DialogWindow.h"
#include "SMTPServer/control/EventConnection.h"
#include "SMTPServer/control/Int16.h"
#include "SMTPServer/control/LoginEvents.h"
#include "SMTPServer/control/MessageEvents.h"
#include "SMTPServer/control/ProxySettings.h"
#include "SMTPServer/control/SMTPError.h"
#include "SMTPServer/control/SMTPServerEvents.h"
#include "SMTPServer/control/SecretText.h"
#include "SMTPServer/control/Surface.h"
#include "SMTPServer/control/TlsSettings.h"
#include "SMTPServer/control/Variant.h"

#include <type_traits>

#include <gtest/gtest.h>

namespace smtp {
namespace {

TEST(MovedHeadersTest, TheOldPathsNameEveryMovedType) {
  // Each a complete type, so each header was really reached.
  EXPECT_GT(sizeof(AuthSettings) + sizeof(EventConnection) + sizeof(MessageVerdict) +
                sizeof(ProxySettings) + sizeof(SMTPError) + sizeof(SecretText) +
                sizeof(TlsSettings) + sizeof(Variant) + sizeof(VBool),
            0u);
  EXPECT_TRUE((std::is_abstract_v<Surface> && std::is_abstract_v<DialogWindow>));
  EXPECT_TRUE((std::is_polymorphic_v<SMTPServerEvents> && std::is_polymorphic_v<LoginEvents>));
}

}  // namespace
}  // namespace smtp
