/* SMTPServerC - the flat C interface of the control module, for hosts in other languages.
 *
 * Nothing throws across it: every function returns a status (0 success, 1 success with "no",
 * negative failure) and the reason of the thread's last failure is smtpserver_last_error().
 * Every call on a control is made on the thread that created it; from another thread it fails
 * with SMTPSERVER_E_WRONG_THREAD. That thread also runs the loop (smtpserver_run_once or
 * smtpserver_run), in which the control's events reach the connected callbacks. */
#ifndef SMTPSERVER_CONTROL_SMTPSERVERC_H
#define SMTPSERVER_CONTROL_SMTPSERVERC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SMTPSERVER_API __attribute__((visibility("default")))

typedef int32_t smtpserver_status;

#define SMTPSERVER_OK 0
#define SMTPSERVER_FALSE 1
#define SMTPSERVER_E_NOINTERFACE ((int32_t)0x80004002)
#define SMTPSERVER_E_POINTER ((int32_t)0x80004003)
#define SMTPSERVER_E_FAIL ((int32_t)0x80004005)
#define SMTPSERVER_E_OUTOFMEMORY ((int32_t)0x8007000E)
#define SMTPSERVER_E_INVALIDARG ((int32_t)0x80070057)
#define SMTPSERVER_E_WRONG_THREAD ((int32_t)0x8001010E)
#define SMTPSERVER_E_MEMBERNOTFOUND ((int32_t)0x80020003)
#define SMTPSERVER_E_TYPEMISMATCH ((int32_t)0x80020005)
#define SMTPSERVER_E_UNKNOWNNAME ((int32_t)0x80020006)
#define SMTPSERVER_E_EXCEPTION ((int32_t)0x80020009)
#define SMTPSERVER_E_OVERFLOW ((int32_t)0x8002000A)
#define SMTPSERVER_E_BADPARAMCOUNT ((int32_t)0x8002000E)
#define SMTPSERVER_E_NOAGGREGATION ((int32_t)0x80040110)
#define SMTPSERVER_E_CLASSNOTAVAILABLE ((int32_t)0x80040111)

/* The class id and the factory's interface id, in text form (smtpserver_guid_parse). */
#define SMTPSERVER_CLSID_TEXT "{940B161C-6B9D-453D-9FE8-063865BB7F03}"
#define SMTPSERVER_IID_CLASSFACTORY_TEXT "{00000001-0000-0000-C000-000000000046}"

typedef struct smtpserver_guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
} smtpserver_guid;

/* Variant types and invoke kinds, numbered as automation numbers them. */
#define SMTPSERVER_VT_EMPTY 0
#define SMTPSERVER_VT_I2 2
#define SMTPSERVER_VT_I4 3
#define SMTPSERVER_VT_R8 5
#define SMTPSERVER_VT_BSTR 8
#define SMTPSERVER_VT_BOOL 11 /* integer -1 True, 0 False */

#define SMTPSERVER_METHOD 1
#define SMTPSERVER_PROPERTYGET 2
#define SMTPSERVER_PROPERTYPUT 4

/* A value. I2, I4 and BOOL use integer, R8 number, BSTR text and length (bytes, may hold NULs).
 * owned is the library's: a variant the library filled (a result, an event argument) owns its
 * text until smtpserver_variant_clear; one the host fills sets owned to NULL. */
typedef struct smtpserver_variant {
  uint16_t type;
  int32_t integer;
  double number;
  const char* text;
  size_t length;
  void* owned;
} smtpserver_variant;

typedef struct smtpserver_factory smtpserver_factory;
typedef struct smtpserver_control smtpserver_control;

/* An event: its dispatch id (1 NewMailFile, 2 NewMailData, 3 Startup, 4 Shutdown,
 * 5 Connections) and its arguments, by reference: the callback may change them in place (a
 * number directly, a text with smtpserver_variant_set_string). What it assigns to Sessions,
 * MsgFrom, MsgTo or MsgBody stays in the component; FileName is a copy. */
typedef void (*smtpserver_event_callback)(void* context, int32_t dispid, smtpserver_variant* args,
                                          int32_t count);

/* The module's exports. DllGetClassObject gives a factory for our class id only. */
SMTPSERVER_API smtpserver_status DllGetClassObject(const smtpserver_guid* clsid,
                                                   const smtpserver_guid* iid, void** factory);
SMTPSERVER_API smtpserver_status DllCanUnloadNow(void);
/* Registration into the layer's registry file: $SMTPSERVER_REGISTRY if set, else
 * $XDG_CONFIG_HOME/smtpserver/registry.json, else ~/.config/smtpserver/registry.json. */
