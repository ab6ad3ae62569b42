// SMTPServerC - the flat C interface over the module, the factory and the instances.
//
// Every entry point runs its body through Guard, so no exception crosses into the host; a
// failure leaves its text for smtpserver_last_error on the calling thread. An entry point on an
// instance runs through WithControl, which finds the instance and checks the thread first.
#include "SMTPServer/control/SMTPServerC.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "SMTPServer/connection/IpAddress.h"
#include "SMTPServer/control/CGuard.h"
#include "SMTPServer/control/ClassFactory.h"
#include "SMTPServer/control/ControlModule.h"
#include "SMTPServer/control/ControlObject.h"
#include "SMTPServer/control/ControlSite.h"
#include "SMTPServer/control/PropBag.h"
#include "SMTPServer/control/TypeLibrary.h"
#include "SMTPServer/control/VersionInfo.h"
#include "SMTPServer/types/TlsSettings.h"

namespace smtp::capi {
namespace {
// Translates between a flat C interface and the C++ objects behind it: handles lead to a
// ControlObject, C variants become Variants and come back, and host callbacks are wrapped as the
// sinks and sites the component calls. A call on a control passes through WithControl, Guard and
// Reach before its own body runs. Failures end as a status, with their text in this per-thread
// string, which a later success does not clear. While a host callback or a property store runs,
// the object's raising count is above zero, and smtpserver_release refuses to delete the control.
thread_local std::string lastError;
}  // namespace

// Hands the status back so that a caller can record the text and return in one statement.
// Replacing the text ends the life of the pointer an earlier smtpserver_last_error gave this
// thread.
Status Fail(Status s, std::string text) {
  lastError = std::move(text);
  return s;
}

// The order of the handlers matters: SMTPError and bad_alloc both derive from std::exception, so
// placed after it they would lose their own statuses and come out as Failed.
Status Guard(const char* what, const std::function<Status()>& body) noexcept {
  try {
    return body();
  } catch (const SMTPError& e) {
    return Fail(StatusOf(e), std::string(what) + ": " + e.what());
  } catch (const std::bad_alloc&) {
    return Fail(status::OutOfMemory, std::string(what) + ": out of memory");
  } catch (const std::exception& e) {
    return Fail(status::Failed, std::string(what) + ": " + e.what());
  } catch (...) {
    return Fail(status::Failed, std::string(what) + ": unknown failure");
  }
}

}  // namespace smtp::capi

using smtp::ErrorInfo;
using smtp::Status;
namespace status = smtp::status;

// The C header's numbers are the component's own.
static_assert(SMTPSERVER_OK == status::Ok && SMTPSERVER_FALSE == status::False);
static_assert(SMTPSERVER_E_NOINTERFACE == status::NoInterface);
static_assert(SMTPSERVER_E_POINTER == status::NullPointer);
static_assert(SMTPSERVER_E_FAIL == status::Failed);
static_assert(SMTPSERVER_E_OUTOFMEMORY == status::OutOfMemory);
static_assert(SMTPSERVER_E_INVALIDARG == status::InvalidArgument);
static_assert(SMTPSERVER_E_WRONG_THREAD == status::WrongThread);
static_assert(SMTPSERVER_E_MEMBERNOTFOUND == status::MemberNotFound);
static_assert(SMTPSERVER_E_TYPEMISMATCH == status::TypeMismatch);
static_assert(SMTPSERVER_E_UNKNOWNNAME == status::UnknownName);
static_assert(SMTPSERVER_E_EXCEPTION == status::Exception);
static_assert(SMTPSERVER_E_OVERFLOW == status::Overflow);
static_assert(SMTPSERVER_E_BADPARAMCOUNT == status::BadParamCount);
static_assert(SMTPSERVER_E_NOAGGREGATION == status::NoAggregation);
static_assert(SMTPSERVER_E_CLASSNOTAVAILABLE == status::ClassNotAvailable);
// A TLS file the component cannot use fails a direct call with the component's own status.
static_assert(SMTPSERVER_E_FILE ==
              (status::ComponentErrorBase | static_cast<int32_t>(smtp::ErrorNumber::FileError)));
// And so are its TLS modes, its kinds of call and of value.
static_assert(SMTPSERVER_TLS_STARTTLS == static_cast<int32_t>(smtp::TlsMode::StartTls) &&
              SMTPSERVER_TLS_IMPLICIT == static_cast<int32_t>(smtp::TlsMode::Implicit));
// smtpserver_invoke passes the host's kind on to dispatch without translating it, which works only
// while these numbers agree.
static_assert(SMTPSERVER_METHOD == static_cast<uint16_t>(smtp::InvokeKind::Method) &&
              SMTPSERVER_PROPERTYGET == static_cast<uint16_t>(smtp::InvokeKind::PropertyGet) &&
              SMTPSERVER_PROPERTYPUT == static_cast<uint16_t>(smtp::InvokeKind::PropertyPut));
// The type library calls cast a VarType straight to the C number, and FromC and ToC switch between
// the two sets, so a mismatch would mislabel values.
static_assert(SMTPSERVER_VT_EMPTY == static_cast<uint16_t>(smtp::VarType::Empty) &&
              SMTPSERVER_VT_I2 == static_cast<uint16_t>(smtp::VarType::Integer) &&
              SMTPSERVER_VT_I4 == static_cast<uint16_t>(smtp::VarType::Long) &&
              SMTPSERVER_VT_R8 == static_cast<uint16_t>(smtp::VarType::Double) &&
              SMTPSERVER_VT_BSTR == static_cast<uint16_t>(smtp::VarType::String) &&
              SMTPSERVER_VT_BOOL == static_cast<uint16_t>(smtp::VarType::Boolean));

namespace {

// The host's property-change callback as the instance's site.
class CallbackSite final : public smtp::ControlSite {
 public:
  CallbackSite(smtpserver_property_changed_callback callback, void* context,
               smtp::ControlObject& object)
      : callback_(callback), context_(context), object_(object) {}

