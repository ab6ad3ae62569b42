// CValues - the C interface's values (variants, GUIDs) as the component's, and back.
#pragma once

#include "SMTPServer/control/Guid.h"
#include "SMTPServer/control/SMTPServerC.h"
#include "SMTPServer/types/Variant.h"

namespace smtp::capi {

Guid FromC(const smtpserver_guid& g);
void ToC(const Guid& guid, smtpserver_guid& g);

// A C value as a Variant; throws SMTPError for a type or form the layer does not know.
Variant FromC(const smtpserver_variant& v);
// Fills out, overwriting whatever it held, with a text the library owns.
void ToC(const Variant& value, smtpserver_variant& out);

}  // namespace smtp::capi