SMTPSERVER_API smtpserver_status DllRegisterServer(void);
SMTPSERVER_API smtpserver_status DllUnregisterServer(void);

/* The class factory. */
SMTPSERVER_API smtpserver_status smtpserver_factory_create_instance(smtpserver_factory* factory,
                                                                    void* outer,
                                                                    smtpserver_control** control);
SMTPSERVER_API smtpserver_status smtpserver_factory_lock_server(smtpserver_factory* factory,
                                                                int32_t lock);
SMTPSERVER_API smtpserver_status smtpserver_factory_release(smtpserver_factory* factory);

/* A control. */
SMTPSERVER_API smtpserver_status smtpserver_release(smtpserver_control* control);
/* Exactly one of these before the host uses a new control: the defaults (init_new), or the
 * settings saved in a JSON property file (load_properties; defaults for a file not there yet).
 * save_properties writes all six settings to the file, replacing it atomically. */
SMTPSERVER_API smtpserver_status smtpserver_init_new(smtpserver_control* control);
SMTPSERVER_API smtpserver_status smtpserver_load_properties(smtpserver_control* control,
                                                            const char* file);
SMTPSERVER_API smtpserver_status smtpserver_save_properties(smtpserver_control* control,
                                                            const char* file);
/* The instance's signal that it has settings to save: called after a put has stored its value,
 * with the property's name. A NULL callback stops it. */
typedef void (*smtpserver_property_changed_callback)(void* context, const char* name);
SMTPSERVER_API smtpserver_status smtpserver_set_property_changed(
    smtpserver_control* control, smtpserver_property_changed_callback callback, void* context);

/* A property store of the host's own. read gets the key's default in value and replaces it with
 * what is stored (smtpserver_variant_set_string or _set_integer), or leaves it for a key it does
 * not hold; write gets a key's value and its default, and may leave out a value equal to it. A
 * negative status from either ends the load or save with that status. */
typedef struct smtpserver_property_store {
  void* context;
  smtpserver_status (*read)(void* context, const char* name, smtpserver_variant* value);
  smtpserver_status (*write)(void* context, const char* name, const smtpserver_variant* value,
                             const smtpserver_variant* default_value);
} smtpserver_property_store;
/* Instead of init_new or load_properties: the settings read from the host's store. */
SMTPSERVER_API smtpserver_status smtpserver_read_properties(smtpserver_control* control,
                                                            const smtpserver_property_store* store);
/* All six settings written to the host's store. */
SMTPSERVER_API smtpserver_status
smtpserver_write_properties(smtpserver_control* control, const smtpserver_property_store* store);

SMTPSERVER_API smtpserver_status smtpserver_get_dispid(smtpserver_control* control,
                                                       const char* name, int32_t* dispid);
SMTPSERVER_API smtpserver_status smtpserver_invoke(smtpserver_control* control, int32_t dispid,
                                                   uint16_t kind, const smtpserver_variant* args,
                                                   int32_t count, smtpserver_variant* result);
SMTPSERVER_API smtpserver_status smtpserver_get(smtpserver_control* control, const char* name,
                                                smtpserver_variant* result);
SMTPSERVER_API smtpserver_status smtpserver_put(smtpserver_control* control, const char* name,
                                                const smtpserver_variant* value);
SMTPSERVER_API smtpserver_status smtpserver_call(smtpserver_control* control, const char* name);
/* The port really listened on since the last ServerListen (the system's choice for port 0). */
SMTPSERVER_API smtpserver_status smtpserver_listening_port(smtpserver_control* control,
                                                           int32_t* port);
/* The connections open now: the sessions, and those from a trusted balancer still to send their
 * PROXY header. A host that has stopped listening has drained once it is 0. */
SMTPSERVER_API smtpserver_status smtpserver_open_connections(smtpserver_control* control,
                                                             int32_t* count);
/* TLS, beside the six properties. The settings are stored as given and taken at the next
 * ServerListen, which loads the files and fails, naming the file and OpenSSL's reason, when one
 * cannot be used (nothing listens then). Without a certificate chain file (NULL or "") the
 * service is plaintext only; a key file goes with it, and one without the other is refused.
 * TLS 1.2 at least, the system's OpenSSL cipher policy, no compression, no renegotiation. */