  void PropertyChanged(std::string_view name) override {
    // A string_view need not end in a NUL, and the callback takes a plain C string, so the name is
    // copied first.
    const std::string text(name);
    // Counts the callback as running. Releasing the control from inside it would destroy this very
    // site before the call returns.
    ++object_.raising;
    callback_(context_, text.c_str());
    --object_.raising;
  }

 private:
  smtpserver_property_changed_callback callback_;
  void* context_;
  smtp::ControlObject& object_;
};

}  // namespace

namespace {

// The host's message callback as the instance's message sink.
class CallbackMessages final : public smtp::MessageEvents {
 public:
  CallbackMessages(smtpserver_message_callback callback, void* context, smtp::ControlObject& object)
      : callback_(callback), context_(context), object_(object) {}

  // Lends the envelope to the host as C structures and turns its number into a verdict. Apart from
  // the two arrays built here nothing is copied, so each pointer the host receives is good only
  // until the callback returns.
  smtp::MessageVerdict Message(const smtp::Envelope& e) override {
    // Pointer and length together: the bytes are not promised to end in a NUL, so the host must go
    // by the size.
    auto text = [](std::string_view t) { return smtpserver_text{t.data(), t.size()}; };
    std::vector<smtpserver_parameter> parameters;
    for (const auto& p : e.Parameters) parameters.push_back({text(p.Keyword), text(p.Value)});
    std::vector<smtpserver_recipient> recipients;
    for (const auto& r : e.Recipients) recipients.push_back({text(r.Argument), text(r.Path)});
    // Filled by position, so the order must follow the fields of the C structure. Received becomes
    // whole milliseconds since its clock's epoch, with the rest cut off: 1,999,600 microseconds
    // give 1999.
    const smtpserver_envelope envelope = {
        e.Session,
        text(e.ClientAddress),
        e.ClientPort,
        text(e.ServerAddress),
        e.ServerPort,
        text(e.Greeting),
        e.Extended ? 1 : 0,
        text(e.Sender),
        text(e.SenderPath),
        parameters.data(),
        parameters.size(),
        recipients.data(),
        recipients.size(),
        std::chrono::duration_cast<std::chrono::milliseconds>(e.Received.time_since_epoch())
            .count(),
        text(e.Body),
        text(e.User),
        text(e.TlsProtocol),
        text(e.TlsCipher)};
    // Zeroed beforehand, so a host that refuses without writing a reply yields an empty text, not
    // stray bytes.
    char reply[ReplyRoom] = {};
    ++object_.raising;
    const int32_t decided = callback_(context_, &envelope, reply, sizeof reply);
    --object_.raising;
    if (decided == 0) return smtp::MessageVerdict::Accept();
    // Any other number is an error of the host, not a refusal. With 2, say, the exception goes to
    // whoever raised the message event, and the raising count is already back down.
    if (decided != 1) {
      throw std::runtime_error("the message callback returned " + std::to_string(decided) +
                               ", neither 0 (accept) nor 1 (refuse)");
    }
    // Looks at no more than 512 characters, so a host that fills all 513 bytes without a NUL still
    // gets a bounded text, short of its last byte.
    return smtp::MessageVerdict::Refuse(std::string(reply, strnlen(reply, sizeof reply - 1)));
  }

 private:
  // Room for 512 characters and the closing NUL; the callback is told this size.
  static constexpr size_t ReplyRoom = 513;
  smtpserver_message_callback callback_;
  void* context_;
  smtp::ControlObject& object_;
};

}  // namespace

// A login's answer as the host holds it until smtpserver_login_answer.
struct smtpserver_login_decision {
  // Moved here from the sink's argument, so that it can outlive the event and be answered later.
  smtp::LoginDecision decision;
  std::thread::id owner;  // the control's thread, the only one it may be answered on
};

namespace {

// The host's login callback as the instance's login sink.
class CallbackLogins final : public smtp::LoginEvents {
 public:
  CallbackLogins(smtpserver_login_callback callback, void* context, smtp::ControlObject& object)
      : callback_(callback), context_(context), object_(object) {}

  // Lends the login's texts to the host for the length of the callback, but gives it the decision
  // to keep. The host may answer inside the callback or later from its loop; a host that answers
  // later must copy any text it still needs.
  void Login(const smtp::LoginRequest& r, smtp::LoginDecision decision) override {
    auto text = [](std::string_view t) { return smtpserver_text{t.data(), t.size()}; };
    smtpserver_login login{};
    login.session = r.Session;
    login.client_address = text(r.ClientAddress);
    login.client_port = r.ClientPort;
    login.server_address = text(r.ServerAddress);
    login.server_port = r.ServerPort;
    login.tls_protocol = text(r.TlsProtocol);
    login.tls_cipher = text(r.TlsCipher);
    login.greeting = text(r.Greeting);
    login.mechanism = text(r.Mechanism);
    login.user = text(r.User);
    login.authorization = text(r.Authorization);
    login.password = text(r.Password);
    // Ownership goes to the host, and smtpserver_login_answer deletes it. As that may happen
    // inside the callback, pending must not be touched after the call.
    auto* pending = new smtpserver_login_decision{std::move(decision), std::this_thread::get_id()};
    ++object_.raising;
    callback_(context_, &login, pending);
    --object_.raising;
  }

 private:
  smtpserver_login_callback callback_;
  void* context_;
  smtp::ControlObject& object_;
};

}  // namespace

// What a control handle points to: made by smtpserver_factory_create_instance, deleted by
// smtpserver_release. Members are destroyed in reverse order, so the object goes first while its
// site and sinks still exist; moving object up would break that.
struct smtpserver_control {
  std::unique_ptr<CallbackSite> site;  // first, so that it outlives the instance pointing to it
  std::unique_ptr<CallbackMessages> messages;  // so is the message sink
  std::unique_ptr<CallbackLogins> logins;      // and the login sink
  std::unique_ptr<smtp::ControlObject> object;
};

