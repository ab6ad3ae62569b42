// CDispatch - the instance's properties and members by dispatch id or by name, and its
// persistence through a host's property store.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "SMTPServer/control/CControl.h"
#include "SMTPServer/control/CGuard.h"
#include "SMTPServer/control/CValues.h"
#include "SMTPServer/control/PropBag.h"

// The C header's kinds of call are the component's own.
static_assert(SMTPSERVER_METHOD == static_cast<uint16_t>(smtp::InvokeKind::Method) &&
              SMTPSERVER_PROPERTYGET == static_cast<uint16_t>(smtp::InvokeKind::PropertyGet) &&
              SMTPSERVER_PROPERTYPUT == static_cast<uint16_t>(smtp::InvokeKind::PropertyPut));

using smtp::Status;
using smtp::capi::Fail;
using smtp::capi::FromC;
using smtp::capi::ToC;
using smtp::capi::WithControl;
namespace status = smtp::status;

namespace {

// A store callback's failure, with its status, ending a load or a save.
struct StoreFailed : std::runtime_error {
  StoreFailed(Status s, const std::string& text) : std::runtime_error(text), status(s) {}
  Status status;
};

// The host's store callbacks as a property store.
class CallbackPropBag final : public smtp::PropBag {
 public:
  explicit CallbackPropBag(const smtpserver_property_store& store) : store_(store) {}

  smtp::Variant Read(const std::string& Name, const smtp::Variant& DefaultValue) override {
    Owned value;
    ToC(DefaultValue, value.c);
    Call("read", Name, store_.read(store_.context, Name.c_str(), &value.c));
    return FromC(value.c);
  }
  void Write(const std::string& Name, const smtp::Variant& Value,
             const smtp::Variant& DefaultValue) override {
    Variants values;
    ToC(Value, values.value.c);
    ToC(DefaultValue, values.defaultValue.c);
    Call("write", Name,
         store_.write(store_.context, Name.c_str(), &values.value.c, &values.defaultValue.c));
  }

 private:
  struct Owned {
    smtpserver_variant c{};
    ~Owned() { smtpserver_variant_clear(&c); }
  };
  struct Variants {
    Owned value, defaultValue;
  };
  void Call(const char* what, const std::string& name, Status s) {
    if (status::Succeeded(s)) return;
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<uint32_t>(s));
    throw StoreFailed(
        s, std::string("the store's ") + what + " of \"" + name + "\" failed with status " + hex);
  }

  const smtpserver_property_store& store_;
};

// Loads or saves through the host's store; a failing store callback gives its own status.
Status WithStore(smtpserver_control* control, const char* what,
                 const smtpserver_property_store* store,
                 void (smtp::SMTPServer::*persist)(smtp::PropBag&)) {
  return WithControl(control, what, [&](smtp::ControlObject& object) {
    if (!store || !store->read || !store->write) {
      return Fail(status::NullPointer, std::string(what) + ": no store, or a callback missing");
    }
    CallbackPropBag bag(*store);
    ++object.raising;  // the store cannot release the instance from inside a callback
    try {
      (object.Server().*persist)(bag);
    } catch (const StoreFailed& e) {
      --object.raising;
      return Fail(e.status, std::string(what) + ": " + e.what());
    } catch (...) {
      --object.raising;
      throw;
    }
    --object.raising;
    return status::Ok;
  });
}

// A member's dispatch id from its name.
Status IdOf(smtp::ControlObject& object, const char* name, smtp::DispId& id) {
  if (!name) return Fail(status::NullPointer, "no member name");
  Status s = object.Dispatch().GetIDsOfNames(name, id);
  if (!status::Succeeded(s)) return Fail(s, object.Dispatch().LastError().Description);
  return s;
}