#define SMTPSERVER_TLS_STARTTLS 0 /* the greeting in clear; STARTTLS offered after EHLO */
#define SMTPSERVER_TLS_IMPLICIT 1 /* every connection encrypted before the greeting (port 465) */
typedef struct smtpserver_tls_settings {
  const char* certificate_chain_file; /* PEM: the server's certificate, then its intermediates */
  const char* key_file;               /* PEM: its private key, without a passphrase */
  int32_t mode;                       /* SMTPSERVER_TLS_STARTTLS or SMTPSERVER_TLS_IMPLICIT */
  int32_t required; /* 1: MAIL, RCPT and DATA get 530 until the session is encrypted; or 0 */
} smtpserver_tls_settings;
SMTPSERVER_API smtpserver_status smtpserver_set_tls(smtpserver_control* control,
                                                    const smtpserver_tls_settings* settings);
/* The settings last set (the files "" when none); the texts are the control's, valid until the
 * next smtpserver_set_tls or the release. */
SMTPSERVER_API smtpserver_status smtpserver_get_tls(smtpserver_control* control,
                                                    smtpserver_tls_settings* settings);
/* The rest of TLS, kept apart from smtpserver_tls_settings so that a host built against that
 * struct keeps working; smtpserver_set_tls leaves these as they are. Further chains serve other
 * server names (SNI) or the same names with another kind of key (RSA beside ECDSA); the chain of
 * smtpserver_tls_settings is the first, for clients that name no server or one no chain serves.
 * Checked as given (pairs, 0 or 1, a version, the groups' form), then whole at ServerListen. */
typedef struct smtpserver_tls_chain {
  const char* certificate_chain_file; /* PEM, as in smtpserver_tls_settings */
  const char* key_file;
} smtpserver_tls_chain;
#define SMTPSERVER_TLS_VERSION_1_2 12
#define SMTPSERVER_TLS_VERSION_1_3 13
typedef struct smtpserver_tls_options {
  const smtpserver_tls_chain* more_chains; /* after the first, in order; NULL when none */
  size_t more_chain_count;
  const char* chain_directory; /* NAME.pem files, each a key and its chain; NULL or "" for none */
  const char* client_ca_file;  /* client certificates asked for and verified against it */
  int32_t require_client_certificate; /* 1: no handshake without one that verifies; or 0 */
  const char* groups;  /* key-exchange groups, "X25519:P-256"; NULL or "" for the default */
  int32_t min_version; /* SMTPSERVER_TLS_VERSION_1_2 (the default) or SMTPSERVER_TLS_VERSION_1_3 */
} smtpserver_tls_options;
SMTPSERVER_API smtpserver_status smtpserver_set_tls_options(smtpserver_control* control,
                                                            const smtpserver_tls_options* options);
/* The options last set; more_chains is chains (capacity of them, as many as fit) and
 * more_chain_count how many there are; the texts are the control's, valid until the next set. */
SMTPSERVER_API smtpserver_status smtpserver_get_tls_options(smtpserver_control* control,
                                                            smtpserver_tls_options* options,
                                                            smtpserver_tls_chain* chains,
                                                            size_t capacity);
/* A component's failure called directly: a TLS file that cannot be read or used. */
#define SMTPSERVER_E_FILE ((int32_t)0x800A004B)
/* Reads the files of the settings last set anew, for the handshakes to come (a host does it on
 * SIGHUP, say); sessions already encrypted keep theirs. A certificate or key that cannot be used
 * fails with SMTPSERVER_E_FILE, smtpserver_last_error naming the file and OpenSSL's reason, and
 * the certificate in use stays; without a certificate chain file it fails with
 * SMTPSERVER_E_INVALIDARG. */
SMTPSERVER_API smtpserver_status smtpserver_reload_tls_certificate(smtpserver_control* control);
/* PROXY headers from load balancers, beside the six properties: sources holds count texts, each
 * an address or a network with its prefix length ("127.0.0.1", "10.0.0.0/8", "::1"); taken at
 * the next ServerListen. Then every connection must come from one of them and begin with a PROXY
 * header (version 1 or 2) within the Timeout, before the greeting; the client it names is the
 * session's (the envelope's client_address and client_port). A connection from elsewhere, or
 * whose header is malformed, too long or unfinished, is closed unanswered and is no session (no
 * Connections event, not counted). count 0 turns it off. One that is no address or network
 * fails with SMTPSERVER_E_INVALIDARG naming it, and the sources stay as they were. */
SMTPSERVER_API smtpserver_status smtpserver_set_proxy_from(smtpserver_control* control,
                                                           const char* const* sources,
                                                           size_t count);
/* The sources last set: *count of them, the first up to capacity into sources (which may be
 * NULL when capacity is 0); the texts are the control's, valid until the next
 * smtpserver_set_proxy_from or the release. */