namespace {

// One flag for each thread: smtpserver_stop ends a loop on the thread that calls it, typically
// from a callback inside a turn, and cannot reach a loop running on another.
thread_local bool stopRequested = false;

using smtp::capi::Fail;
using smtp::capi::Guard;

Status Fail(Status s, const char* what, const ErrorInfo& error) {
  return Fail(s, std::string(what) + ": " + error.Description);
}

// Throws where it could return null, so callers use the result directly. It therefore has to be
// called under Guard, which turns the exception into a status.
smtp::ControlModule* Module() {
  smtp::ControlModule* module = smtp::ControlModule::Current();
  if (!module)
    throw smtp::SMTPError(smtp::ErrorNumber::InvalidArgument, "the module is not loaded");
  return module;
}

smtp::ClassFactory* FactoryOf(smtpserver_factory* factory) {
  // The handle is the factory's own address, given out as a void pointer by DllGetClassObject;
  // there is no wrapper to unpack or free.
  return reinterpret_cast<smtp::ClassFactory*>(factory);
}

// The instance behind a handle, checked to be called on its own thread.
Status Reach(smtpserver_control* control, const char* what, smtp::ControlObject*& object) {
  // Checked before the thread, since the thread check is made on the object itself.
  if (!control || !control->object)
    return Fail(status::NullPointer, std::string(what) + ": no control");
  ErrorInfo error;
  Status s = control->object->CheckThread(error);
  if (!status::Succeeded(s)) return Fail(s, what, error);
  // Set only once both checks have passed; after a failure the caller's pointer keeps its old
  // value.
  object = control->object.get();
  return status::Ok;
}

smtp::Guid FromC(const smtpserver_guid& g) {
  // The last part starts as zeros and is filled by the copy below. The three numbers go across by
  // value, the rest byte by byte in the same order.
  smtp::Guid guid{g.data1, g.data2, g.data3, {}};
  std::memcpy(guid.Data4.data(), g.data4, sizeof g.data4);
  return guid;
}

void ToC(const smtp::Guid& guid, smtpserver_guid& g) {
  g.data1 = guid.Data1;
  g.data2 = guid.Data2;
  g.data3 = guid.Data3;
  std::memcpy(g.data4, guid.Data4.data(), sizeof g.data4);
}

std::string* OwnedText(const smtpserver_variant& v) {
  // Null when the variant owns no text. The C structure holds it as a void pointer so that the
  // header needs no C++ type.
  return static_cast<std::string*>(v.owned);
}

// Forgets the owned string without deleting it. That is right for a variant not yet filled or
// already freed; for one still holding text, smtpserver_variant_clear deletes the string first.
void Reset(smtpserver_variant& v) {
  v.type = SMTPSERVER_VT_EMPTY;
  v.integer = 0;
  v.number = 0;
  v.text = nullptr;
  v.length = 0;
  v.owned = nullptr;
}

// Gives the variant its own copy of the text, reusing the string it already owns if there is one.
// The owned field must be null or come from here. Both allocations happen before the variant
// changes, so running out of memory leaves it as it was.
void SetText(smtpserver_variant& v, const char* text, size_t length) {
  std::string* storage = OwnedText(v);
  std::string copy(text ? text : "", text ? length : 0);  // text may point into storage
  if (!storage) {
    storage = new std::string;
    v.owned = storage;
  }
  *storage = std::move(copy);
  v.type = SMTPSERVER_VT_BSTR;
  // Taken after the move, because the move can replace the string's buffer. The length is kept
  // beside it as a text may contain NULs: the three bytes a, NUL, b give length 3, though a C
  // reader stops after the first.
  v.text = storage->c_str();
  v.length = storage->size();
}

// A C value as a Variant; throws SMTPError for a type or form the layer does not know.
smtp::Variant FromC(const smtpserver_variant& v) {
  using smtp::Variant;
  switch (v.type) {
    case SMTPSERVER_VT_EMPTY:
      return Variant();
    case SMTPSERVER_VT_I2:
      // The C field is 32 bits wide, so the range has to be tested before the cast: 40000 is
      // refused here, where a bare cast would make it -25536.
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
      // Each nonzero number counts as true, so a host may write 1 or -1.
      return Variant::Boolean(v.integer != 0);
    case SMTPSERVER_VT_BSTR:
      // A null text with length 0 passes as the empty string; only a null that claims to have
      // bytes is refused.
      if (!v.text && v.length > 0) {
        throw smtp::SMTPError(smtp::ErrorNumber::InvalidArgument, "a text without its bytes");
      }
      return Variant(std::string(v.text ? v.text : "", v.text ? v.length : 0));
  }
  // Reached for a type number with no case above, so an unknown type is refused, not read as
  // Empty.
  throw smtp::SMTPError(smtp::ErrorNumber::TypeMismatch,
                        "variant type " + std::to_string(v.type) + " is not supported");
}

// Fills out, overwriting whatever it held, with a text the library owns.
void ToC(const smtp::Variant& value, smtpserver_variant& out) {
  // Starts from an empty variant, so the fields a case does not set read as zero or null. Text
  // held earlier is not freed, so a host reusing a result clears it first.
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
      // Copies the bytes into a string that out owns, so the C value stays good after the Variant
      // is gone.
      SetText(out, text->data(), text->size());
      return;
    }
  }
}

// A host's callback as a dispatch sink: the event's arguments as C values it may change.
class CallbackSink final : public smtp::DispatchSink {
 public:
  CallbackSink(smtpserver_event_callback callback, void* context, smtp::ControlObject& object)
      : callback_(callback), context_(context), object_(object) {}

  // Carries an event to the host and its changes back to the component. Each argument is copied to
  // a C variant, the callback may alter it, and the result is assigned to the original: an
  // argument of 0 that the host sets to 1 reaches the event's raiser as 1.
  void Invoke(smtp::DispId id, std::span<smtp::Variant* const> args) override {
    struct Arguments {
      std::vector<smtpserver_variant> values;
      // Runs on each way out, including an exception from the conversions, so texts made here or
      // set by the host are freed.
      ~Arguments() {
        for (auto& v : values) smtpserver_variant_clear(&v);
      }
    } c;
    // New elements are zeroed, which makes their owned pointers null and lets the destructor clear
    // even those not yet filled.
    c.values.resize(args.size());
    for (size_t i = 0; i < args.size(); ++i) ToC(*args[i], c.values[i]);
    ++object_.raising;
    callback_(context_, id, c.values.data(), static_cast<int32_t>(c.values.size()));
    --object_.raising;
    // The host decides the type too, so an argument can come back as another kind. Conversion goes
    // in order: if the third has an unknown type, the first two have already been assigned when
    // the exception leaves.
    for (size_t i = 0; i < args.size(); ++i) *args[i] = FromC(c.values[i]);
  }

