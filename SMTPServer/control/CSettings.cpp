// CSettings - the extensions' settings beside the six properties: TLS, AUTH, the trusted PROXY
// sources and the replies' own part, each checked whole before the instance takes it.
#include <string>
#include <vector>

#include "SMTPServer/connection/IpAddress.h"
#include "SMTPServer/control/CControl.h"
#include "SMTPServer/control/CGuard.h"
#include "SMTPServer/types/AuthSettings.h"
#include "SMTPServer/types/ProxySettings.h"
#include "SMTPServer/types/ReplySettings.h"
#include "SMTPServer/types/TlsSettings.h"

using smtp::capi::Fail;
using smtp::capi::WithControl;
namespace status = smtp::status;

// A TLS file the component cannot use fails a direct call with the component's own status.
static_assert(SMTPSERVER_E_FILE ==
              (status::ComponentErrorBase | static_cast<int32_t>(smtp::ErrorNumber::FileError)));
// The C header's TLS modes are the component's own.
static_assert(SMTPSERVER_TLS_STARTTLS == static_cast<int32_t>(smtp::TlsMode::StartTls) &&
              SMTPSERVER_TLS_IMPLICIT == static_cast<int32_t>(smtp::TlsMode::Implicit));

extern "C" {

smtpserver_status smtpserver_set_auth(smtpserver_control* control,
                                      const smtpserver_auth_settings* settings) {
  return WithControl(control, "Auth", [&](smtp::ControlObject& object) {
    if (!settings) return Fail(status::NullPointer, "Auth: no settings");
    for (const int32_t flag : {settings->offered, settings->allowed_in_clear, settings->required}) {
      if (flag != 0 && flag != 1) {
        return Fail(status::InvalidArgument,
                    "Auth: a setting is " + std::to_string(flag) + "; each is 0 or 1");
      }
    }
    object.Server().Auth({.Offered = settings->offered == 1,
                          .AllowedInClear = settings->allowed_in_clear == 1,
                          .Required = settings->required == 1});
    return status::Ok;
  });
}

smtpserver_status smtpserver_set_tls(smtpserver_control* control,
                                     const smtpserver_tls_settings* settings) {
  return WithControl(control, "Tls", [&](smtp::ControlObject& object) {
    if (!settings) return Fail(status::NullPointer, "Tls: no settings");
    auto text = [](const char* t) { return std::string(t ? t : ""); };
    smtp::TlsSettings tls = object.Server().Tls();  // its options stay
    tls.CertificateChainFile = text(settings->certificate_chain_file);
    tls.KeyFile = text(settings->key_file);
    if (tls.CertificateChainFile.empty() != tls.KeyFile.empty()) {
      return Fail(status::InvalidArgument,
                  "Tls: the certificate chain file and the key file go together; give both, or "
                  "neither for a plaintext service");
    }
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
    object.Server().Tls(tls);
    return status::Ok;
  });
}

smtpserver_status smtpserver_get_tls(smtpserver_control* control,
                                     smtpserver_tls_settings* settings) {
  return WithControl(control, "Tls", [&](smtp::ControlObject& object) {
    if (!settings) return Fail(status::NullPointer, "Tls: no place for the settings");
    const smtp::TlsSettings& tls = object.Server().Tls();
    *settings = {tls.CertificateChainFile.c_str(), tls.KeyFile.c_str(),
                 static_cast<int32_t>(tls.Mode), tls.Required ? 1 : 0};
    return status::Ok;
  });
}

smtpserver_status smtpserver_reload_tls_certificate(smtpserver_control* control) {
  return WithControl(control, "ReloadTlsCertificate", [&](smtp::ControlObject& object) {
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
  return WithControl(control, "Proxy", [&](smtp::ControlObject& object) {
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
  return WithControl(control, "Proxy", [&](smtp::ControlObject& object) {
    if (!count || (capacity > 0 && !sources)) {
      return Fail(status::NullPointer, "Proxy: no place for the sources");
    }
    const std::vector<std::string>& trusted = object.Server().Proxy().TrustedSources;
    *count = trusted.size();
    for (size_t i = 0; i < trusted.size() && i < capacity; ++i) sources[i] = trusted[i].c_str();
    return status::Ok;
  });
}

smtpserver_status smtpserver_set_replies(smtpserver_control* control, int32_t enhanced_status_codes,
                                         const char* server_name) {
  return WithControl(control, "Replies", [&](smtp::ControlObject& object) {
    if (enhanced_status_codes != 0 && enhanced_status_codes != 1) {
      return Fail(status::InvalidArgument, "Replies: enhanced_status_codes is " +
                                               std::to_string(enhanced_status_codes) +
                                               "; it is 0 or 1");
    }
    smtp::ReplySettings replies{enhanced_status_codes == 1, server_name ? server_name : ""};
    const std::string problem = smtp::ServerNameProblem(replies.ServerName);
    if (!problem.empty()) return Fail(status::InvalidArgument, "Replies: " + problem);
    object.Server().Replies(replies);
    return status::Ok;
  });
}

smtpserver_status smtpserver_get_replies(smtpserver_control* control,
                                         int32_t* enhanced_status_codes, const char** server_name) {
  return WithControl(control, "Replies", [&](smtp::ControlObject& object) {
    if (!enhanced_status_codes || !server_name) {
      return Fail(status::NullPointer, "Replies: no place for the settings");
    }
    const smtp::ReplySettings& replies = object.Server().Replies();
    *enhanced_status_codes = replies.EnhancedStatusCodes ? 1 : 0;
    *server_name = replies.ServerName.c_str();
    return status::Ok;
  });
}

smtpserver_status smtpserver_set_lmtp(smtpserver_control* control, int32_t lmtp) {
  return WithControl(control, "Lmtp", [&](smtp::ControlObject& object) {
    if (lmtp != 0 && lmtp != 1) {
      return Fail(status::InvalidArgument,
                  "Lmtp: lmtp is " + std::to_string(lmtp) + "; it is 0 (SMTP) or 1 (LMTP)");
    }
    smtp::ListenSettings listening = object.Server().Listening();  // its other settings kept
    listening.Lmtp = lmtp == 1;
    object.Server().Listening(listening);
    return status::Ok;
  });
}

smtpserver_status smtpserver_get_lmtp(smtpserver_control* control, int32_t* lmtp) {
  return WithControl(control, "Lmtp", [&](smtp::ControlObject& object) {
    if (!lmtp) return Fail(status::NullPointer, "Lmtp: no place for the setting");
    *lmtp = object.Server().Listening().Lmtp ? 1 : 0;
    return status::Ok;
  });
}

}  // extern "C"