SMTPSERVER_API smtpserver_status smtpserver_get_proxy_from(smtpserver_control* control,
                                                           const char** sources, size_t capacity,
                                                           size_t* count);
SMTPSERVER_API smtpserver_status smtpserver_connect(smtpserver_control* control,
                                                    smtpserver_event_callback callback,
                                                    void* context, uint32_t* cookie);
SMTPSERVER_API smtpserver_status smtpserver_disconnect(smtpserver_control* control,
                                                       uint32_t cookie);

/* The message event (beside the five events above, which go on as before): one call per message
 * when its end has been found, before any reply, with its whole envelope. Every text is bytes
 * and a length (it may hold NULs); all of it, the body included, is valid during the call only. */
typedef struct smtpserver_text {
  const char* text;
  size_t length;
} smtpserver_text;
typedef struct smtpserver_parameter {
  smtpserver_text keyword; /* as sent: "SIZE" */
  smtpserver_text value;   /* "1000"; empty for one without a value (SMTPUTF8) */
} smtpserver_parameter;
typedef struct smtpserver_recipient {
  smtpserver_text argument; /* the RCPT argument as sent, as MsgTo has it: "TO:<bob@example.org>" */
  smtpserver_text path;     /* between its angle brackets: "bob@example.org" */
} smtpserver_recipient;
typedef struct smtpserver_envelope {
  uint64_t session; /* the session's identity within the control: 1, 2, ... as they began */
  smtpserver_text client_address;
  int32_t client_port;
  smtpserver_text server_address; /* where the client connected */
  int32_t server_port;
  smtpserver_text greeting; /* the argument of the latest HELO or EHLO */
  int32_t extended;         /* 1: that greeting was EHLO */
  smtpserver_text sender;   /* the MAIL argument as sent, as MsgFrom has it */
  smtpserver_text sender_path;
  const smtpserver_parameter* parameters; /* MAIL's, after EHLO only */
  size_t parameter_count;
  const smtpserver_recipient* recipients; /* in RCPT order */
  size_t recipient_count;
  int64_t received_ms; /* when its end was found: milliseconds since 1970-01-01 UTC */
  smtpserver_text body;
  smtpserver_text user; /* who logged in with AUTH in the session; empty when nobody did */
  /* What the session's TLS handshake agreed on, in OpenSSL's names ("TLSv1.3",
   * "TLS_AES_256_GCM_SHA384"); both empty in a session that is not encrypted. */
  smtpserver_text tls_protocol;
  smtpserver_text tls_cipher;
  /* The client's certificate: its subject ("CN=relay.example,O=Example"), empty when it sent
   * none, and 1 when it verified against the client authorities (0 otherwise). */
  smtpserver_text tls_client_subject;
  int32_t tls_client_verified;
} smtpserver_envelope;
/* The callback decides: it returns 0 to accept (the 250 and the per-recipient events follow), or
 * 1 after writing a refusal line, NUL-terminated, into reply (reply_room bytes, 513 or more):
 * a 4xx or 5xx code, then a space and text ("550 No such user here"). Anything else it returns,
 * or a line of another form, refuses with the 451 line and is reported as a failure. */
typedef int32_t (*smtpserver_message_callback)(void* context, const smtpserver_envelope* envelope,
                                               char* reply, size_t reply_room);
/* One message callback per control; a NULL callback disconnects it. */
SMTPSERVER_API smtpserver_status smtpserver_set_message_callback(
    smtpserver_control* control, smtpserver_message_callback callback, void* context);
/* AUTH: logins with PLAIN and LOGIN that the host decides (see smtpserver_set_login_callback).
 * Taken at the next ServerListen, which fails for settings no client could use. Each field is
 * 0 or 1. */
typedef struct smtpserver_auth_settings {
  int32_t offered;          /* EHLO lists "AUTH PLAIN LOGIN": over TLS only, unless... */
  int32_t allowed_in_clear; /* ...also in clear: for a test set-up on loopback only */
  int32_t required;         /* MAIL, RCPT and DATA get 530 until a login has succeeded */
} smtpserver_auth_settings;
SMTPSERVER_API smtpserver_status smtpserver_set_auth(smtpserver_control* control,
                                                     const smtpserver_auth_settings* settings);
/* One login to decide. Every text is valid during the call only; the password is wiped after
 * it, and must never be shown, logged or stored. */
