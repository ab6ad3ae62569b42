// CTlsOptions - the C interface's TLS options beyond smtpserver_tls_settings, each field put into
// the one TlsSettings and checked by its own rules.
#include <string>

#include "SMTPServer/control/CControl.h"
#include "SMTPServer/control/CGuard.h"
#include "SMTPServer/types/TlsSettings.h"

using smtp::capi::Fail;
using smtp::capi::WithControl;
namespace status = smtp::status;

namespace {
// Turns a null C string into an empty one, as std::string may not be built from a null pointer.
std::string Text(const char* text) {
  return text ? text : "";
}

// What is wrong with options alone ("" when nothing); the settings as a whole are checked at
// ServerListen.
std::string OptionsProblem(const smtpserver_tls_options& o, const smtp::TlsSettings& tls) {
  // This has to come before the loop below, which reads more_chains up to the count.
  if (o.more_chain_count > 0 && !o.more_chains) return "more_chain_count without more_chains";
  // The raw options are tested here because their conversion to TlsSettings loses bad values: a
  // require_client_certificate of 2 has become false in tls, and an unknown min_version has become
  // Tls12. An options struct left all zero is refused for its min_version of 0.
  if (o.require_client_certificate != 0 && o.require_client_certificate != 1) {
    return "require_client_certificate is " + std::to_string(o.require_client_certificate) +
           "; it is 1 or 0";
  }
  if (o.min_version != SMTPSERVER_TLS_VERSION_1_2 && o.min_version != SMTPSERVER_TLS_VERSION_1_3) {
    return "min_version is " + std::to_string(o.min_version) +
           "; it is SMTPSERVER_TLS_VERSION_1_2 (12) or SMTPSERVER_TLS_VERSION_1_3 (13)";
  }
  for (size_t i = 0; i < o.more_chain_count; ++i) {
    // The index in the message counts from 0, so a second entry without its key file is reported
    // as more_chains[1].
    if (Text(o.more_chains[i].certificate_chain_file).empty() ||
        Text(o.more_chains[i].key_file).empty()) {
      return "more_chains[" + std::to_string(i) +
             "]: the certificate chain file and the key file go together; give both";
    }
  }
  if (tls.RequireClientCertificate && tls.ClientCaFile.empty()) {
    return "a client certificate is required but no client_ca_file is given, so none could "
           "verify";
  }
  // Reads the merged settings, where an empty groups text has already been replaced by the default
  // list.
  return smtp::TlsGroupsProblem(tls.Groups);
}
}  // namespace

extern "C" {

smtpserver_status smtpserver_set_tls_options(smtpserver_control* control,
                                             const smtpserver_tls_options* options) {
  return WithControl(control, "Tls", [&](smtp::ControlObject& object) {
    if (!options) return Fail(status::NullPointer, "Tls: no options");
    // Works on a copy of the present settings, so fields these options do not cover keep their
    // values, and a refusal further down leaves the server's settings unchanged.
    smtp::TlsSettings tls = object.Server().Tls();
    // The given chains replace the earlier ones; without this, each call would add to them.
    tls.MoreChains.clear();
    // The null test belongs in the loop's condition because OptionsProblem, which reports a count
    // without an array, runs only after the copy is filled.
    for (size_t i = 0; options->more_chains && i < options->more_chain_count; ++i) {
      tls.MoreChains.push_back({Text(options->more_chains[i].certificate_chain_file),
                                Text(options->more_chains[i].key_file)});
    }
    tls.ChainDirectory = Text(options->chain_directory);
    tls.ClientCaFile = Text(options->client_ca_file);
    tls.RequireClientCertificate = options->require_client_certificate == 1;
    tls.Groups = Text(options->groups).empty() ? std::string(smtp::kDefaultTlsGroups)
                                               : Text(options->groups);
    tls.MinVersion = options->min_version == SMTPSERVER_TLS_VERSION_1_3 ? smtp::TlsVersion::Tls13
                                                                        : smtp::TlsVersion::Tls12;
    const std::string problem = OptionsProblem(*options, tls);
    if (!problem.empty()) return Fail(status::InvalidArgument, "Tls: " + problem);
    object.Server().Tls(tls);
    return status::Ok;
  });
}

// Fills at most capacity entries of chains but reports the full number. With three chains and a
// capacity of 2, two entries are written and the count says 3. A capacity of 0 with null chains is
// allowed, so the host can ask for the count first and call again with enough room.
smtpserver_status smtpserver_get_tls_options(smtpserver_control* control,
                                             smtpserver_tls_options* options,
                                             smtpserver_tls_chain* chains, size_t capacity) {
  return WithControl(control, "Tls", [&](smtp::ControlObject& object) {
    if (!options || (capacity > 0 && !chains)) {
      return Fail(status::NullPointer, "Tls: no place for the options");
    }
    const smtp::TlsSettings& tls = object.Server().Tls();
    for (size_t i = 0; i < tls.MoreChains.size() && i < capacity; ++i) {
      // The entries and the options borrow the settings' own characters; nothing is copied for the
      // host, so it has nothing to free.
      chains[i] = {tls.MoreChains[i].CertificateChainFile.c_str(),
                   tls.MoreChains[i].KeyFile.c_str()};
    }
    *options = {chains,
                tls.MoreChains.size(),
                tls.ChainDirectory.c_str(),
                tls.ClientCaFile.c_str(),
                tls.RequireClientCertificate ? 1 : 0,
                tls.Groups.c_str(),
                tls.MinVersion == smtp::TlsVersion::Tls13 ? SMTPSERVER_TLS_VERSION_1_3
                                                          : SMTPSERVER_TLS_VERSION_1_2};
    return status::Ok;
  });
}

}  // extern "C"