 private:
  smtpserver_event_callback callback_;
  void* context_;
  smtp::ControlObject& object_;
};

// A store callback's failure, with its status, ending a load or a save.
struct StoreFailed : std::runtime_error {
  // Carries the host's own status up through the property code, which knows nothing of it, to
  // WithStore. Caught by Guard instead, it would be reduced to Failed.
  StoreFailed(Status s, const std::string& text) : std::runtime_error(text), status(s) {}
  Status status;
};

// The host's store callbacks as a property store.
class CallbackPropBag final : public smtp::PropBag {
 public:
  // Keeps a reference to the host's structure, so the bag must not outlive the call it was made
  // for.
  explicit CallbackPropBag(const smtpserver_property_store& store) : store_(store) {}

  smtp::Variant Read(const std::string& Name, const smtp::Variant& DefaultValue) override {
    Owned value;
    // The default is put in before the call, so a callback that succeeds without touching the
    // value returns the default.
    ToC(DefaultValue, value.c);
    // The status is judged first; after a failure the value is not read back at all.
    Call("read", Name, store_.read(store_.context, Name.c_str(), &value.c));
    return FromC(value.c);
  }
  void Write(const std::string& Name, const smtp::Variant& Value,
             const smtp::Variant& DefaultValue) override {
    // Holds both C values in one object whose members free their texts, whether the callback
    // succeeds or Call throws.
    Variants values;
    ToC(Value, values.value.c);
    ToC(DefaultValue, values.defaultValue.c);
    Call("write", Name,
         store_.write(store_.context, Name.c_str(), &values.value.c, &values.defaultValue.c));
  }

 private:
  struct Owned {
    // Zeroed at birth, so the destructor is valid even if nothing was ever stored.
    smtpserver_variant c{};
    ~Owned() { smtpserver_variant_clear(&c); }
  };
  struct Variants {
    Owned value, defaultValue;
  };
  void Call(const char* what, const std::string& name, Status s) {
    if (status::Succeeded(s)) return;
    char hex[16];
    // Shown unsigned, as statuses are usually written: -1 prints as 0xFFFFFFFF. That is ten
    // characters and a NUL, which fits the sixteen bytes.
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
  return smtp::capi::WithControl(control, what, [&](smtp::ControlObject& object) {
    // Both callbacks are demanded for a load as well as for a save, though each uses just one, so
    // an incomplete store is refused before any property moves.
    if (!store || !store->read || !store->write) {
      return Fail(status::NullPointer, std::string(what) + ": no store, or a callback missing");
    }
    CallbackPropBag bag(*store);
    ++object.raising;  // the store cannot release the instance from inside a callback
    // Each of the three ways out lowers the count again. Missing one would leave it above zero for
    // good, and the control could no longer be released.
    try {
      (object.Server().*persist)(bag);
    } catch (const StoreFailed& e) {
      --object.raising;
      return Fail(e.status, std::string(what) + ": " + e.what());
    } catch (...) {
      --object.raising;
      // Passed on to Guard, which chooses the status for other failures.
      throw;
    }
    --object.raising;
    return status::Ok;
  });
}

// A member's dispatch id from its name.
Status IdOf(smtp::ControlObject& object, const char* name, smtp::DispId& id) {
  if (!name) return Fail(status::NullPointer, "no member name");
  // On failure the text is fetched from the dispatch object at once, before another call there can
  // replace it.
  Status s = object.Dispatch().GetIDsOfNames(name, id);
  if (!status::Succeeded(s)) return Fail(s, object.Dispatch().LastError().Description);
  return s;
}

Status Invoke(smtp::ControlObject& object, smtp::DispId id, uint16_t kind,
              const smtpserver_variant* args, int32_t count, smtpserver_variant* result) {
  // A null array is fine as long as the count is 0, which is how smtpserver_get and
  // smtpserver_call use it.
  if (count < 0 || (count > 0 && !args))
    return Fail(status::InvalidArgument, "invoke: bad arguments");
  // The arguments are all converted before anything is dispatched, so one bad argument means that
  // the member is not run.
  std::vector<smtp::Variant> values;
  for (int32_t i = 0; i < count; ++i) {
    try {
      values.push_back(FromC(args[i]));
    } catch (const smtp::SMTPError& e) {
      // An argument the host could not have meant, reported as dispatch reports arguments.
      Status s =
          e.Number() == smtp::ErrorNumber::Overflow ? status::Overflow : status::TypeMismatch;
      // Numbered from 1 for the reader: a failure at index 0 is reported as argument 1. A text
      // without its bytes comes out as a type mismatch here, since only Overflow keeps a status of
      // its own.
      return Fail(s, "argument " + std::to_string(i + 1) + ": " + e.what());
    }
  }
  smtp::Variant value;
  // A place for the result is passed even when the host gave none; the value is then dropped.
  Status s = object.Dispatch().Invoke(id, kind, values, &value);
  if (!status::Succeeded(s)) return Fail(s, object.Dispatch().LastError().Description);
  // Written on success only, so after a failure the host's variant still holds what it had.
  if (result) ToC(value, *result);
  return s;
}

// The item at index of items, or null (with the thread's last error) when there is none.
template <typename Items>
const typename Items::value_type* At(const Items& items, int32_t index, const char* what) {
  // The sign is tested before the cast, which would turn -1 into a huge index. With three items, 0
  // to 2 are valid and 3 is refused.
  if (index < 0 || static_cast<size_t>(index) >= items.size()) {
    // Called for the text alone. The caller sees null and returns InvalidArgument itself, so the
    // two must stay in step.
    Fail(status::InvalidArgument, std::string(what) + " " + std::to_string(index) +
                                      " does not exist; there are " + std::to_string(items.size()));
    return nullptr;
  }
  return &items[static_cast<size_t>(index)];
}

const smtp::Member* MemberAt(int32_t type, int32_t member) {
  const smtp::TypeInfo* info = At(smtp::QuennickLibrary().Types, type, "type");
  // A missing type stops the search, so the recorded text names whichever index failed, the type
  // or the member.
  return info ? At(info->Members, member, "member") : nullptr;
}

}  // namespace