typedef struct smtpserver_login {
  uint64_t session; /* as in the envelope */
  smtpserver_text client_address;
  int32_t client_port;
  smtpserver_text server_address;
  int32_t server_port;
  smtpserver_text tls_protocol;  /* what its TLS handshake agreed on: "TLSv1.3"; empty in clear */
  smtpserver_text tls_cipher;    /* "TLS_AES_256_GCM_SHA384"; empty in clear */
  smtpserver_text greeting;      /* the argument of the latest EHLO */
  smtpserver_text mechanism;     /* "PLAIN" or "LOGIN" */
  smtpserver_text user;          /* who logs in (never empty) */
  smtpserver_text authorization; /* PLAIN's identity to act as, if the client named one */
  smtpserver_text password;
} smtpserver_login;
/* The pending answer to one login; it lives until smtpserver_login_answer. */
typedef struct smtpserver_login_decision smtpserver_login_decision;
/* The host answers each decision exactly once with smtpserver_login_answer, during the callback
 * or later, on the control's thread; the session waits meanwhile, other sessions go on. */
typedef void (*smtpserver_login_callback)(void* context, const smtpserver_login* login,
                                          smtpserver_login_decision* decision);
/* One login callback per control; a NULL callback disconnects it (every login then gets 454). */
SMTPSERVER_API smtpserver_status smtpserver_set_login_callback(smtpserver_control* control,
                                                               smtpserver_login_callback callback,
                                                               void* context);
/* accepted 1: "235 Authentication successful"; 0: refused, 535 after a short delay. Frees
 * decision. An answer the session no longer waits for (it has ended, or its Timeout ran out
 * with 454) is taken and changes nothing; so is one after the control is released. */
SMTPSERVER_API smtpserver_status smtpserver_login_answer(smtpserver_login_decision* decision,
                                                         int32_t accepted);
/* The message size and recipient limits, beside the six properties; taken at the next
 * ServerListen. max_message_size: bytes, counted as received, advertised after EHLO as SIZE; a
 * larger message is read to its end and answered with 552, nothing of it delivered.
 * max_recipients: recipients of one message, one more gets 452; any value but 100 is advertised
 * as "LIMITS RCPTMAX=". Defaults 64 MiB and 100; 0 for either fails with
 * SMTPSERVER_E_INVALIDARG and the limits stay. */
SMTPSERVER_API smtpserver_status smtpserver_set_limits(smtpserver_control* control,
                                                       uint64_t max_message_size,
                                                       uint32_t max_recipients);
SMTPSERVER_API smtpserver_status smtpserver_get_limits(smtpserver_control* control,
                                                       uint64_t* max_message_size,
                                                       uint32_t* max_recipients);
/* The server's own part of its replies, beside the six properties; taken at the next
 * ServerListen. enhanced_status_codes 1: ENHANCEDSTATUSCODES is offered after EHLO, and every
 * later reply of such a session but the 354 carries its RFC 3463 code ("250 2.1.5 Ok"); before
 * EHLO and after HELO the replies are as without (a refusal's code is then removed from its
 * text). server_name: put first on the greeting's and the EHLO reply's first line; NULL or ""
 * for none (the default, as is 0). A name with a space or a byte outside printable ASCII, or
 * over 255 bytes, or a flag other than 0 or 1 fails with SMTPSERVER_E_INVALIDARG and the settings
 * stay. */
SMTPSERVER_API smtpserver_status smtpserver_set_replies(smtpserver_control* control,
                                                        int32_t enhanced_status_codes,
                                                        const char* server_name);
/* The settings last set; *server_name is the control's, valid until the next
 * smtpserver_set_replies or the release. */
SMTPSERVER_API smtpserver_status smtpserver_get_replies(smtpserver_control* control,
                                                        int32_t* enhanced_status_codes,
                                                        const char** server_name);
/* lmtp 1: the server speaks LMTP (RFC 2033) from the next ServerListen: LHLO in place of HELO
 * and EHLO, the enhanced codes in every session, and after the data one reply per accepted
 * recipient in RCPT order, each from its verdict (smtpserver_stage_answer_each); 0, the default:
 * SMTP. Another value fails with SMTPSERVER_E_INVALIDARG. */
SMTPSERVER_API smtpserver_status smtpserver_set_lmtp(smtpserver_control* control, int32_t lmtp);
SMTPSERVER_API smtpserver_status smtpserver_get_lmtp(smtpserver_control* control, int32_t* lmtp);