Status Invoke(smtp::ControlObject& object, smtp::DispId id, uint16_t kind,
              const smtpserver_variant* args, int32_t count, smtpserver_variant* result) {
  if (count < 0 || (count > 0 && !args))
    return Fail(status::InvalidArgument, "invoke: bad arguments");
  std::vector<smtp::Variant> values;
  for (int32_t i = 0; i < count; ++i) {
    try {
      values.push_back(FromC(args[i]));
    } catch (const smtp::SMTPError& e) {
      // An argument the host could not have meant, reported as dispatch reports arguments.
      Status s =
          e.Number() == smtp::ErrorNumber::Overflow ? status::Overflow : status::TypeMismatch;
      return Fail(s, "argument " + std::to_string(i + 1) + ": " + e.what());
    }
  }
  smtp::Variant value;
  Status s = object.Dispatch().Invoke(id, kind, values, &value);
  if (!status::Succeeded(s)) return Fail(s, object.Dispatch().LastError().Description);
  if (result) ToC(value, *result);
  return s;
}

}  // namespace

extern "C" {

smtpserver_status smtpserver_init_new(smtpserver_control* control) {
  return WithControl(control, "InitNew", [&](smtp::ControlObject& object) {
    object.Server().UserControl_InitProperties();
    return status::Ok;
  });
}

smtpserver_status smtpserver_read_properties(smtpserver_control* control,
                                             const smtpserver_property_store* store) {
  return WithStore(control, "ReadProperties", store, &smtp::SMTPServer::UserControl_ReadProperties);
}

smtpserver_status smtpserver_write_properties(smtpserver_control* control,
                                              const smtpserver_property_store* store) {
  return WithStore(control, "WriteProperties", store,
                   &smtp::SMTPServer::UserControl_WriteProperties);
}

smtpserver_status smtpserver_get_dispid(smtpserver_control* control, const char* name,
                                        int32_t* dispid) {
  return WithControl(control, "GetIDsOfNames", [&](smtp::ControlObject& object) {
    if (!dispid) return Fail(status::NullPointer, "GetIDsOfNames: no place for the id");
    return IdOf(object, name, *dispid);
  });
}

smtpserver_status smtpserver_invoke(smtpserver_control* control, int32_t dispid, uint16_t kind,
                                    const smtpserver_variant* args, int32_t count,
                                    smtpserver_variant* result) {
  return WithControl(control, "Invoke", [&](smtp::ControlObject& object) {
    return Invoke(object, dispid, kind, args, count, result);
  });
}

smtpserver_status smtpserver_get(smtpserver_control* control, const char* name,
                                 smtpserver_variant* result) {
  return WithControl(control, "get", [&](smtp::ControlObject& object) {
    smtp::DispId id = 0;
    Status s = IdOf(object, name, id);
    if (!status::Succeeded(s)) return s;
    return Invoke(object, id, SMTPSERVER_PROPERTYGET, nullptr, 0, result);
  });
}

smtpserver_status smtpserver_put(smtpserver_control* control, const char* name,
                                 const smtpserver_variant* value) {
  return WithControl(control, "put", [&](smtp::ControlObject& object) {
    smtp::DispId id = 0;
    Status s = IdOf(object, name, id);
    if (!status::Succeeded(s)) return s;
    if (!value) return Fail(status::NullPointer, "put: no value");
    return Invoke(object, id, SMTPSERVER_PROPERTYPUT, value, 1, nullptr);
  });
}

smtpserver_status smtpserver_call(smtpserver_control* control, const char* name) {
  return WithControl(control, "call", [&](smtp::ControlObject& object) {
    smtp::DispId id = 0;
    Status s = IdOf(object, name, id);
    if (!status::Succeeded(s)) return s;
    return Invoke(object, id, SMTPSERVER_METHOD, nullptr, 0, nullptr);
  });
}

smtpserver_status smtpserver_listening_port(smtpserver_control* control, int32_t* port) {
  return WithControl(control, "ListeningPort", [&](smtp::ControlObject& object) {
    if (!port) return Fail(status::NullPointer, "ListeningPort: no place for the port");
    *port = object.Server().ListeningPort();
    return status::Ok;
  });
}

smtpserver_status smtpserver_open_connections(smtpserver_control* control, int32_t* count) {
  return WithControl(control, "OpenConnections", [&](smtp::ControlObject& object) {
    if (!count) return Fail(status::NullPointer, "OpenConnections: no place for the count");
    *count = object.Server().OpenConnections();
    return status::Ok;
  });
}

}  // extern "C"
