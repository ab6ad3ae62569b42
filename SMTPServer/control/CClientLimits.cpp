// CClientLimits - the limits per client address through the C interface: a table handle that
// controls on several threads may share, its settings checked whole before it takes them.
#include <memory>
#include <string>

#include "SMTPServer/connection/ClientLimitTable.h"
#include "SMTPServer/control/CControl.h"
#include "SMTPServer/control/CGuard.h"
#include "SMTPServer/control/ClientLimitsC.h"
#include "SMTPServer/types/SMTPError.h"

using smtp::capi::Fail;
using smtp::capi::Guard;
using smtp::capi::WithControl;
namespace status = smtp::status;

// The C header's kinds are the table's own.
static_assert(SMTPSERVER_LIMIT_SESSIONS == static_cast<int32_t>(smtp::LimitKind::Sessions) &&
              SMTPSERVER_LIMIT_HALF_OF_SLOTS ==
                  static_cast<int32_t>(smtp::LimitKind::HalfOfSlots) &&
              SMTPSERVER_LIMIT_LOGINS == static_cast<int32_t>(smtp::LimitKind::Logins) &&
              SMTPSERVER_LIMIT_LOGINS + 1 == smtp::LimitKindCount);

struct smtpserver_client_limits {
  std::shared_ptr<smtp::ClientLimitTable> table;
};

namespace {

// The settings as the table takes them; a NULL exempt entry is refused here, the rest by it.
smtp::ClientLimitSettings Taken(const smtpserver_client_limit_settings& c) {
  smtp::ClientLimitSettings settings;
  settings.Sessions = c.sessions;
  settings.ConnectionsPerMinute = c.connections_per_minute;
  settings.MessagesPerMinute = c.messages_per_minute;
  settings.RecipientsPerMinute = c.recipients_per_minute;
  settings.FailedLoginsPerHour = c.failed_logins_per_hour;
  settings.Ipv6Prefix = c.ipv6_prefix;
  settings.TableSize = c.table_size;
  if (c.exempt_count > 0 && !c.exempt) {
    throw smtp::SMTPError(smtp::ErrorNumber::InvalidArgument, "no exempt networks");
  }
  for (size_t i = 0; i < c.exempt_count; ++i) {
    if (!c.exempt[i]) {
      throw smtp::SMTPError(smtp::ErrorNumber::InvalidArgument,
                            "exempt network " + std::to_string(i) + " is NULL");
    }
    settings.Exempt.emplace_back(c.exempt[i]);
  }
  return settings;
}

// Runs body, a settings' refusal (the table's SMTPError) failing as an invalid argument.
template <class Body>
smtpserver_status WithSettings(Body&& body) {
  try {
    return body();
  } catch (const smtp::SMTPError& e) {
    return Fail(status::InvalidArgument, std::string("ClientLimits: ") + e.what());
  }
}

}  // namespace

extern "C" {

smtpserver_status smtpserver_client_limit_defaults(smtpserver_client_limit_settings* settings) {
  return Guard("ClientLimits", [&] {
    if (!settings) return Fail(status::NullPointer, "ClientLimits: no settings");
    const smtp::ClientLimitSettings d;
    *settings = {d.Sessions,
                 d.ConnectionsPerMinute,
                 d.MessagesPerMinute,
                 d.RecipientsPerMinute,
                 d.FailedLoginsPerHour,
                 d.Ipv6Prefix,
                 static_cast<uint32_t>(d.TableSize),
                 nullptr,
                 0};
    return status::Ok;
  });
}

smtpserver_status smtpserver_client_limits_new(const smtpserver_client_limit_settings* settings,
                                               smtpserver_client_limits** table) {
  return Guard("ClientLimits", [&] {
    if (!settings || !table) return Fail(status::NullPointer, "ClientLimits: no settings");
    *table = nullptr;
    return WithSettings([&] {
      auto made = std::make_unique<smtpserver_client_limits>();
      made->table = std::make_shared<smtp::ClientLimitTable>(Taken(*settings));
      *table = made.release();
      return status::Ok;
    });
  });
}

smtpserver_status smtpserver_client_limits_replace(
    smtpserver_client_limits* table, const smtpserver_client_limit_settings* settings) {
  return Guard("ClientLimits", [&] {
    if (!table || !settings) return Fail(status::NullPointer, "ClientLimits: no table");
    return WithSettings([&] {
      table->table->Replace(Taken(*settings));
      return status::Ok;
    });
  });
}

smtpserver_status smtpserver_client_limits_hits(smtpserver_client_limits* table, int32_t kind,
                                                uint64_t* hits) {
  return Guard("ClientLimits", [&] {
    if (!table || !hits) return Fail(status::NullPointer, "ClientLimits: no table");
    if (kind < 0 || kind >= static_cast<int32_t>(smtp::LimitKindCount)) {
      return Fail(status::InvalidArgument,
                  "ClientLimits: no limit kind " + std::to_string(kind) + "; 0 to 5");
    }
    *hits = table->table->Hits(static_cast<smtp::LimitKind>(kind));
    return status::Ok;
  });
}

smtpserver_status smtpserver_client_limits_release(smtpserver_client_limits* table) {
  return Guard("ClientLimits", [&] {
    delete table;
    return status::Ok;
  });
}

smtpserver_status smtpserver_set_client_limits(smtpserver_control* control,
                                               smtpserver_client_limits* table) {
  return WithControl(control, "ClientLimits", [&](smtp::ControlObject& object) {
    object.Server().PerClientLimits(table ? table->table : nullptr);
    return status::Ok;
  });
}

}  // extern "C"
