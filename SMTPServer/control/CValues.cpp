// CValues - a variant's text is the library's own, freed by smtpserver_variant_clear.
#include "SMTPServer/control/CValues.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "SMTPServer/control/CGuard.h"
#include "SMTPServer/types/SMTPError.h"

// The C header's kinds of value are the component's own.
static_assert(SMTPSERVER_VT_EMPTY == static_cast<uint16_t>(smtp::VarType::Empty) &&
              SMTPSERVER_VT_I2 == static_cast<uint16_t>(smtp::VarType::Integer) &&
              SMTPSERVER_VT_I4 == static_cast<uint16_t>(smtp::VarType::Long) &&
              SMTPSERVER_VT_R8 == static_cast<uint16_t>(smtp::VarType::Double) &&
              SMTPSERVER_VT_BSTR == static_cast<uint16_t>(smtp::VarType::String) &&
              SMTPSERVER_VT_BOOL == static_cast<uint16_t>(smtp::VarType::Boolean));

namespace smtp::capi {
namespace {

// owned is an untyped pointer in the C struct. The cast holds because SetText is the one place
// here that sets it to something other than null, and it stores a std::string.
std::string* OwnedText(const smtpserver_variant& v) {
  return static_cast<std::string*>(v.owned);
}

// Overwrites the fields without reading or freeing them, so it also suits memory that was never
// initialised. Where owned may hold a string, the caller deletes it first, as
// smtpserver_variant_clear does.
void Reset(smtpserver_variant& v) {
  v.type = SMTPSERVER_VT_EMPTY;
  v.integer = 0;
  v.number = 0;
  v.text = nullptr;
  v.length = 0;
  v.owned = nullptr;
}

// Reads v.owned, so the variant must have been initialised. An existing string is reused,
// otherwise one is created. The copy is made before anything changes: setting a variant that holds
// "abcdef" from its own text + 2 with length 3 gives "cde".
void SetText(smtpserver_variant& v, const char* text, size_t length) {
  std::string* storage = OwnedText(v);
  std::string copy(text ? text : "", text ? length : 0);  // text may point into storage
  if (!storage) {
    storage = new std::string;
    v.owned = storage;
  }
  *storage = std::move(copy);
  v.type = SMTPSERVER_VT_BSTR;
  // The pointer is taken again after the move, because the assignment may have changed the
  // string's buffer. The length is kept beside it, so a text with NUL bytes inside survives whole.
  v.text = storage->c_str();
  v.length = storage->size();
}

}  // namespace

smtp::Guid FromC(const smtpserver_guid& g) {
  smtp::Guid guid{g.data1, g.data2, g.data3, {}};
  // Data1 to Data3 are copied as numbers and the rest as plain bytes, so no byte order is changed
  // in either direction.
  std::memcpy(guid.Data4.data(), g.data4, sizeof g.data4);
  return guid;
}

void ToC(const smtp::Guid& guid, smtpserver_guid& g) {
  g.data1 = guid.Data1;
  g.data2 = guid.Data2;
  g.data3 = guid.Data3;
  std::memcpy(g.data4, guid.Data4.data(), sizeof g.data4);
}

// A C value as a Variant; throws SMTPError for a type or form the layer does not know.
smtp::Variant FromC(const smtpserver_variant& v) {
  using smtp::Variant;
  switch (v.type) {
    case SMTPSERVER_VT_EMPTY:
      return Variant();
    case SMTPSERVER_VT_I2:
      // The C struct carries integers in 32 bits, so the range is tested before narrowing: 40000
      // raises Overflow and does not wrap to -25536.
      if (v.integer < INT16_MIN || v.integer > INT16_MAX) {
        throw smtp::SMTPError(smtp::ErrorNumber::Overflow,
                              "a 16-bit integer holds " + std::to_string(v.integer));
      }
      return Variant::Integer(static_cast<int16_t>(v.integer));
    case SMTPSERVER_VT_I4:
      return Variant::Long(v.integer);
    case SMTPSERVER_VT_R8:
      return Variant::Double(v.number);
    case SMTPSERVER_VT_BOOL:
      // Any number other than 0 counts as true.
      return Variant::Boolean(v.integer != 0);
    case SMTPSERVER_VT_BSTR:
      // A null text is accepted as an empty string when its length is 0; with a length there are
      // bytes missing, and it is refused.
      if (!v.text && v.length > 0) {
        throw smtp::SMTPError(smtp::ErrorNumber::InvalidArgument, "a text without its bytes");
      }
      return Variant(std::string(v.text ? v.text : "", v.text ? v.length : 0));
  }
  throw smtp::SMTPError(smtp::ErrorNumber::TypeMismatch,
                        "variant type " + std::to_string(v.type) + " is not supported");
}

// Fills out, overwriting whatever it held, with a text the library owns.
void ToC(const smtp::Variant& value, smtpserver_variant& out) {
  // Clears the fields first, so each case below sets just the ones its type uses, and an empty
  // value needs nothing more.
  Reset(out);
  switch (value.Type()) {
    case smtp::VarType::Empty:
      return;
    case smtp::VarType::Integer:
      out.type = SMTPSERVER_VT_I2;
      out.integer = value.ToInteger();
      return;
    case smtp::VarType::Long:
      out.type = SMTPSERVER_VT_I4;
      out.integer = value.ToLong();
      return;
    case smtp::VarType::Double:
      out.type = SMTPSERVER_VT_R8;
      out.number = value.ToDouble();
      return;
    case smtp::VarType::Boolean:
      out.type = SMTPSERVER_VT_BOOL;
      out.integer = value.ToBoolean();
      return;
    case smtp::VarType::String: {
      const std::string* text = value.StringValue();
      // Reset has just set owned to null, so SetText allocates a new string here, which the
      // receiver frees with smtpserver_variant_clear.
      SetText(out, text->data(), text->size());
      return;
    }
  }
}

}  // namespace smtp::capi

using smtp::capi::Fail;
using smtp::capi::Guard;
using smtp::capi::OwnedText;
using smtp::capi::Reset;
using smtp::capi::SetText;
namespace status = smtp::status;

extern "C" {

smtpserver_status smtpserver_variant_set_string(smtpserver_variant* value, const char* text,
                                                size_t length) {
  return Guard("set_string", [&] {
    if (!value || (!text && length > 0))
      return Fail(status::NullPointer, "set_string: null argument");
    SetText(*value, text, length);
    return status::Ok;
  });
}

smtpserver_status smtpserver_variant_set_integer(smtpserver_variant* value, uint16_t type,
                                                 int32_t integer) {
  return Guard("set_integer", [&] {
    if (!value) return Fail(status::NullPointer, "set_integer: no variant");
    // Tested before the clear below, so a refused type leaves the variant's old value in place.
    if (type != SMTPSERVER_VT_I2 && type != SMTPSERVER_VT_I4 && type != SMTPSERVER_VT_BOOL) {
      return Fail(status::InvalidArgument,
                  "set_integer: type " + std::to_string(type) + " is not an integer type");
    }
    // Frees a text the variant may still own; setting the type alone would leave the old string
    // attached to an integer.
    smtpserver_variant_clear(value);
    value->type = type;
    value->integer = integer;
    return status::Ok;
  });
}

// Resetting after the delete leaves owned null, so clearing the same variant twice does nothing
// the second time. The variant must have been initialised, since owned is read.
void smtpserver_variant_clear(smtpserver_variant* value) {
  if (!value) return;
  delete OwnedText(*value);
  Reset(*value);
}

}  // extern "C"
