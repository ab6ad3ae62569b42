// CTypeLibrary - the type library, type by type, member by member, as the C interface reads it.
#include <cstdint>
#include <string>

#include "SMTPServer/control/CGuard.h"
#include "SMTPServer/control/CValues.h"
#include "SMTPServer/control/SMTPServerC.h"
#include "SMTPServer/control/TypeLibrary.h"

using smtp::capi::Fail;
using smtp::capi::Guard;
using smtp::capi::ToC;
namespace status = smtp::status;

namespace {

// The item at index of items, or null (with the thread's last error) when there is none.
template <typename Items>
const typename Items::value_type* At(const Items& items, int32_t index, const char* what) {
  // Valid indexes run from 0 to size - 1: with three types, index 3 fails with "type 3 does not
  // exist; there are 3".
  if (index < 0 || static_cast<size_t>(index) >= items.size()) {
    // Fail is called for the error it records, and its status is dropped. Callers that get null
    // return InvalidArgument themselves, which leaves this message in place.
    Fail(status::InvalidArgument, std::string(what) + " " + std::to_string(index) +
                                      " does not exist; there are " + std::to_string(items.size()));
    return nullptr;
  }
  return &items[static_cast<size_t>(index)];
}

// Looks up the type first and the member within it. A bad type ends the search, so the recorded
// error names the type and is not overwritten by one about the member.
const smtp::Member* MemberAt(int32_t type, int32_t member) {
  const smtp::TypeInfo* info = At(smtp::QuennickLibrary().Types, type, "type");
  return info ? At(info->Members, member, "member") : nullptr;
}

}  // namespace

extern "C" {

smtpserver_status smtpserver_typelib(smtpserver_library_info* info) {
  return Guard("typelib", [&] {
    if (!info) return Fail(status::NullPointer, "typelib: no place for the answer");
    const smtp::TypeLibrary& lib = smtp::QuennickLibrary();
    // The name and the help text are pointers to the library's own characters, which the host
    // reads and does not free.
    info->name = lib.Name.data();
    ToC(lib.Id, info->guid);
    info->major_version = lib.MajorVersion;
    info->minor_version = lib.MinorVersion;
    info->locale = lib.Locale;
    info->flags = lib.Flags;
    info->help_string = lib.HelpString.data();
    // The host walks the library with this count: type indexes from 0 up to it, then the members
    // of each type, then the params of each member, each count coming from the level above.
    info->types = static_cast<int32_t>(lib.Types.size());
    return status::Ok;
  });
}

smtpserver_status smtpserver_typelib_type(int32_t type, smtpserver_type_info* info) {
  return Guard("typelib_type", [&] {
    if (!info) return Fail(status::NullPointer, "typelib_type: no place for the answer");
    // The lookup comes before the first write, so a bad index leaves the host's struct as it was.
    const smtp::TypeInfo* t = At(smtp::QuennickLibrary().Types, type, "type");
    if (!t) return status::InvalidArgument;
    info->name = t->Name.data();
    ToC(t->Id, info->guid);
    info->kind = static_cast<uint16_t>(t->Kind);
    info->flags = t->Flags;
    info->members = static_cast<int32_t>(t->Members.size());
    return status::Ok;
  });
}

smtpserver_status smtpserver_typelib_member(int32_t type, int32_t member,
                                            smtpserver_member_info* info) {
  return Guard("typelib_member", [&] {
    if (!info) return Fail(status::NullPointer, "typelib_member: no place for the answer");
    const smtp::Member* m = MemberAt(type, member);
    if (!m) return status::InvalidArgument;
    info->name = m->Name.data();
    info->dispid = m->Id;
    // The kind and type go out as the numeric values of the component's enums, narrowed to the
    // 16-bit fields of the C struct.
    info->kind = static_cast<uint16_t>(m->Kind);
    info->type = static_cast<uint16_t>(m->Type);
    info->params = static_cast<int32_t>(m->Params.size());
    return status::Ok;
  });
}

smtpserver_status smtpserver_typelib_param(int32_t type, int32_t member, int32_t param,
                                           smtpserver_param_info* info) {
  return Guard("typelib_param", [&] {
    if (!info) return Fail(status::NullPointer, "typelib_param: no place for the answer");
    const smtp::Member* m = MemberAt(type, member);
    // The parameter is looked up only once the member is found, so the recorded error names the
    // first of the three indexes that does not exist.
    const smtp::Parameter* p = m ? At(m->Params, param, "parameter") : nullptr;
    if (!p) return status::InvalidArgument;
    info->name = p->Name.data();
    info->type = static_cast<uint16_t>(p->Type);
    info->by_ref = p->ByRef ? 1 : 0;
    return status::Ok;
  });
}

}  // extern "C"