/* Stages: the host decides at each stage of a session, now or later. A control without stage
 * callbacks is served as one that never heard of them; a stage whose callback is NULL passes as
 * if accepted. Each callback but close gets a decision, which the host answers exactly once,
 * during the call or later on the control's thread, with smtpserver_stage_accept or
 * smtpserver_stage_refuse, or gives up with smtpserver_stage_drop (the client then gets 451, or
 * 421 at connect, and the loop's failure is reported); each of the three frees it. Replies go
 * out in the order of the commands, whatever order the host answers in. While a decision waits,
 * the wait is bounded by Timeout (then 451 "no decision in time"; connect: 421). Refused:
 *   connect    the host's line instead of the greeting, and the connection ends; the session is
 *              never counted (no Connections event).
 *   greeting   (HELO or EHLO) the earlier greeting, if any, stands.
 *   sender     (MAIL) no transaction begins; MsgFrom keeps what it had.
 *   recipient  (each RCPT) the recipient is no part of the message: no copy, no NewMailData;
 *              MsgTo keeps what it had.
 *   data       (DATA, before 354) the transaction ends.
 *   message    (its end, after the message callback accepted it; before any reply or delivery)
 *              nothing is delivered.
 * close hears, once per session whose connect was asked, how it ended. Every text is bytes and
 * a length, valid during the call only. */
#define SMTPSERVER_STAGE_CONNECT 0
#define SMTPSERVER_STAGE_GREETING 1
#define SMTPSERVER_STAGE_SENDER 2
#define SMTPSERVER_STAGE_RECIPIENT 3
#define SMTPSERVER_STAGE_DATA 4
typedef struct smtpserver_stage_request {
  int32_t stage;                  /* SMTPSERVER_STAGE_... */
  uint64_t session;               /* as in the envelope */
  smtpserver_text client_address; /* a trusted balancer's PROXY header's where one is trusted */
  int32_t client_port;
  smtpserver_text server_address;
  int32_t server_port;
  smtpserver_text tls_protocol; /* as in the envelope; at connect over implicit TLS already set */
  smtpserver_text tls_cipher;
  smtpserver_text greeting; /* the latest HELO or EHLO argument before this stage */
  int32_t extended;         /* 1: that greeting was EHLO */
  smtpserver_text user;     /* who logged in with AUTH; empty when nobody did */
  int32_t proxied;          /* connect: 1 when the address came in a PROXY header */
  smtpserver_text name;     /* greeting: this HELO or EHLO's argument */
  int32_t ehlo;             /* greeting: 1 for EHLO */
  smtpserver_text sender;   /* recipient, data: the transaction's MAIL argument as sent */
  smtpserver_text argument; /* sender, recipient: the MAIL or RCPT argument as sent */
  smtpserver_text path;     /* sender, recipient: between its angle brackets */
  const smtpserver_parameter* parameters; /* sender, recipient: after EHLO only */
  size_t parameter_count;
  /* recipient: those accepted so far in the transaction; data: every accepted one */
  const smtpserver_recipient* recipients;
  size_t recipient_count;
} smtpserver_stage_request;
#define SMTPSERVER_END_QUIT 0           /* the client sent QUIT */
#define SMTPSERVER_END_TIMED_OUT 1      /* its inactivity time ran out */
#define SMTPSERVER_END_HUNG_UP 2        /* the client closed the connection, or it broke */
#define SMTPSERVER_END_REFUSED 3        /* the server refused it: connect, failed logins */
#define SMTPSERVER_END_SERVER_CLOSING 4 /* ServerListen again, the control released, a failure */
typedef struct smtpserver_close_report {
  const smtpserver_stage_request* facts; /* the session's facts as they stood at the end */
  int32_t how;                           /* SMTPSERVER_END_... */
} smtpserver_close_report;
/* One pending decision; it lives until it is answered or dropped. */
typedef struct smtpserver_stage_decision smtpserver_stage_decision;
typedef void (*smtpserver_stage_callback)(void* context, const smtpserver_stage_request* request,
                                          smtpserver_stage_decision* decision);
typedef void (*smtpserver_message_stage_callback)(void* context,
                                                  const smtpserver_envelope* envelope,
                                                  smtpserver_stage_decision* decision);
typedef void (*smtpserver_close_callback)(void* context, const smtpserver_close_report* report);
typedef struct smtpserver_stage_callbacks {
  void* context; /* passed to each */
  smtpserver_stage_callback connect;
  smtpserver_stage_callback greeting;
  smtpserver_stage_callback sender;
  smtpserver_stage_callback recipient;
  smtpserver_stage_callback data;
  smtpserver_message_stage_callback message;
  smtpserver_close_callback close;
} smtpserver_stage_callbacks;
/* The control's stage callbacks, copied; NULL removes them. */
SMTPSERVER_API smtpserver_status smtpserver_set_stage_callbacks(
    smtpserver_control* control, const smtpserver_stage_callbacks* callbacks);
