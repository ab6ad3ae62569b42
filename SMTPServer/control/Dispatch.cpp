// Dispatch - member lookup, argument coercion and the calls, through dispatch and directly.
#include "SMTPServer/control/Dispatch.h"

#include <cstdio>
#include <new>

#include "SMTPServer/control/PropertyTable.h"

namespace smtp {
namespace {

// The cast makes a negative id print as its bit pattern: -1 gives 0xFFFFFFFF.
std::string Hex(DispId id) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(id));
  return text;
}

// Names the kinds set in the mask for error texts, joined by a bar: Method and PropertyGet
// together give "method|property get". Bits outside the three kinds are ignored, and a mask with
// none of them gives "no kind".
std::string KindText(uint16_t kind) {
  std::string text;
  auto add = [&](InvokeKind k, const char* name) {
    if ((kind & static_cast<uint16_t>(k)) == 0) return;
    if (!text.empty()) text += "|";
    text += name;
  };
  add(InvokeKind::Method, "method");
  add(InvokeKind::PropertyGet, "property get");
  add(InvokeKind::PropertyPut, "property put");
  return text.empty() ? "no kind" : text;
}

// The member a call of this kind reaches: a put only a put; a method call a method, or the get
// when both bits are set, as hosts ask for property values.
const Member* Resolve(const TypeInfo& type, DispId id, uint16_t kind) {
  auto has = [&](InvokeKind k) { return (kind & static_cast<uint16_t>(k)) != 0; };
  // The put bit is tested first and settles the matter: a mask that also asks for a get never
  // falls back to reading the property.
  if (has(InvokeKind::PropertyPut)) return type.Find(id, InvokeKind::PropertyPut);
  if (has(InvokeKind::Method)) {
    if (const Member* m = type.Find(id, InvokeKind::Method)) return m;
  }
  if (has(InvokeKind::PropertyGet)) return type.Find(id, InvokeKind::PropertyGet);
  return nullptr;
}

// A put's value after coercion to the property's type.
struct PutValue {
  // Coerce fills one of the two by the property's type, and CallMember reads the same one.
  int16_t number = 0;
  std::string text;
};

// Throws SMTPError (TypeMismatch, Overflow) where automation's coercion fails.
PutValue Coerce(ElementType type, const Variant& value) {
  // Integer and Boolean both travel as a 16-bit number; every other type is taken as text.
  switch (type) {
    case ElementType::Integer:
      return {value.ToInteger(), {}};
    case ElementType::Boolean:
      return {value.ToBoolean(), {}};
    default:
      return {0, value.ToString()};
  }
}

}  // namespace

// Returns the status it was given, so a caller can record the reason and leave in one statement.
// It overwrites the reason of an earlier failure.
Status SMTPServerDispatch::Fail(Status status, int32_t number, std::string description) {
  lastError_ = {number, std::move(description)};
  return status;
}

// Runs call and turns what it throws into a status, with the reason in lastError_. Both the direct
// methods and CallMember go through it, so a failure reads the same either way.
template <typename Call>
Status SMTPServerDispatch::Direct(Call&& call) {
  try {
    call();
    return status::Ok;
  } catch (const SMTPError& e) {
    return Fail(StatusOf(e), static_cast<int32_t>(e.Number()), e.Description());
  } catch (const std::bad_alloc&) {
    return Fail(status::OutOfMemory, 0, "out of memory");
  } catch (const std::exception& e) {
    return Fail(status::Failed, 0, e.what());
  }
}

Status SMTPServerDispatch::GetIDsOfNames(std::string_view name, DispId& id) {
  if (auto found = ServerInterface().IdOfName(name)) {
    id = *found;
    return status::Ok;
  }
  return Fail(status::UnknownName, 0,
              "_SMTPServer has no member named \"" + std::string(name) + "\"");
}