namespace smtp::capi {

// Gives the body a live object on its own thread, or does not run it. Nothing here touches the
// control after the body returns, and smtpserver_release relies on that when its body deletes it.
Status WithControl(smtpserver_control* control, const char* what,
                   const std::function<Status(ControlObject&)>& body) noexcept {
  return Guard(what, [&] {
    ControlObject* object = nullptr;
    Status s = Reach(control, what, object);
    if (!status::Succeeded(s)) return s;
    return body(*object);
  });
}

}  // namespace smtp::capi

extern "C" {

smtpserver_status DllGetClassObject(const smtpserver_guid* clsid, const smtpserver_guid* iid,
                                    void** factory) {
  return Guard("DllGetClassObject", [&] {
    if (!clsid || !iid || !factory)
      return Fail(status::NullPointer, "DllGetClassObject: null argument");
    const smtp::Guid classId = FromC(*clsid), interface = FromC(*iid);
    smtp::ClassFactory* made = nullptr;
    // Made starts as null and is copied out whatever the status, so a failed request does not
    // leave an old pointer with the host.
    Status s = Module()->GetClassObject(classId, interface, &made);
    *factory = made;
    // The module reports a bare status; the texts for these two are made here, where the ids that
    // were asked for are at hand.
    if (s == status::ClassNotAvailable) {
      return Fail(s, "DllGetClassObject: the module serves only " + smtp::ClassId.ToString() +
                         ", not " + classId.ToString());
    }
    if (s == status::NoInterface) {
      return Fail(s, "DllGetClassObject: the factory has no interface " + interface.ToString());
    }
    return s;
  });
}

smtpserver_status DllCanUnloadNow(void) {
  // The module's status is itself the answer, so it is returned unchanged.
  return Guard("DllCanUnloadNow", [] { return Module()->CanUnloadNow(); });
}

smtpserver_status smtpserver_factory_create_instance(smtpserver_factory* factory, void* outer,
                                                     smtpserver_control** control) {
  return Guard("CreateInstance", [&] {
    // The place for the handle is set to null straight after this check, so a later failure leaves
    // null in it.
    if (!factory || !control) return Fail(status::NullPointer, "CreateInstance: null argument");
    *control = nullptr;
    // Held by unique_ptr until the instance exists; a refusal or an exception frees the half-made
    // handle. Only release() below passes it to the host.
    auto handle = std::make_unique<smtpserver_control>();
    ErrorInfo error;
    Status s = FactoryOf(factory)->CreateInstance(outer, handle->object, error);
    if (!status::Succeeded(s)) return Fail(s, "CreateInstance", error);
    *control = handle.release();
    return s;
  });
}

smtpserver_status smtpserver_factory_lock_server(smtpserver_factory* factory, int32_t lock) {
  return Guard("LockServer", [&] {
    if (!factory) return Fail(status::NullPointer, "LockServer: no factory");
    // Any nonzero number locks, and 0 unlocks.
    return FactoryOf(factory)->LockServer(lock != 0);
  });
}

smtpserver_status smtpserver_factory_release(smtpserver_factory* factory) {
  return Guard("Release", [&] {
    if (!factory) return Fail(status::NullPointer, "Release: no factory");
    FactoryOf(factory)->Release();
    return status::Ok;
  });
}

smtpserver_status smtpserver_release(smtpserver_control* control) {
  return smtp::capi::WithControl(control, "Release", [&](smtp::ControlObject& object) {
    // The count belongs to this object alone, so an event of one control may release a different
    // one.
    if (object.raising > 0) {
      return Fail(status::Failed,
                  "Release: a control cannot be released inside one of its own events");
    }
    // Destroys the object the body was given, so neither object nor control may be used after this
    // line.
    delete control;
    return status::Ok;
  });
}

smtpserver_status smtpserver_init_new(smtpserver_control* control) {
  return smtp::capi::WithControl(control, "InitNew", [&](smtp::ControlObject& object) {
    // Every property returns to its default, replacing what the host put before; no change is
    // signalled.
    object.Server().UserControl_InitProperties();
    return status::Ok;
  });
}

smtpserver_status smtpserver_set_property_changed(smtpserver_control* control,
                                                  smtpserver_property_changed_callback callback,
                                                  void* context) {
  return smtp::capi::WithControl(control, "PropertyChanged", [&](smtp::ControlObject& object) {
    std::unique_ptr<CallbackSite> site;
    if (callback) site = std::make_unique<CallbackSite>(callback, context, object);
    // The server is switched to the new site, or to null without a callback, before the old one is
    // destroyed by the move below. The other way round it would hold a dangling pointer in
    // between.
    object.Server().SetSite(site.get());
    control->site = std::move(site);
    return status::Ok;
  });
}

smtpserver_status smtpserver_set_message_callback(smtpserver_control* control,
                                                  smtpserver_message_callback callback,
                                                  void* context) {
  return smtp::capi::WithControl(control, "MessageCallback", [&](smtp::ControlObject& object) {
    // Disconnected before it is destroyed, since the server keeps only a reference. A null
    // callback stops here and leaves no sink.
    if (control->messages) object.Server().UnadviseMessages(*control->messages);
    control->messages.reset();
    if (callback) {
      control->messages = std::make_unique<CallbackMessages>(callback, context, object);
      object.Server().AdviseMessages(*control->messages);
    }
    return status::Ok;
  });
}

smtpserver_status smtpserver_set_auth(smtpserver_control* control,
                                      const smtpserver_auth_settings* settings) {
  return smtp::capi::WithControl(control, "Auth", [&](smtp::ControlObject& object) {
    if (!settings) return Fail(status::NullPointer, "Auth: no settings");
    // The three flags are tested before any is stored, so a 2 in the last one leaves the earlier
    // settings whole.
    for (const int32_t flag : {settings->offered, settings->allowed_in_clear, settings->required}) {
      if (flag != 0 && flag != 1) {
        return Fail(status::InvalidArgument,
                    "Auth: a setting is " + std::to_string(flag) + "; each is 0 or 1");
      }
    }
    // Replaces the settings as one set; there is no way to change a single flag and keep the rest.
    object.Server().Auth({.Offered = settings->offered == 1,
                          .AllowedInClear = settings->allowed_in_clear == 1,
                          .Required = settings->required == 1});
    return status::Ok;
  });
}

smtpserver_status smtpserver_set_login_callback(smtpserver_control* control,
                                                smtpserver_login_callback callback, void* context) {
  return smtp::capi::WithControl(control, "LoginCallback", [&](smtp::ControlObject& object) {
    // The old sink leaves the server before it is deleted. With no callback afterwards the server
    // is left without a login sink.
    if (control->logins) object.Server().UnadviseLogins(*control->logins);
    control->logins.reset();
    if (callback) {
      control->logins = std::make_unique<CallbackLogins>(callback, context, object);
      object.Server().AdviseLogins(*control->logins);
    }
    return status::Ok;
  });
}

smtpserver_status smtpserver_login_answer(smtpserver_login_decision* decision, int32_t accepted) {
  return Guard("LoginAnswer", [&] {
    // Only the decision is known here, not its control, so this goes through Guard and makes its
    // own thread check from the owner stored with it.
    if (!decision) return Fail(status::NullPointer, "LoginAnswer: no decision");
    if (std::this_thread::get_id() != decision->owner) {
      return Fail(status::WrongThread,
                  "LoginAnswer: called from a thread that does not own the control; post the "
                  "answer onto the thread that runs its loop");
    }
    // Up to here a refused call leaves the decision pending, so the host may call again with the
    // same handle on the right thread or with a valid number.
    if (accepted != 0 && accepted != 1) {
      return Fail(status::InvalidArgument, "LoginAnswer: accepted is " + std::to_string(accepted) +
                                               "; it is 1 (accept) or 0 (refuse)");
    }
    // Takes the decision back from the host. From this line on the handle is spent, even if
    // answering throws, and must not be passed again.
    const std::unique_ptr<smtpserver_login_decision> answered(decision);
    if (accepted == 1) {
      answered->decision.Accept();
    } else {
      answered->decision.Refuse();
    }
    return status::Ok;
  });
}

smtpserver_status smtpserver_read_properties(smtpserver_control* control,
                                             const smtpserver_property_store* store) {
  // The load and the save differ only in the member function passed on; WithStore does the checks
  // and the counting for both.
  return WithStore(control, "ReadProperties", store, &smtp::SMTPServer::UserControl_ReadProperties);
}

smtpserver_status smtpserver_write_properties(smtpserver_control* control,
                                              const smtpserver_property_store* store) {
  return WithStore(control, "WriteProperties", store,
                   &smtp::SMTPServer::UserControl_WriteProperties);
}

smtpserver_status smtpserver_get_dispid(smtpserver_control* control, const char* name,
                                        int32_t* dispid) {
  return smtp::capi::WithControl(control, "GetIDsOfNames", [&](smtp::ControlObject& object) {
    if (!dispid) return Fail(status::NullPointer, "GetIDsOfNames: no place for the id");
    // The id is written straight to the host's place; a null name is refused in IdOf before any
    // lookup.
    return IdOf(object, name, *dispid);
  });
}

smtpserver_status smtpserver_invoke(smtpserver_control* control, int32_t dispid, uint16_t kind,
                                    const smtpserver_variant* args, int32_t count,
                                    smtpserver_variant* result) {
  return smtp::capi::WithControl(control, "Invoke", [&](smtp::ControlObject& object) {
    return Invoke(object, dispid, kind, args, count, result);
  });
}

smtpserver_status smtpserver_get(smtpserver_control* control, const char* name,
                                 smtpserver_variant* result) {
  return smtp::capi::WithControl(control, "get", [&](smtp::ControlObject& object) {
    smtp::DispId id = 0;
    Status s = IdOf(object, name, id);
    if (!status::Succeeded(s)) return s;
    // A name lookup followed by an ordinary invoke without arguments, so a name that belongs to no
    // readable property fails in dispatch, not here.
    return Invoke(object, id, SMTPSERVER_PROPERTYGET, nullptr, 0, result);
  });
}

smtpserver_status smtpserver_put(smtpserver_control* control, const char* name,
                                 const smtpserver_variant* value) {
  return smtp::capi::WithControl(control, "put", [&](smtp::ControlObject& object) {
    smtp::DispId id = 0;
    Status s = IdOf(object, name, id);
    if (!status::Succeeded(s)) return s;
    // Tested after the lookup, so a call with both an unknown name and no value reports the name.
    if (!value) return Fail(status::NullPointer, "put: no value");
    // The new value travels as the single argument of the put; nothing comes back.
    return Invoke(object, id, SMTPSERVER_PROPERTYPUT, value, 1, nullptr);
  });
}

smtpserver_status smtpserver_call(smtpserver_control* control, const char* name) {
  return smtp::capi::WithControl(control, "call", [&](smtp::ControlObject& object) {
    smtp::DispId id = 0;
    Status s = IdOf(object, name, id);
    if (!status::Succeeded(s)) return s;
    // For methods without arguments; a result, if there were one, is dropped.
    return Invoke(object, id, SMTPSERVER_METHOD, nullptr, 0, nullptr);
  });
}

smtpserver_status smtpserver_listening_port(smtpserver_control* control, int32_t* port) {
  return smtp::capi::WithControl(control, "ListeningPort", [&](smtp::ControlObject& object) {
    if (!port) return Fail(status::NullPointer, "ListeningPort: no place for the port");
    *port = object.Server().ListeningPort();
    return status::Ok;
  });
}

smtpserver_status smtpserver_set_tls(smtpserver_control* control,
                                     const smtpserver_tls_settings* settings) {
  return smtp::capi::WithControl(control, "Tls", [&](smtp::ControlObject& object) {
    if (!settings) return Fail(status::NullPointer, "Tls: no settings");
    // Null counts as empty, and the texts are copied, so the host may free its own after the call.
    auto text = [](const char* t) { return std::string(t ? t : ""); };
    smtp::TlsSettings tls{text(settings->certificate_chain_file), text(settings->key_file)};
    // Unequal emptiness means that exactly one of the two was given. Both empty is a valid choice
    // and turns TLS off.
    if (tls.CertificateChainFile.empty() != tls.KeyFile.empty()) {
      return Fail(status::InvalidArgument,
                  "Tls: the certificate chain file and the key file go together; give both, or "
                  "neither for a plaintext service");
    }
    // Has to come before the cast to TlsMode further down, which would accept any number.
    if (settings->mode != SMTPSERVER_TLS_STARTTLS && settings->mode != SMTPSERVER_TLS_IMPLICIT) {
      return Fail(status::InvalidArgument,
                  "Tls: mode is " + std::to_string(settings->mode) +
                      "; it is SMTPSERVER_TLS_STARTTLS (0) or SMTPSERVER_TLS_IMPLICIT (1)");
    }
    if (settings->required != 0 && settings->required != 1) {
      return Fail(status::InvalidArgument,
                  "Tls: required is " + std::to_string(settings->required) + "; it is 1 or 0");
    }
    if (settings->required == 1 && !tls.Enabled()) {
      return Fail(status::InvalidArgument,
                  "Tls: TLS is required but no certificate chain file is given, so no client "
                  "could send mail");
    }
    tls.Mode = static_cast<smtp::TlsMode>(settings->mode);
    tls.Required = settings->required == 1;
    // Reached only when each check has passed, so a refused call keeps the former settings in
    // full.
    object.Server().Tls(tls);
    return status::Ok;
  });
}

smtpserver_status smtpserver_get_tls(smtpserver_control* control,
                                     smtpserver_tls_settings* settings) {
  return smtp::capi::WithControl(control, "Tls", [&](smtp::ControlObject& object) {
    if (!settings) return Fail(status::NullPointer, "Tls: no place for the settings");
    // The two file names handed out point into the server's stored settings. They hold until the
    // settings are set again or the control is released; a host that needs them longer copies
    // them.
    const smtp::TlsSettings& tls = object.Server().Tls();
    *settings = {tls.CertificateChainFile.c_str(), tls.KeyFile.c_str(),
                 static_cast<int32_t>(tls.Mode), tls.Required ? 1 : 0};
    return status::Ok;
  });
}

smtpserver_status smtpserver_reload_tls_certificate(smtpserver_control* control) {
  return smtp::capi::WithControl(control, "ReloadTlsCertificate", [&](smtp::ControlObject& object) {
    // Without a configured file there is nothing to read anew, so this ends as a bad argument and
    // the server is not asked.
    if (!object.Server().Tls().Enabled()) {
      return Fail(status::InvalidArgument,
                  "ReloadTlsCertificate: no certificate chain file is set; the certificate stays "
                  "as it was");
    }
    object.Server().ReloadTlsCertificate();  // a file it cannot use: SMTPSERVER_E_FILE
    return status::Ok;
  });
}

smtpserver_status smtpserver_set_proxy_from(smtpserver_control* control, const char* const* sources,
                                            size_t count) {
  return smtp::capi::WithControl(control, "Proxy", [&](smtp::ControlObject& object) {
    // A count of 0 with a null array is valid: it stores an empty list, which turns PROXY headers
    // off.
    if (count > 0 && !sources) return Fail(status::NullPointer, "Proxy: no sources");
    smtp::ProxySettings proxy;
    for (size_t i = 0; i < count; ++i) {
      if (!sources[i]) {
        return Fail(status::NullPointer, "Proxy: source " + std::to_string(i) + " is NULL");
      }
      if (!smtp::IpNetwork::Parse(sources[i])) {
        return Fail(status::InvalidArgument,
                    "Proxy: source " + smtp::IpNetwork::Refusal(sources[i]));
      }
      proxy.TrustedSources.emplace_back(sources[i]);
    }
    object.Server().Proxy(proxy);
    return status::Ok;
  });
}

smtpserver_status smtpserver_get_proxy_from(smtpserver_control* control, const char** sources,
                                            size_t capacity, size_t* count) {
  return smtp::capi::WithControl(control, "Proxy", [&](smtp::ControlObject& object) {
    // A capacity of 0 with no array is a question for the number alone; the host can then make
    // room and call again.
    if (!count || (capacity > 0 && !sources)) {
      return Fail(status::NullPointer, "Proxy: no place for the sources");
    }
    const std::vector<std::string>& trusted = object.Server().Proxy().TrustedSources;
    *count = trusted.size();
    // Fills what fits while the count reports the whole: with three sources and room for two, two
    // pointers are written and the count is 3. They point into the stored settings and end with
    // the next change of them.
    for (size_t i = 0; i < trusted.size() && i < capacity; ++i) sources[i] = trusted[i].c_str();
    return status::Ok;
  });
}

smtpserver_status smtpserver_connect(smtpserver_control* control,
                                     smtpserver_event_callback callback, void* context,
                                     uint32_t* cookie) {
  return smtp::capi::WithControl(control, "Advise", [&](smtp::ControlObject& object) {
    if (!callback || !cookie) return Fail(status::NullPointer, "Advise: no callback or cookie");
    *cookie = object.Events().Connect(std::make_unique<CallbackSink>(callback, context, object));
    return status::Ok;
  });
}

smtpserver_status smtpserver_disconnect(smtpserver_control* control, uint32_t cookie) {
  return smtp::capi::WithControl(control, "Unadvise", [&](smtp::ControlObject& object) {
    // False for a cookie that names no connected sink, such as one already disconnected; that is
    // an error here, not a silent success.
    if (!object.Events().Disconnect(cookie)) {
      return Fail(status::InvalidArgument,
                  "Unadvise: no sink is connected under cookie " + std::to_string(cookie));
    }
    return status::Ok;
  });
}

smtpserver_status smtpserver_run_once(int32_t timeout_ms, int32_t* handled) {
  return Guard("RunOnce", [&] {
    size_t n = Module()->RunOnce(timeout_ms);
    // The number of events is optional; a host that does not care passes null.
    if (handled) *handled = static_cast<int32_t>(n);
    return status::Ok;
  });
}

smtpserver_status smtpserver_run(int32_t timeout_ms) {
  return Guard("Run", [&] {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // Clears a request left over from before, so a stop called while no loop runs does not end the
    // next one at once.
    stopRequested = false;
    while (!stopRequested) {
      int32_t wait = 100;  // a turn at most this long, so that a stop is seen promptly
      // A negative timeout skips the deadline and runs until stopped. With 250 the turns wait at
      // most 100, 100 and about 50 milliseconds; with 0 the loop ends before its first turn.
      if (timeout_ms >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        if (left.count() < wait) wait = static_cast<int32_t>(left.count());
      }
      Module()->RunOnce(wait);
    }
    // Clears the request that ended this loop. A run started inside an event of another run thus
    // uses up the stop itself, and the outer one goes on.
    stopRequested = false;
    return status::Ok;
  });
}

smtpserver_status smtpserver_stop(void) {
  // Only sets the flag: the turn in progress finishes, and smtpserver_run sees the request when it
  // next tests its condition.
  stopRequested = true;
  return status::Ok;
}

smtpserver_status smtpserver_variant_set_string(smtpserver_variant* value, const char* text,
                                                size_t length) {
  return Guard("set_string", [&] {
    // A null text is accepted with length 0 and sets the empty string. The variant must be zeroed
    // or filled by the library beforehand, as SetText reuses the string it owns.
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
    // Refused before the variant is touched, so a wrong type leaves the old value in place.
    if (type != SMTPSERVER_VT_I2 && type != SMTPSERVER_VT_I4 && type != SMTPSERVER_VT_BOOL) {
      return Fail(status::InvalidArgument,
                  "set_integer: type " + std::to_string(type) + " is not an integer type");
    }
    // Comes before the assignments, because it frees a former text and resets each field. The
    // number's range is not judged here: 40000 as a 16-bit integer is stored and refused once it
    // is passed as an argument.
    smtpserver_variant_clear(value);
    value->type = type;
    value->integer = integer;
    return status::Ok;
  });
}

void smtpserver_variant_clear(smtpserver_variant* value) {
  if (!value) return;
  // Deleting null does nothing, and the reset leaves null behind, so clearing twice does no harm.
  // A variant that was never zeroed must not come here, as its owned pointer would be random.
  delete OwnedText(*value);
  Reset(*value);
}

smtpserver_status smtpserver_guid_parse(const char* text, smtpserver_guid* guid) {
  return Guard("guid_parse", [&] {
    if (!text || !guid) return Fail(status::NullPointer, "guid_parse: null argument");
    auto parsed = smtp::Guid::Parse(text);
    // The host's GUID is written only after a successful parse and is otherwise untouched.
    if (!parsed)
      return Fail(status::InvalidArgument, std::string("guid_parse: not a GUID: ") + text);
    ToC(*parsed, *guid);
    return status::Ok;
  });
}

smtpserver_status smtpserver_typelib(smtpserver_library_info* info) {
  return Guard("typelib", [&] {
    if (!info) return Fail(status::NullPointer, "typelib: no place for the answer");
    const smtp::TypeLibrary& lib = smtp::QuennickLibrary();
    // The texts go out as bare pointers without a length, here and in the calls below, so the type
    // library's own texts must each be followed by a NUL.
    info->name = lib.Name.data();
    ToC(lib.Id, info->guid);
    info->major_version = lib.MajorVersion;
    info->minor_version = lib.MinorVersion;
    info->locale = lib.Locale;
    info->flags = lib.Flags;
    info->help_string = lib.HelpString.data();
    // The bound for the type index of the next call: valid indexes run from 0 to one less than
    // this.
    info->types = static_cast<int32_t>(lib.Types.size());
    return status::Ok;
  });
}

smtpserver_status smtpserver_typelib_type(int32_t type, smtpserver_type_info* info) {
  return Guard("typelib_type", [&] {
    if (!info) return Fail(status::NullPointer, "typelib_type: no place for the answer");
    const smtp::TypeInfo* t = At(smtp::QuennickLibrary().Types, type, "type");
    // The text was recorded by At, so only the status is returned; calling Fail again would
    // replace it with a poorer one.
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
    // Takes both indexes in one step, and a null means that either was out of range; the last
    // error says which.
    const smtp::Member* m = MemberAt(type, member);
    if (!m) return status::InvalidArgument;
    info->name = m->Name.data();
    info->dispid = m->Id;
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
    // When the member is missing the parameter is not looked up, which keeps the first failure's
    // text.
    const smtp::Parameter* p = m ? At(m->Params, param, "parameter") : nullptr;
    if (!p) return status::InvalidArgument;
    info->name = p->Name.data();
    info->type = static_cast<uint16_t>(p->Type);
    info->by_ref = p->ByRef ? 1 : 0;
    return status::Ok;
  });
}

const char* smtpserver_last_error(void) {
  // Never null: before the thread's first failure it is the empty string. The pointer is good
  // until the next failure on the same thread, so a host that keeps the text copies it.
  return smtp::capi::lastError.c_str();
}

const smtpserver_version_info* smtpserver_version(void) {
  namespace v = smtp::version;
  // Built on the first call and shared by later ones, so the host must not free it. It is filled
  // by position, and the same four numbers serve for both the file and the product version.
  static const smtpserver_version_info info = {
      v::FileVersion.data(),
      v::ProductVersion.data(),
      {v::Numbers[0], v::Numbers[1], v::Numbers[2], v::Numbers[3]},
      {v::Numbers[0], v::Numbers[1], v::Numbers[2], v::Numbers[3]},
      v::LanguageBlock.data(),
      v::FileDescription.data(),
      v::ProductName.data(),
      v::CompanyName.data(),
      v::LegalCopyright.data(),
      v::Comments.data(),
      v::SelfRegister.data(),
  };
  return &info;
}

}  // extern "C"