/* The usual reply follows. */
SMTPSERVER_API smtpserver_status smtpserver_stage_accept(smtpserver_stage_decision* decision);
/* reply: length bytes (NUL-terminated when length is SIZE_MAX), one line or several separated by
 * LF or CR LF, each a 4xx or 5xx code, then nothing or a space and text, all of one code
 * ("550 No such user here"); a reply of another form refuses with 451 and is reported. */
SMTPSERVER_API smtpserver_status smtpserver_stage_refuse(smtpserver_stage_decision* decision,
                                                         const char* reply, size_t length);
SMTPSERVER_API smtpserver_status smtpserver_stage_drop(smtpserver_stage_decision* decision);
/* Each of the three fails with SMTPSERVER_E_WRONG_THREAD from another thread than the
 * control's, and the decision stays. An answer the session no longer waits for (it has ended,
 * timed out, or the control is released) is taken and changes nothing. */
/* The message stage's answer of one verdict per recipient of the envelope, in its order:
 * replies[i] of length 0 accepts recipient i, any other refuses it as smtpserver_stage_refuse's
 * reply does. In an SMTP session one reply covers every recipient, so the verdicts must agree:
 * mixed ones (or a count other than the envelope's recipients) refuse the message with 451,
 * nothing delivered, and are reported. Frees decision; for the decision of another stage it fails
 * with SMTPSERVER_E_INVALIDARG and the decision stays. */
SMTPSERVER_API smtpserver_status smtpserver_stage_answer_each(smtpserver_stage_decision* decision,
                                                              const smtpserver_text* replies,
                                                              size_t count);

/* The message as a stream: the host takes the body in pieces as it arrives, instead of whole.
 * After the 354 (once the data stage, if any, has accepted) begin is asked for a taker of the
 * message: it returns 0 after setting *taker to a pointer of the host's, or to NULL to leave the
 * message untaken; anything else it returns refuses the message with 451 (the rest of it read
 * and discarded) and is reported as a failure. The taker then gets
 * piece for each piece of the text in order, dot-unstuffing done (an empty message has none;
 * pieces are of any size, split anywhere, valid during the call only), end once the end of data
 * is found (before the message callback and the message stage decide), and settled with
 * delivered 1 (acknowledged with 250, and stored first with SaveMessage True) or 0. piece returns
 * 0 to go on, or 1 after writing a refusal, NUL-terminated, into reply (reply_room bytes, 513
 * or more), of one line or several as smtpserver_stage_refuse takes: the taker then
 * hears nothing more, the rest of the message is read and discarded, and the client gets the
 * refusal after its end; nothing is delivered. Anything else piece returns, or a refusal of
 * another form, refuses with 451 and is reported as a failure. A message that ends before its
 * end of data, or too large, hears abort with why (SMTPSERVER_ABORT_...) instead of end. release
 * comes last, exactly once for every taker begin gave, whichever way it ended: the host frees
 * the taker there. Every callback but begin and piece may be NULL. */
#define SMTPSERVER_STREAM_BESIDE 0 /* the message still held whole for the other callbacks */
#define SMTPSERVER_STREAM_INSTEAD                                                                      \
  1                                       /* the stream its only reader: the envelope's body and       \
                                             NewMailData's MsgBody are empty, and no session holds the \
                                             message whole (with SaveMessage True the spool stores it) */
#define SMTPSERVER_ABORT_HUNG_UP 0        /* the client closed the connection */
#define SMTPSERVER_ABORT_TIMED_OUT 1      /* the client was silent too long */
#define SMTPSERVER_ABORT_TOO_BIG 2        /* it outgrew the size limit (552 at its end) */
#define SMTPSERVER_ABORT_SERVER_CLOSING 3 /* ServerClose, ServerListen again, the release */
#define SMTPSERVER_ABORT_FAILED 4         /* the session could not go on (out of memory) */
#define SMTPSERVER_ABORT_RESET 5 /* RSET, HELO, EHLO, STARTTLS before a BDAT message's LAST */
typedef struct smtpserver_stream_callbacks {
  void* context; /* passed to each */
  int32_t use;   /* SMTPSERVER_STREAM_BESIDE or SMTPSERVER_STREAM_INSTEAD */
  /* the envelope's body is empty */
  int32_t (*begin)(void* context, const smtpserver_envelope* envelope, void** taker);
  int32_t (*piece)(void* context, void* taker, const char* text, size_t length, char* reply,
                   size_t reply_room);
  void (*end)(void* context, void* taker);
  void (*settled)(void* context, void* taker, int32_t delivered);
  void (*abort)(void* context, void* taker, int32_t why);
  void (*release)(void* context, void* taker);
} smtpserver_stream_callbacks;
/* The control's stream callbacks, copied; NULL removes them. A message under way keeps the
 * callbacks it began with. One without begin or piece, or of another use, fails with
 * SMTPSERVER_E_INVALIDARG and the callbacks stay as they were. */
