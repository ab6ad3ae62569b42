// CEvents - the host's callbacks as the instance's site and sinks: property changes, the five
// events through dispatch, the message event and logins, each answered on the control's thread.
// A callback counts as one of the instance's events while it runs, so the instance cannot be
// released inside it.
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "SMTPServer/control/CControl.h"
#include "SMTPServer/control/CEnvelope.h"
#include "SMTPServer/control/CGuard.h"
#include "SMTPServer/control/CStages.h"
#include "SMTPServer/control/CStream.h"
#include "SMTPServer/control/CValues.h"
#include "SMTPServer/control/ControlSite.h"

namespace smtp::capi {

// The host's property-change callback as the instance's site.
class CallbackSite final : public smtp::ControlSite {
 public:
  CallbackSite(smtpserver_property_changed_callback callback, void* context,
               smtp::ControlObject& object)
      : callback_(callback), context_(context), object_(object) {}

  void PropertyChanged(std::string_view name) override {
    const std::string text(name);
    ++object_.raising;
    callback_(context_, text.c_str());
    --object_.raising;
  }

 private:
  smtpserver_property_changed_callback callback_;
  void* context_;
  smtp::ControlObject& object_;
};

// The host's message callback as the instance's message sink.
class CallbackMessages final : public smtp::MessageEvents {
 public:
  CallbackMessages(smtpserver_message_callback callback, void* context, smtp::ControlObject& object)
      : callback_(callback), context_(context), object_(object) {}

  smtp::MessageVerdict Message(const smtp::Envelope& e) override {
    const CEnvelope envelope(e);
    char reply[ReplyRoom] = {};
    ++object_.raising;
    const int32_t decided = callback_(context_, envelope.get(), reply, sizeof reply);
    --object_.raising;
    if (decided == 0) return smtp::MessageVerdict::Accept();
    if (decided != 1) {
      throw std::runtime_error("the message callback returned " + std::to_string(decided) +
                               ", neither 0 (accept) nor 1 (refuse)");
    }
    return smtp::MessageVerdict::Refuse(std::string(reply, strnlen(reply, sizeof reply - 1)));
  }

 private:
  static constexpr size_t ReplyRoom = 513;
  smtpserver_message_callback callback_;
  void* context_;
  smtp::ControlObject& object_;
};

}  // namespace smtp::capi

// A login's answer as the host holds it until smtpserver_login_answer.
struct smtpserver_login_decision {
  smtp::LoginDecision decision;
  std::thread::id owner;  // the control's thread, the only one it may be answered on
};

namespace smtp::capi {

// The host's login callback as the instance's login sink.
class CallbackLogins final : public smtp::LoginEvents {
 public:
  CallbackLogins(smtpserver_login_callback callback, void* context, smtp::ControlObject& object)
      : callback_(callback), context_(context), object_(object) {}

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

}  // namespace smtp::capi

smtpserver_control::smtpserver_control() = default;
smtpserver_control::~smtpserver_control() = default;

using smtp::capi::CallbackLogins;
using smtp::capi::CallbackMessages;
using smtp::capi::CallbackSite;
using smtp::capi::Fail;
using smtp::capi::FromC;
using smtp::capi::Guard;
using smtp::capi::ToC;
using smtp::capi::WithControl;
namespace status = smtp::status;

namespace {

// A host's callback as a dispatch sink: the event's arguments as C values it may change.
class CallbackSink final : public smtp::DispatchSink {
 public:
  CallbackSink(smtpserver_event_callback callback, void* context, smtp::ControlObject& object)
      : callback_(callback), context_(context), object_(object) {}

  void Invoke(smtp::DispId id, std::span<smtp::Variant* const> args) override {
    struct Arguments {
      std::vector<smtpserver_variant> values;
      ~Arguments() {
        for (auto& v : values) smtpserver_variant_clear(&v);
      }
    } c;
    c.values.resize(args.size());
    for (size_t i = 0; i < args.size(); ++i) ToC(*args[i], c.values[i]);
    ++object_.raising;
    callback_(context_, id, c.values.data(), static_cast<int32_t>(c.values.size()));
    --object_.raising;
    for (size_t i = 0; i < args.size(); ++i) *args[i] = FromC(c.values[i]);
  }

 private:
  smtpserver_event_callback callback_;
  void* context_;
  smtp::ControlObject& object_;
};

}  // namespace

extern "C" {

smtpserver_status smtpserver_set_property_changed(smtpserver_control* control,
                                                  smtpserver_property_changed_callback callback,
                                                  void* context) {
  return WithControl(control, "PropertyChanged", [&](smtp::ControlObject& object) {
    std::unique_ptr<CallbackSite> site;
    if (callback) site = std::make_unique<CallbackSite>(callback, context, object);
    object.Server().SetSite(site.get());
    control->site = std::move(site);
    return status::Ok;
  });
}

smtpserver_status smtpserver_set_message_callback(smtpserver_control* control,
                                                  smtpserver_message_callback callback,
                                                  void* context) {
  return WithControl(control, "MessageCallback", [&](smtp::ControlObject& object) {
    if (control->messages) object.Server().UnadviseMessages(*control->messages);
    control->messages.reset();
    if (callback) {
      control->messages = std::make_unique<CallbackMessages>(callback, context, object);
      object.Server().AdviseMessages(*control->messages);
    }
    return status::Ok;
  });
}

smtpserver_status smtpserver_set_login_callback(smtpserver_control* control,
                                                smtpserver_login_callback callback, void* context) {
  return WithControl(control, "LoginCallback", [&](smtp::ControlObject& object) {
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
    if (!decision) return Fail(status::NullPointer, "LoginAnswer: no decision");
    if (std::this_thread::get_id() != decision->owner) {
      return Fail(status::WrongThread,
                  "LoginAnswer: called from a thread that does not own the control; post the "
                  "answer onto the thread that runs its loop");
    }
    if (accepted != 0 && accepted != 1) {
      return Fail(status::InvalidArgument, "LoginAnswer: accepted is " + std::to_string(accepted) +
                                               "; it is 1 (accept) or 0 (refuse)");
    }
    const std::unique_ptr<smtpserver_login_decision> answered(decision);
    if (accepted == 1) {
      answered->decision.Accept();
    } else {
      answered->decision.Refuse();
    }
    return status::Ok;
  });
}

smtpserver_status smtpserver_connect(smtpserver_control* control,
                                     smtpserver_event_callback callback, void* context,
                                     uint32_t* cookie) {
  return WithControl(control, "Advise", [&](smtp::ControlObject& object) {
    if (!callback || !cookie) return Fail(status::NullPointer, "Advise: no callback or cookie");
    *cookie = object.Events().Connect(std::make_unique<CallbackSink>(callback, context, object));
    return status::Ok;
  });
}

smtpserver_status smtpserver_disconnect(smtpserver_control* control, uint32_t cookie) {
  return WithControl(control, "Unadvise", [&](smtp::ControlObject& object) {
    if (!object.Events().Disconnect(cookie)) {
      return Fail(status::InvalidArgument,
                  "Unadvise: no sink is connected under cookie " + std::to_string(cookie));
    }
    return status::Ok;
  });
}

}  // extern "C"