// Checks in order that the id exists, that it can be called as this kind, and that the argument
// count fits; CallMember runs only after all three. The result is emptied first, so a failing call
// leaves no old value in it.
Status SMTPServerDispatch::Invoke(DispId id, uint16_t kind, std::span<const Variant> args,
                                  Variant* result) {
  if (result) *result = Variant();
  const TypeInfo& type = ServerInterface();
  // Looked up without a kind, to tell an unknown id from a member called the wrong way. Both end
  // as MemberNotFound, but the second text can name the member.
  const Member* any = type.Find(id);
  if (!any)
    return Fail(status::MemberNotFound, 0, "_SMTPServer has no member with dispatch id " + Hex(id));
  const Member* member = Resolve(type, id, kind);
  if (!member) {
    return Fail(status::MemberNotFound, 0,
                std::string(any->Name) + " cannot be called as " + KindText(kind));
  }
  // CallMember reads args[0] of a put without a check of its own and relies on this count.
  if (args.size() != member->Params.size()) {
    return Fail(status::BadParamCount, 0,
                std::string(member->Name) + " (" + KindText(static_cast<uint16_t>(member->Kind)) +
                    ") takes " + std::to_string(member->Params.size()) + " argument(s), not " +
                    std::to_string(args.size()));
  }
  return CallMember(*member, args, result);
}

Status SMTPServerDispatch::CallMember(const Member& member, std::span<const Variant> args,
                                      Variant* result) {
  PutValue value;
  if (member.Kind == InvokeKind::PropertyPut) {
    try {
      value = Coerce(member.Type, args[0]);
    } catch (const SMTPError& e) {
      Status s = e.Number() == ErrorNumber::Overflow ? status::Overflow : status::TypeMismatch;
      return Fail(s, static_cast<int32_t>(e.Number()),
                  std::string(member.Name) + ": " + e.Description());
    }
  }
  Variant got;
  Status s = Direct([&] {
    if (const PropertyInfo* property = FindProperty(member.Id)) {
      const bool put = member.Kind == InvokeKind::PropertyPut;
      if (property->IsText()) {
        if (put) return server_.Text(*property, value.text);
        got = Variant(server_.Text(*property));
      } else if (put) {
        server_.Number(*property, value.number);
      } else if (property->Type == ElementType::Boolean) {
        got = Variant::StoredBoolean(server_.Number(*property));
      } else {
        got = Variant::Integer(server_.Number(*property));
      }
      return;
    }
    switch (member.Id) {
      case dispid::ServerListen:
        return server_.ServerListen();
      case dispid::ServerClose:
        return server_.ServerClose();
      case dispid::ShowAbout:
        return server_.ShowAbout();
    }
  });
  // Through dispatch a component error is an exception carrying its number; a call from the
  // wrong thread keeps its own status.
  if (!status::Succeeded(s) && s != status::WrongThread && s != status::OutOfMemory) {
    s = status::Exception;
  }
  if (status::Succeeded(s) && result) *result = std::move(got);
  return s;
}

// Unlike Invoke, the direct methods return the component error's own status, not folded into
// Exception.
Status SMTPServerDispatch::ServerListen() {
  return Direct([&] { server_.ServerListen(); });
}
Status SMTPServerDispatch::ServerClose() {
  return Direct([&] { server_.ServerClose(); });
}
Status SMTPServerDispatch::ShowAbout() {
  return Direct([&] { server_.ShowAbout(); });
}

// Defines the get_ and put_ pair of one property over the component's accessors of the same name.
// InType is separate so that text can be passed by const reference while the get still writes to a
// std::string. If the accessor throws, the caller's value is not assigned.
#define SMTP_DIRECT_PROPERTY(Name, Type, InType)                                       \
  Status SMTPServerDispatch::get_##Name(Type* value) {                                 \
    if (!value) return Fail(status::NullPointer, 0, #Name ": no place for the value"); \
    return Direct([&] { *value = server_.Name(); });                                   \
  }                                                                                    \
  Status SMTPServerDispatch::put_##Name(InType value) {                                \
    return Direct([&] { server_.Name(value); });                                       \
  }

SMTP_DIRECT_PROPERTY(ServerPort, int16_t, int16_t)
SMTP_DIRECT_PROPERTY(Timeout, int16_t, int16_t)
SMTP_DIRECT_PROPERTY(IncommingPath, std::string, const std::string&)
SMTP_DIRECT_PROPERTY(MaxConnection, int16_t, int16_t)
SMTP_DIRECT_PROPERTY(SaveMessage, VBool, VBool)
SMTP_DIRECT_PROPERTY(LocalIP, std::string, const std::string&)

#undef SMTP_DIRECT_PROPERTY

}  // namespace smtp
