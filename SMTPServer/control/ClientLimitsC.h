/* ClientLimitsC - the limits per client address through the C interface; part of
 * SMTPServerC.h, which includes it (a host includes either). */
#ifndef SMTPSERVER_CONTROL_CLIENTLIMITSC_H
#define SMTPSERVER_CONTROL_CLIENTLIMITSC_H

#include "SMTPServer/control/SMTPServerC.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Limits per client address, beside the six properties: a table that counts them, which
 * controls on several threads may share, so that every count is their sum. A client is its
 * address (behind a trusted balancer, its PROXY header's; an IPv6 client its network of
 * ipv6_prefix bits). Each limit is a count, 0 for none; over one a client hears "421 Too many
 * connections from your address" at connect (before any Connect stage, no slot kept), 452 at
 * MAIL or RCPT, 454 at AUTH. */
typedef struct smtpserver_client_limit_settings {
  uint32_t sessions;               /* sessions at once (default 10) */
  uint32_t connections_per_minute; /* counted from the client's first */
  uint32_t messages_per_minute;    /* MAIL commands */
  uint32_t recipients_per_minute;  /* RCPT commands */
  uint32_t failed_logins_per_hour; /* logins refused, then AUTH is refused unchecked */
  int32_t ipv6_prefix;             /* 1 to 128 (default 64) */
  uint32_t table_size;             /* clients counted at most, the least recent forgotten (4096) */
  const char* const* exempt;       /* exempt_count addresses or networks that pass uncounted */
  size_t exempt_count;
} smtpserver_client_limit_settings;
typedef struct smtpserver_client_limits smtpserver_client_limits;
/* The limit kinds whose hits a table counts. */
#define SMTPSERVER_LIMIT_SESSIONS 0
#define SMTPSERVER_LIMIT_HALF_OF_SLOTS 1 /* while clients are turned away for want of a slot */
#define SMTPSERVER_LIMIT_CONNECTIONS 2
#define SMTPSERVER_LIMIT_MESSAGES 3
#define SMTPSERVER_LIMIT_RECIPIENTS 4
#define SMTPSERVER_LIMIT_LOGINS 5
/* The defaults into *settings, with no exempt network. */
SMTPSERVER_API smtpserver_status
smtpserver_client_limit_defaults(smtpserver_client_limit_settings* settings);
/* A new table into *table; settings it cannot use (an exempt entry that is no address or
 * network, a prefix outside 1 to 128, a table of 0) fail with SMTPSERVER_E_INVALIDARG naming
 * them. This and the table's calls below may be made from any thread. */
SMTPSERVER_API smtpserver_status smtpserver_client_limits_new(
    const smtpserver_client_limit_settings* settings, smtpserver_client_limits** table);
/* New settings from now on, the counts kept (a reload); refused ones leave the old in force. */
SMTPSERVER_API smtpserver_status smtpserver_client_limits_replace(
    smtpserver_client_limits* table, const smtpserver_client_limit_settings* settings);
/* How often the limit kind (SMTPSERVER_LIMIT_...) turned a client away, into *hits. */
SMTPSERVER_API smtpserver_status smtpserver_client_limits_hits(smtpserver_client_limits* table,
                                                               int32_t kind, uint64_t* hits);
/* The host's handle goes; the controls given the table keep it while they use it. */
SMTPSERVER_API smtpserver_status smtpserver_client_limits_release(smtpserver_client_limits* table);
/* The control's table, taken at the next ServerListen; NULL (the default): no limits. */
SMTPSERVER_API smtpserver_status smtpserver_set_client_limits(smtpserver_control* control,
                                                              smtpserver_client_limits* table);

#ifdef __cplusplus
}
#endif

#endif /* SMTPSERVER_CONTROL_CLIENTLIMITSC_H */
