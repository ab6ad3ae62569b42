// AuthSettings - whether clients may log in with AUTH (PLAIN, LOGIN), set beside the properties.
//
// The host decides each login through its login sink (LoginEvents.h). Off by default: AUTH is
// then an unknown command, as it always was.
#pragma once

namespace smtp {

struct AuthSettings {
  // The EHLO reply lists "AUTH PLAIN LOGIN" and AUTH is taken: over TLS only, unless
  // AllowedInClear. Needs a certificate in TlsSettings or AllowedInClear (ServerListen checks).
  bool Offered = false;
  // Also in a session that is not encrypted, where the password crosses the wire as readable as
  // base64 is: for a test set-up on loopback, never for a real receiver.
  bool AllowedInClear = false;
  // MAIL, RCPT and DATA get "530 Authentication required" until a login has succeeded. Needs
  // Offered.
  bool Required = false;
};

}  // namespace smtp