SMTPSERVER_API smtpserver_status smtpserver_set_stream_callbacks(
    smtpserver_control* control, const smtpserver_stream_callbacks* callbacks);

/* The calling thread's loop. run_once waits up to timeout_ms for an event and dispatches what
 * waits; run does so until smtpserver_stop (from a callback) or timeout_ms (negative: none). */
SMTPSERVER_API smtpserver_status smtpserver_run_once(int32_t timeout_ms, int32_t* handled);
SMTPSERVER_API smtpserver_status smtpserver_run(int32_t timeout_ms);
SMTPSERVER_API smtpserver_status smtpserver_stop(void);

/* Values. */
SMTPSERVER_API smtpserver_status smtpserver_variant_set_string(smtpserver_variant* value,
                                                               const char* text, size_t length);
SMTPSERVER_API smtpserver_status smtpserver_variant_set_integer(smtpserver_variant* value,
                                                                uint16_t type, int32_t integer);
SMTPSERVER_API void smtpserver_variant_clear(smtpserver_variant* value);
SMTPSERVER_API smtpserver_status smtpserver_guid_parse(const char* text, smtpserver_guid* guid);

/* The type library, for hosts that look before they call. Types are numbered from 0
 * (_SMTPServer, SMTPServer, __SMTPServer), members and parameters from 0 in their order; an
 * index past the end fails with SMTPSERVER_E_INVALIDARG. Names stay valid while the module is
 * loaded. */
typedef struct smtpserver_library_info {
  const char* name;
  smtpserver_guid guid;
  uint16_t major_version;
  uint16_t minor_version;
  uint32_t locale;
  uint16_t flags; /* 0x2: a library of controls */
  const char* help_string;
  int32_t types;
} smtpserver_library_info;

typedef struct smtpserver_type_info {
  const char* name;
  smtpserver_guid guid;
  uint16_t kind;  /* 3 interface, 4 dispatch only, 5 class */
  uint16_t flags; /* 0x2 creatable, 0x10 hidden, 0x20 control, 0x40 dual, 0x80 not extensible,
                     0x100 automation-compatible, 0x1000 dispatchable */
  int32_t members;
} smtpserver_type_info;

typedef struct smtpserver_member_info {
  const char* name;
  int32_t dispid;
  uint16_t kind; /* SMTPSERVER_METHOD, _PROPERTYGET, _PROPERTYPUT */
  uint16_t type; /* a property's value type (VT_...), 24 for none */
  int32_t params;
} smtpserver_member_info;

typedef struct smtpserver_param_info {
  const char* name;
  uint16_t type; /* VT_..., 12 for a variant */
  int32_t by_ref;
} smtpserver_param_info;

SMTPSERVER_API smtpserver_status smtpserver_typelib(smtpserver_library_info* info);
SMTPSERVER_API smtpserver_status smtpserver_typelib_type(int32_t type, smtpserver_type_info* info);
SMTPSERVER_API smtpserver_status smtpserver_typelib_member(int32_t type, int32_t member,
                                                           smtpserver_member_info* info);
SMTPSERVER_API smtpserver_status smtpserver_typelib_param(int32_t type, int32_t member,
                                                          int32_t param,
                                                          smtpserver_param_info* info);

/* The thread's last failure: what failed and why; "" when none. Valid until the next call. */
SMTPSERVER_API const char* smtpserver_last_error(void);

/* The module's version data. */
typedef struct smtpserver_version_info {
  const char* file_version;    /* "1.00.0012" */
  const char* product_version; /* "1.00.0012" */
  uint16_t file_version_numbers[4];
  uint16_t product_version_numbers[4];
  const char* language_block; /* "040904B0": US English, Unicode */
  const char* file_description;
  const char* product_name;
  const char* company_name;
  const char* legal_copyright;
  const char* comments;
  const char* self_register; /* "OLESelfRegister": the module registers itself */
} smtpserver_version_info;

SMTPSERVER_API const smtpserver_version_info* smtpserver_version(void);

#ifdef __cplusplus
}
#endif

/* The limits per client address, in a header of their own. */
#include "SMTPServer/control/ClientLimitsC.h"

#endif /* SMTPSERVER_CONTROL_SMTPSERVERC_H */
