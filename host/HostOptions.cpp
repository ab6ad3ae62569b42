// HostOptions - parsing with CLI11, and the properties put from the result.
#include "host/HostOptions.h"

#include <unistd.h>
#include <CLI/CLI.hpp>

#include <climits>

#include <string>
#include <string_view>
#include <utility>

#include "SMTPServer/connection/IpAddress.h"
#include "SMTPServer/control/PropertyTable.h"
#include "SMTPServer/control/SMTPServer.h"
#include "SMTPServer/types/Int16.h"
#include "SMTPServer/types/ReplySettings.h"
#include "host/ClosestName.h"
#include "host/ListenOption.h"
#include "host/MetricsServer.h"
#include "host/PolicyOption.h"
#include "host/SettingsSections.h"
#include "host/StartCheck.h"

namespace smtp::host {

namespace {
// Declares the whole command line with CLI11, takes in a settings file, checks the options against
// each other, and returns either the filled HostOptions or a message with an exit code. The
// options' callbacks write into one HostOptions local to ParseCommandLine; some values (events,
// tlsMode, tlsCerts) are kept as text first and converted once parsing is done. The steps run in a
// fixed order: command line, unknown arguments, settings file, checks across options, conversion.
// ApplyOptions later puts the result on a server, leaving alone the properties that were not
// given.
constexpr const char* kDescription =
    "smtpserver - receives mail over SMTP for the host it embeds in, and prints each event of\n"
    "the component on standard output, one line per event.\n"
    "\n"
    "Each option sets the property of the same name; one left out keeps the default of a new\n"
    "instance, or with --settings the value saved in FILE. A command line that is wrong is\n"
    "refused with exit code 64; a start that fails (a value the program does not take, a\n"
    "spool or settings directory that does not exist or cannot be written, a port in use) is\n"
    "printed on standard error and ends the program with exit code 1. SIGINT or SIGTERM\n"
    "stop listening; the program ends once the open sessions have ended, after 5 seconds at\n"
    "most, when those still open hear \"421 Service shutting down\" (a second signal ends\n"
    "them so at once). SIGUSR1 drains it for maintenance behind a balancer: it stops\n"
    "listening (new connections are refused), says so on standard error, lets every open\n"
    "session finish with no limit but its Timeout (or --drain-timeout), and ends with exit\n"
    "code 0 once the last has ended, saying \"drained\"; SIGINT or SIGTERM meanwhile give the\n"
    "sessions left the 5 seconds. Failures inside event handlers are printed on standard\n"
    "error and the server goes on.\n"
    "\n"
    "--events json prints one JSON object per line, flushed at once:\n"
    "  {\"event\":\"Startup\",\"port\":P}   P the port really listened on\n"
    "  {\"event\":\"Shutdown\"}\n"
    "  {\"event\":\"Connections\",\"sessions\":N}\n"
    "  {\"event\":\"Connect\", \"time\":T, \"session\":N, \"peer\":{...}, \"local\":{...},\n"
    "   \"tls\":{...} or null}\n"
    "  {\"event\":\"Close\", \"time\":T, \"session\":N, \"peer\":{...}, \"tls\":{...} or null,\n"
    "   \"user\":S, \"how\":S}\n"
    "  each session as it begins and as it ends; T as RFC 3339 gives it; tls as in Message\n"
    "  (set at Connect over implicit TLS only); user who logged in, empty when nobody did;\n"
    "  how one of quit, timeout, hangup, refused, closing\n"
    "  {\"event\":\"NewMailData\",\"from\":S,\"to\":S,\"body\":S}\n"
    "  {\"event\":\"NewMailFile\",\"path\":S}\n"
    "  {\"event\":\"Message\", \"session\":N, \"peer\":{...}, \"local\":{...},\n"
    "   \"tls\":{\"protocol\":S, \"cipher\":S, \"client\":{\"subject\":S, \"verified\":B}\n"
    "   or null without a client certificate} or null in clear,\n"
    "   \"greeting\":S, \"extended\":B, \"user\":S, \"from\":S, \"from_path\":S,\n"
    "   \"parameters\":[[S, S], ...], \"recipients\":[{\"to\":S, \"path\":S}, ...],\n"
    "   \"received_ms\":N, \"body\":S}\n"
    "  each message once, printed before it is acknowledged; one that cannot be printed (standard\n"
    "  output closed, or full: it took nothing for 10 seconds, or 16 MiB of lines wait) is\n"
    "  refused with 451, and the program stops with exit status 2 (in every --events form);\n"
    "  \"user\" is who logged in with AUTH in the session, empty when nobody did\n"
    "  {\"event\":\"Login\", \"session\":N, \"peer\":{...}, \"mechanism\":S, \"user\":S,\n"
    "   \"authorization\":S, \"accepted\":B}   each AUTH login (never its password)\n"
    "Each byte of a string S is the code point of the same value (U+0000 to U+00FF), so a reader\n"
    "recovers the exact bytes. --events text prints a readable line per event instead, with\n"
    "the client's control characters escaped; a message's line gives its session, client, TLS,\n"
    "sender, recipients, size and user. --events count prints only the Startup line and, at\n"
    "Shutdown, the number of messages and bytes delivered (for load tests). Each line of text\n"
    "and count begins with its time, in UTC as RFC 3339 gives it: 2027-01-04T11:25:03.123Z.";

// A property option's help: the property's name, what it does, and its default with what
// follows it there (both from the property table).
std::string PropertyHelp(size_t index, std::string_view what, std::string_view afterDefault = "") {
  // The index must be one of the property constants, since the table is read without a bounds
  // check. IsText decides which alternative of Default is read; std::get would throw if the two
  // disagreed.
  const PropertyInfo& property = PropertyTable[index];
  std::string shown;
  if (!property.IsText()) {
    shown = std::to_string(std::get<int16_t>(property.Default));
  } else if (std::get<std::string_view>(property.Default).empty()) {
    shown = "empty";
  } else {
    shown = "\"" + std::string(std::get<std::string_view>(property.Default)) + "\"";
  }
  // For LocalIP with an empty default the end reads "(default empty, every local address)":
  // afterDefault brings its own comma and stands inside the brackets.
  return std::string(property.Name) + ": " + std::string(what) + " (default " + shown +
         std::string(afterDefault) + ")";
}

// A number option, checked against the program's limit (CLI11's own refusals, "Value abc not in
// range" and "Could not convert", say neither what is wrong nor what would do).
void AddNumber(CLI::App& app, const char* name, std::optional<int16_t>& field,
               const NumberLimit& limit, const std::string& help) {
  // The field is set by reference when the parser runs, after this function has returned, so it
  // must live as long as the app. It stays empty when the option is not given, which ApplyOptions
  // reads as "leave the property". The limit is captured by value for the same reason. The check
  // sees the raw text before CLI11 converts it, so "abc" or a number too large for int16_t is
  // answered by NumberProblem.
  app.add_option_function<int16_t>(
         name, [&field](const int16_t& value) { field = value; }, help)
      ->type_name("N")
      ->check([limit](const std::string& text) { return NumberProblem(text, limit); });
}

// A count of a limit per client, 0 (no limit) to highest.
void AddCount(CLI::App& app, const char* name, uint32_t& field, int highest,
              const std::string& help) {
  // Unlike AddNumber's optional field, this one is a plain number, so an option not given leaves
  // the default that ClientLimitSettings was made with.
  app.add_option_function<uint32_t>(
         name, [&field](const uint32_t& value) { field = value; }, help)
      ->type_name("N")
      ->check([highest, name](const std::string& text) {
        // Kept in a variable because the limit holds a bare pointer to its text, which must stay
        // valid during the call. For --limit-sessions it reads "--limit-sessions is 0 (no limit)
        // to 32767".
        const std::string why =
            std::string(name) + " is 0 (no limit) to " + std::to_string(highest);
        return NumberProblem(text, {0, highest, why.c_str()});
      })
      ->group("limits");
}

// The options of the limits per client address.
void AddClientLimits(CLI::App& app, HostOptions& options, bool& exemptGiven) {
  // The callbacks below run after this function has returned; limits and exemptGiven refer to the
  // caller's variables, which are still there then.
  ClientLimitSettings& limits = options.limits;
  AddCount(app, "--limit-sessions", limits.Sessions, 32767,
           "Sessions one client address may hold at once, in each worker (0: no limit; default "
           "10); while a client was turned away for want of a free slot in the last minute, a "
           "client also holds at most half of the slots. Past it a new connection hears \"421 "
           "Too many connections from your address\" and is closed, before the Connect line. "
           "An IPv6 client is counted by its network (--limit-ipv6-prefix); behind --proxy-from, "
           "by the address of its PROXY header; every count is summed over the workers");
  AddCount(app, "--limit-connections", limits.ConnectionsPerMinute, 1000000,
           "Connections one client may open in a minute, counted from its first (0: no limit, "
           "the default); past it the same 421");
  AddCount(app, "--limit-messages", limits.MessagesPerMinute, 1000000,
           "MAIL commands one client may give in a minute (0: no limit, the default); past it "
           "\"452 Too many messages from your address\" (4.7.0 with enhanced status codes)");
  AddCount(app, "--limit-recipients", limits.RecipientsPerMinute, 1000000,
           "RCPT commands one client may give in a minute (0: no limit, the default); past it "
           "\"452 Too many recipients from your address\" (4.7.0)");
  AddCount(app, "--limit-failed-logins", limits.FailedLoginsPerHour, 1000000,
           "Logins refused to one client in an hour, counted from its first refusal (0: no limit, "
           "the default); once there, AUTH gets \"454 Too many failed logins from your "
           "address\" without the password being checked, in every session of the address");
  app.add_option_function<std::vector<std::string>>(
         "--limit-exempt",
         [&](const std::vector<std::string>& values) {
           // The first run clears the default networks and later runs add to what was given, so
           // the default is replaced once and not mixed with the new list.
           if (!std::exchange(exemptGiven, true)) limits.Exempt.clear();
           for (const std::string& value : values) {
             // "none" is dropped here: given alone it leaves the list empty after the clearing
             // above, and beside a network it changes nothing.
             if (value != "none") limits.Exempt.push_back(value);
           }
         },
         "Clients at NETWORK (an address, or a network with its prefix length) pass every limit "
         "uncounted: the balancer, internal relays; repeat the option for several. Given, it "
         "replaces the default, the host itself (127.0.0.1 and ::1); \"none\" exempts nobody")
      ->type_name("NETWORK")
      ->allow_extra_args(false)
      ->check([](const std::string& value) {
        // "none" is let through before the parse, as it is no network. Otherwise Parse decides and
        // Refusal words the reason.
        return value == "none" || IpNetwork::Parse(value) ? std::string()
                                                          : IpNetwork::Refusal(value);
      })
      ->group("limits");
  app.add_option_function<int>(
         "--limit-ipv6-prefix", [&](const int& value) { limits.Ipv6Prefix = value; },
         "The leading bits of an IPv6 address that name one client, 1 to 128 (default 64: a "
         "client's network)")
      ->type_name("BITS")
      ->check([](const std::string& text) {
        // The bounds are tested on the text, so the callback above stores nothing outside 1 to
        // 128.
        return NumberProblem(text, {1, 128, "an IPv6 client prefix is 1 to 128 bits"});
      })
      ->group("limits");
  app.add_option_function<int>(
         "--limit-table-size",
         [&](const int& value) { limits.TableSize = static_cast<size_t>(value); },
         "The client addresses counted at most (default 4096), so that a flood of addresses "
         "takes no more memory; past it the one heard of least recently that holds no session "
         "is forgotten. Give it at least the workers' slots")
      ->type_name("N")
      ->check([](const std::string& text) {
        // The lower bound of 1 also keeps a negative number from reaching the cast to size_t
        // above, where it would become a huge table.
        return NumberProblem(text, {1, 1000000, "the table holds 1 to 1000000 clients"});
      })
      ->group("limits");
}

// Each group of options under the settings file's section it is, where it is one.
class SectionHeadings : public CLI::Formatter {
 public:
  // Called by CLI11 for each group as the help is put together. A group that is a settings section
  // gets a heading such as: In section "tls" of --settings; one that is not keeps its name. The
  // group names given to the options must therefore match the section names.
  std::string make_group(std::string group, bool is_positional,
                         std::vector<const CLI::Option*> opts) const override {
    if (IsSettingsSection(group)) group = "In section \"" + group + "\" of --settings";
    return CLI::Formatter::make_group(std::move(group), is_positional, std::move(opts));
  }
};

// The unknown option among the arguments left over, with the known one it is closest to.
std::string UnknownArgument(const CLI::App& app, const std::vector<std::string>& extras) {
  // Needs at least one extra, which the caller has made sure of.
  std::string given = extras.front();
  for (const std::string& extra : extras) {
    // An unknown option leaves its value behind as well, so the first extra that begins with a
    // dash is named, rather than just the first one.
    if (extra.rfind("-", 0) == 0) {
      // Cuts off a value given with an equals sign: "--prot=2525" becomes "--prot". Without the
      // sign, find gives npos and the whole text is kept. The value would otherwise count as edits
      // and spoil the comparison.
      given = extra.substr(0, extra.find('='));
      break;
    }
  }
  // No extra looked like an option, so there is nothing to compare with the known names; a lone
  // 2525 gets the hint on how values are given.
  if (given.rfind("-", 0) != 0) {
    return "\"" + given + "\" is no option (each option's value follows it: --port 2525)";
  }
  std::vector<std::string> names;
  for (const CLI::Option* option : app.get_options()) {
    // CLI11 keeps long names without their dashes. They are put back so that both sides of the
    // comparison have them.
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  }
  // These are views into the strings of names, which must therefore not change or go away until
  // the suggestion has been copied into what.
  const std::vector<std::string_view> known(names.begin(), names.end());
  std::string what = "unknown option \"" + given + "\"";
  if (auto closest = ClosestName(given, known))
    what += "; did you mean " + std::string(*closest) + "?";
  return what;
}
}  // namespace

// Does not let a parse error or a settings refusal out: each becomes a message and an exit code in
// the result. options is declared before app because the app's callbacks hold references into it.
ParsedCommandLine ParseCommandLine(int argc, const char* const argv[]) {
  HostOptions options;
  CLI::App app(kDescription, "smtpserver");
  auto formatter = std::make_shared<SectionHeadings>();
  formatter->column_width(32);
  app.formatter(formatter);
  // The help spells the range out by hand while the check takes it from ProgramLimit, so a changed
  // limit has to be changed in both places.
  AddNumber(app, "--port", options.ServerPort, ProgramLimit(property::ServerPort),
            PropertyHelp(property::ServerPort,
                         "the TCP port to listen on, 0 to 32767; 0 lets the system choose"));
  // CLI11 reads a check's empty string as accepted and any other text as the refusal.
  // LocalIpProblem and the checks further down all answer in this form.
  app.add_option_function<std::string>(
         "--local-ip", [&](const std::string& value) { options.LocalIP = value; },
         PropertyHelp(property::LocalIP, "the local IP address to listen on",
                      ", every local address"))
      ->type_name("ADDRESS")
      ->check(LocalIpProblem);
  AddNumber(app, "--timeout", options.Timeout, ProgramLimit(property::Timeout),
            PropertyHelp(property::Timeout,
                         "seconds without data before a session ends with \"421 Timeout\"; 0 "
                         "never",
                         ", at most 32"));
  AddNumber(app, "--max-connection", options.MaxConnection, ProgramLimit(property::MaxConnection),
            PropertyHelp(property::MaxConnection,
                         "the highest slot a session may take, so N+1 sessions at once; at most "
                         "31 (32 sessions)"));
  // Has no check of its own, so any text is stored as it stands, and a bad directory is not a
  // wrong command line.
  app.add_option_function<std::string>(
         "--incomming-path", [&](const std::string& value) { options.IncommingPath = value; },
         PropertyHelp(property::IncommingPath,
                      "where --save-message stores: each spool file's path is this text followed "
                      "by its name (MS123.IN), so give a directory ending with \"/\"; one that "
                      "names a directory without it is given it, with a warning. A spool "
                      "directory that does not exist or cannot be written ends the program at "
                      "start with exit code 1"))
      ->type_name("DIR/");
  // The callback's number is how often the flag was given; it is ignored, so giving it twice is
  // the same as once.
  app.add_flag_function(
      "--save-message", [&](int64_t) { options.SaveMessage = true; },
      std::string(PropertyTable[property::SaveMessage].Name) +
          ": puts -1 (True): each message is stored as a spool file and announced by "
          "NewMailFile, instead of being handed over by NewMailData");
  // Kept as a word and turned into an EventFormat after parsing. The list in IsMember and that
  // conversion must name the same words, since a word the conversion does not know would come out
  // as Text.
  std::string events = "text";
  app.add_option("--events", events, "How events are printed: text, json or count (default text)")
      ->check(CLI::IsMember({"text", "json", "count"}))
      ->type_name("text|json|count")
      ->group("events");
  app.add_option("--workers", options.workers,
                 "Instances of the server, each on a thread of its own with its own loop and its "
                 "own slots (MaxConnection applies to each), all on the one port: the system "
                 "spreads new connections over them. Startup is printed once all of them listen, "
                 "Shutdown once all have stopped, and --events count sums over them; Connections "
                 "gives the sessions of the worker it comes from (default 1, at most 256)")
      ->check([](const std::string& text) {
        // At least 1 matters beyond this option: ClientLimitsOf multiplies the session limit by
        // the workers, and a product of 0 would mean no limit.
        return NumberProblem(text, {1, 256, "there are 1 to 256 workers"});
      })
      ->type_name("N")
      ->group("workers");
  app.add_option("--drain-timeout", options.drainTimeout,
                 "Seconds a drain (SIGUSR1) waits for the open sessions to end; those still open "
                 "then hear \"421 Service shutting down\" and the program ends (default 0: no "
                 "limit but each session's Timeout)")
      ->check([](const std::string& text) {
        // The upper bound of 86400 seconds is one day.
        return NumberProblem(text, {0, 86400, "a drain waits 0 (no limit) to 86400 seconds"});
      })
      ->type_name("SECONDS")
      ->group("shutdown");
  app.add_flag_function(
      "--about", [&](int64_t) { options.About = true; },
      "Shows the About box and ends once it is closed; the server does not listen. Without a "
      "display the box cannot be seen: its texts are printed instead, and the program ends");
  // Stores the path and reads nothing yet. The file is taken in after the whole command line is
  // parsed, so it makes no difference where --settings stands among the arguments.
  app.add_option_function<std::string>(
         "--settings", [&](const std::string& value) { options.settingsFile = value; },
         "Every setting is read from FILE (JSON) at start (a missing FILE gives the defaults): "
         "the six properties under their own names (ServerPort, ...), every other option under "
         "the section its group below names (\"tls\": {\"cert\": FILE}, \"workers\": 4; "
         "docs/settings.md lists each key); an option given on the command line wins over "
         "FILE. A FILE that cannot be used (not a regular file, over 1 MiB, nested over 32 "
         "levels deep, no JSON object, a key that names no setting, a value of the wrong type "
         "or one the option refuses) ends the program with exit code 1, naming the key and its "
         "line. A FILE of the six properties alone is saved at exit when an option put a "
         "property (JSON, replaced atomically; a symbolic link stays one, its target is "
         "replaced; nothing is saved when listening fails), which needs its directory to be "
         "writable; a FILE with sections is never written")
      ->type_name("FILE");
  // Fills the same field as --settings, so the two exclude each other; otherwise one path would
  // overwrite the other. The extra flag is handed on when the file is read.
  app.add_option_function<std::string>(
         "--check-settings",
         [&](const std::string& value) {
           options.settingsFile = value;
           options.checkSettings = true;
         },
         "Checks FILE as --settings would read it, with the files it names (certificates, "
         "users, recipients), says on standard error what is wrong and ends: exit code 0 when "
         "the program would start with it, 1 when not; nothing listens")
      ->type_name("FILE")
      ->excludes("--settings");
  // The pointer is kept for the exclusions below, which are set on the finished option.
  auto* maildir =
      app.add_option_function<std::string>(
             "--maildir", [&](const std::string& value) { options.maildir = value; },
             "Stores each message in the Maildir DIR (its tmp/, new/ and cur/ are made if "
             "missing) for mail readers: written into DIR/tmp/ with Return-Path and Delivered-To "
             "lines from the envelope and LF line ends, flushed to disk and moved into DIR/new/ "
             "under a unique name before the client hears 250; NewMailFile gives its path. It "
             "sets SaveMessage and IncommingPath for the run (--settings does not save them)")
          ->type_name("DIR")
          ->group("maildir");
  // Excluding by name looks the option up at once, so --save-message and --incomming-path must
  // have been added before this line. Both concern properties that the Maildir sets itself for the
  // run.
  maildir->excludes("--save-message")->excludes("--incomming-path");
  // Certificates and keys are gathered in two lists and paired by position after parsing, because
  // each option is collected on its own, whatever stood between them on the command line.
  std::vector<std::string> tlsCerts;
  std::vector<std::string> tlsKeys;
  // An option that fills a vector would otherwise take every argument up to the next option. With
  // allow_extra_args(false) each --tls-cert takes one FILE and has to be repeated for the next;
  // the other repeatable options do the same.
  app.add_option("--tls-cert", tlsCerts,
                 "TLS with the certificate chain in FILE (PEM: the server's certificate, then its "
                 "intermediates); repeat it, each with its --tls-key in the same order, for "
                 "several: the chain whose certificate names the server the client asks for "
                 "(SNI) is shown, the first one when it names none or one no chain serves, and "
                 "chains for the same names with an RSA and an ECDSA key are chosen between by "
                 "what the client offers. Read at start and again on SIGHUP: new handshakes get "
                 "the new ones, encrypted sessions keep theirs, and a reload that fails keeps "
                 "every old one and says why on standard error. A FILE that cannot be used ends "
                 "the program with exit code 1. The system's OpenSSL cipher policy")
      ->type_name("FILE")
      ->allow_extra_args(false)
      ->group("tls");
  app.add_option("--tls-key", tlsKeys,
                 "The private key of the --tls-cert of the same place (PEM, without a "
                 "passphrase)")
      ->type_name("FILE")
      ->allow_extra_args(false)
      ->group("tls");
  app.add_option_function<std::string>(
         "--tls-dir", [&](const std::string& value) { options.tls.ChainDirectory = value; },
         "TLS with every NAME.pem file of DIR, each a private key and its certificate chain, "
         "after the chains of --tls-cert in name order (the first is the default without "
         "--tls-cert); read again on SIGHUP, files added or removed included")
      ->type_name("DIR")
      ->group("tls");
  // That TLS itself is configured is not tested here but after parsing, when the options may have
  // come in any order.
  app.add_option_function<std::string>(
         "--tls-client-ca", [&](const std::string& value) { options.tls.ClientCaFile = value; },
         "Asks each client for a certificate and verifies it against the authorities in FILE "
         "(PEM); a client that sends none, or one that does not verify, is still served unless "
         "--require-client-cert. The Message line gives the certificate's subject and whether "
         "it verified")
      ->type_name("FILE")
      ->group("tls");
  app.add_flag("--require-client-cert", options.tls.RequireClientCertificate,
               "A handshake without a client certificate that verifies against --tls-client-ca "
               "fails (TLS's certificate_required alert when there is none)")
      ->group("tls");
  // The default in the help is built from kDefaultTlsGroups, so that the text follows the
  // constant.
  app.add_option_function<std::string>(
         "--tls-groups", [&](const std::string& value) { options.tls.Groups = value; },
         "The key-exchange groups taken, in the server's order of preference, OpenSSL's names "
         "separated by colons (default " +
             std::string(kDefaultTlsGroups) +
             ": X25519 first, which senders offer; P-384 costs about 20 times as much per "
             "handshake, and this system's own policy may put it first)")
      ->type_name("LIST")
      ->check([](const std::string& value) { return TlsGroupsProblem(value); })
      ->group("tls");
  std::string tlsMinVersion = "1.2";
  app.add_option("--tls-min-version", tlsMinVersion,
                 "The lowest TLS version a handshake may agree on: 1.2 (the default) or 1.3")
      ->check(CLI::IsMember({"1.2", "1.3"}))
      ->type_name("1.2|1.3")
      ->group("tls");
  // The default is stored as a word too, so its value cannot tell whether the option was given;
  // the check further down asks the app's count for that.
  std::string tlsMode = "starttls";
  app.add_option("--tls-mode", tlsMode,
                 "implicit: every connection is encrypted before the greeting (the port 465 "
                 "style); starttls: the greeting in clear (the default)")
      ->check(CLI::IsMember({"starttls", "implicit"}))
      ->type_name("MODE")
      ->group("tls");
  app.add_flag("--require-tls", options.tls.Required,
               "No mail is taken over a session that is not encrypted")
      ->group("tls");
  app.add_option_function<std::vector<std::string>>(
         "--proxy-from",
         [&](const std::vector<std::string>& values) {
           // Appends, so repeated options add up. There is no default to clear first, as there is
           // for --limit-exempt.
           options.proxyFrom.insert(options.proxyFrom.end(), values.begin(), values.end());
         },
         "Connections come through load balancers at NETWORK (an address, or a network with its "
         "prefix length: 127.0.0.1, 10.0.0.0/8, ::1; repeat the option for several). Each must "
         "begin with a PROXY header (version 1 or 2) within the timeout, before the greeting; "
         "the client address it carries is the session's, in the Message line. A connection "
         "from elsewhere, or with a header that is malformed, too long or unfinished, is closed "
         "unanswered and is no session (no Connections line)")
      ->type_name("NETWORK")
      ->allow_extra_args(false)
      ->check([](const std::string& value) {
        // The network is parsed here to accept or refuse it and then kept as text; ApplyOptions
        // passes that text on.
        return IpNetwork::Parse(value) ? std::string() : IpNetwork::Refusal(value);
      })
      ->group("proxy");
  // The field is empty unless the option is given, and that difference is what the check against
  // --auth-any looks at.
  app.add_option_function<std::string>(
         "--auth-users", [&](const std::string& value) { options.authUsers = value; },
         "Offers AUTH (PLAIN and LOGIN) and checks each login against FILE, read at start and "
         "again on SIGHUP (a file that fails then keeps the users in use, saying why): "
         "one line per user, user:hash, with a crypt(3) hash as mkpasswd or openssl passwd "
         "-6 make it; empty lines and lines beginning with # are skipped. A FILE that "
         "cannot be read or holds a malformed line ends the program with exit code 1, "
         "naming the line. Each login is printed (a Login line: the user and whether it was "
         "accepted, never the password), and each message names its user. AUTH is offered "
         "over TLS only: it needs --tls-cert, or --auth-in-clear")
      ->type_name("FILE")
      ->group("auth");
  app.add_flag("--auth-any", options.authAny,
               "Offers AUTH as --auth-users does, but accepts every login and prints its user: a "
               "test sink for a client's settings, never for a real receiver")
      ->group("auth");
  // Accepted by the parser on its own and refused afterwards if no option offers AUTH.
  app.add_flag("--require-auth", options.requireAuth,
               "No mail is taken before a login has succeeded (\"530 Authentication required\")")
      ->group("auth");
  app.add_flag("--auth-in-clear", options.authInClear,
               "AUTH also in a session that is not encrypted, where the password crosses the "
               "network as readable as base64 is: for a test set-up on loopback only")
      ->group("auth");
  app.add_option_function<std::vector<std::string>>(
         "--accept-domain",
         [&](const std::vector<std::string>& values) {
           options.acceptDomains.insert(options.acceptDomains.end(), values.begin(), values.end());
         },
         "Takes mail at RCPT only for recipients @DOMAIN (matched without regard to case; repeat "
         "the option for several) and those of --accept-recipients; any other recipient is "
         "refused with \"550 5.1.1 No such user here\", and the message goes to the others. "
         "Without "
         "either option every recipient is taken: the packaged service is then a catch-all, "
         "which an MX facing the Internet must not be")
      ->type_name("DOMAIN")
      ->allow_extra_args(false)
      ->check([](const std::string& value) {
        // Refuses an empty value and one holding an at sign, a space, a tab or an angle bracket:
        // "@example.test" is refused, "example.test" passes. Nothing else about the name is
        // tested, so one without a dot passes too.
        return value.empty() || value.find_first_of("@ \t<>") != std::string::npos
                   ? "\"" + value + "\" is no domain (example.test, without the @)"
                   : std::string();
      })
      ->group("recipients");
  app.add_option_function<std::string>(
         "--accept-recipients", [&](const std::string& value) { options.acceptRecipients = value; },
         "Takes mail at RCPT only for the recipients FILE lists, and those of --accept-domain: "
         "one address (bob@example.test) or @domain per line, without regard to case; empty "
         "lines and lines beginning with # are skipped. Read at start (a FILE that cannot be "
         "read or holds a malformed line ends the program with exit code 1, naming the line) "
         "and again on SIGHUP (then a failure is printed on standard error and the list in use "
         "stays)")
      ->type_name("FILE")
      ->group("recipients");
  // Lives here rather than in AddClientLimits because the callback that uses it runs during the
  // parse below.
  bool exemptGiven = false;
  AddClientLimits(app, options, exemptGiven);
  app.add_option_function<std::vector<std::string>>(
         "--policy",
         [&](const std::vector<std::string>& values) {
           // Each value has already passed the check below, which parses it the same way, so the
           // result can be taken without a test and no error text is asked for. Policies keep the
           // order they were given in.
           for (const auto& value : values)
             options.policies.push_back(*ParsePolicyOption(value, nullptr));
         },
         kPolicyOptionHelp)
      ->type_name("ADDRESS[,STAGE...][,timeout=SECONDS][,fail-open]")
      ->allow_extra_args(false)
      ->check([](const std::string& value) {
        // Filled by the parser when it refuses; the text becomes the message the user sees.
        std::string error;
        return ParsePolicyOption(value, &error) ? std::string() : error;
      })
      ->group("policy");
  // Left empty when not given, in which case ApplyOptions falls back on MachineName.
  app.add_option_function<std::string>(
         "--hostname", [&](const std::string& value) { options.hostname = value; },
         "The server's name, first on the greeting's first line and the EHLO reply's (the "
         "machine's name by default). The replies after EHLO carry their enhanced status codes "
         "(RFC 2034: \"250 2.1.5 Ok\"); before it and after HELO they are written without")
      ->type_name("NAME")
      ->check([](const std::string& value) { return ServerNameProblem(value); })
      ->group("hostname");
  // Parsed twice, as a policy is: first in the check, which wants the error text, then here for
  // the value to keep.
  app.add_option_function<std::string>(
         "--metrics",
         [&](const std::string& value) { options.metrics = ParseMetricsAddress(value, nullptr); },
         "Serves the metrics in the Prometheus text format at http://ADDRESS/metrics, summed over "
         "the workers, and /health: 200 while listening, 503 once draining or closing (a "
         "balancer's check). ADDRESS is inet:HOST:PORT, inet:[IPv6]:PORT, or a PORT alone on "
         "127.0.0.1; port 0: the system's choice, printed on standard error")
      ->type_name("ADDRESS")
      ->check([](const std::string& value) {
        std::string error;
        return ParseMetricsAddress(value, &error) ? std::string() : error;
      })
      ->group("metrics");
  // Adds its own options to the same app; CheckListenOptions is the other half and runs with the
  // checks after parsing.
  AddListenOptions(app, options);
  // The name and the version are joined as adjacent string literals, so SMTPSERVER_VERSION must be
  // defined as a quoted string.
  app.set_version_flag("--version", "smtpserver " SMTPSERVER_VERSION,
                       "Prints the program's version and ends");
  // Without this CLI11 would throw its own error for an unknown argument during the parse, and
  // UnknownArgument could not add its suggestion.
  app.allow_extras();

  ParsedCommandLine result;
  try {
    app.parse(argc, argv);
    if (!app.remaining().empty()) {
      // Thrown as a CLI11 error so that it takes the same way out as the others, through the
      // ParseError handler. It comes before the settings file, so a misspelt option is reported
      // before that file is opened.
      throw CLI::ExtrasError(UnknownArgument(app, app.remaining()), CLI::ExitCodes::ExtrasError);
    }
    if (options.settingsFile) {
      // Comes after the parse, when the app knows which options the command line gave, and before
      // the checks below, which then judge the settings of both together.
      ApplySettingsSections(app, *options.settingsFile, options.checkSettings);
    }
    // Checked here rather than by the parser, whose note would make the help's lines too long.
    if (tlsCerts.size() != tlsKeys.size()) {
      throw CLI::ValidationError("--tls-cert",
                                 "--tls-cert and --tls-key go together, paired in order (" +
                                     std::to_string(tlsCerts.size()) + " --tls-cert, " +
                                     std::to_string(tlsKeys.size()) + " --tls-key)");
    }
    for (size_t i = 0; i < tlsCerts.size(); ++i) {
      // The first pair has fields of its own and the others go to MoreChains in the order given:
      // with three pairs, one in the fields and two in the list. The order matters, as the first
      // chain is the one shown when no name matches.
      if (i == 0) {
        options.tls.CertificateChainFile = tlsCerts[0];
        options.tls.KeyFile = tlsKeys[0];
      } else {
        options.tls.MoreChains.push_back({tlsCerts[i], tlsKeys[i]});
      }
    }
    // Options with a default other than empty are found by count, the others by their value. So
    // "--tls-mode starttls" without a certificate is refused although it asks for what is the
    // default anyway.
    const bool tlsPolicy = app.count("--tls-mode") || options.tls.Required ||
                           !options.tls.ClientCaFile.empty() || app.count("--tls-groups") ||
                           app.count("--tls-min-version");
    if (!options.Tls() && (tlsPolicy || options.tls.RequireClientCertificate)) {
      throw CLI::ValidationError("--tls-mode",
                                 "--tls-mode, --require-tls, --tls-client-ca, "
                                 "--require-client-cert, --tls-groups and --tls-min-version "
                                 "need --tls-cert or --tls-dir");
    }
    // Tested after the check for TLS, so a command line lacking both a certificate and the
    // authorities hears of the certificate first.
    if (options.tls.RequireClientCertificate && options.tls.ClientCaFile.empty()) {
      throw CLI::ValidationError("--require-client-cert",
                                 "--require-client-cert needs --tls-client-ca");
    }
    // Tested on the fields rather than by an exclusion in the parser, so it covers what the
    // settings file set as well.
    if (options.authUsers && options.authAny) {
      throw CLI::ValidationError("--auth-any", "--auth-any and --auth-users exclude each other");
    }
    // Both flags merely change how AUTH is offered, so without a source of logins they are refused
    // rather than ignored.
    if (!options.Auth() && (options.requireAuth || options.authInClear)) {
      throw CLI::ValidationError("--require-auth",
                                 "--require-auth and --auth-in-clear need --auth-users or "
                                 "--auth-any");
    }
    // AUTH without TLS needs the explicit --auth-in-clear; with TLS configured this check passes
    // whether or not that flag is given.
    if (options.Auth() && !options.Tls() && !options.authInClear) {
      throw CLI::ValidationError("--auth-users",
                                 "AUTH is offered over TLS only: --auth-users and --auth-any "
                                 "need --tls-cert, or --auth-in-clear");
    }
    CheckListenOptions(app, options);
    // Any word but "implicit" becomes StartTls; IsMember has let no other than "starttls" through.
    options.tls.Mode = tlsMode == "implicit" ? TlsMode::Implicit : TlsMode::StartTls;
    // Taken without a test, so every version in that option's IsMember list must be one that
    // ParseTlsVersion knows.
    options.tls.MinVersion = *ParseTlsVersion(tlsMinVersion);
    options.events = events == "json"    ? EventFormat::Json
                     : events == "count" ? EventFormat::Count
                                         : EventFormat::Text;
    // Set as the last step: whatever throws above leaves the result's options as they were
    // constructed, with a message beside them.
    result.options = options;
  } catch (const CLI::CallForHelp&) {
    // The handlers for help and version must stand before the one for ParseError, from which both
    // derive; otherwise asking for help would end with the exit code of a wrong command line.
    result.message = app.help();
    result.exitCode = 0;
  } catch (const CLI::CallForVersion&) {
    result.message = app.version() + "\n";
    result.exitCode = 0;
  } catch (const CLI::ParseError& e) {
    result.message = "smtpserver: " + std::string(e.what()) + "\nRun with --help for more.\n";
    // The program's own code replaces the one CLI11 gives each kind of error, so every wrong
    // command line ends alike.
    result.exitCode = kUsageExitCode;
  } catch (const SettingsRefusal& e) {
    // A start that fails, as a file of the six properties that cannot be loaded always did.
    result.message = "smtpserver: " + std::string(e.what()) + "\n";
    result.exitCode = 1;
  }
  return result;
}

ClientLimitSettings ClientLimitsOf(const HostOptions& options) {
  ClientLimitSettings settings = options.limits;
  // The counts are summed over the workers while the option is meant for each of them, so 10
  // sessions with 4 workers become 40. A limit of 0 stays 0, no limit. The highest values allowed,
  // 32767 and 256, give 8388352, which fits in 32 bits. The limits per minute and hour are not
  // scaled: they hold for all workers together.
  settings.Sessions *= static_cast<uint32_t>(options.workers);
  return settings;
}

// Touches a property just when its option was given, so a default or a value already loaded into
// the server survives. Replies and Listening are set on every call.
void ApplyOptions(const HostOptions& options, SMTPServer& server) {
  if (options.ServerPort) server.ServerPort(*options.ServerPort);
  if (options.LocalIP) server.LocalIP(*options.LocalIP);
  if (options.Timeout) server.Timeout(*options.Timeout);
  if (options.MaxConnection) server.MaxConnection(*options.MaxConnection);
  if (options.IncommingPath) server.IncommingPath(*options.IncommingPath);
  // Can switch saving on but not off, so without the option the server keeps the value it has.
  if (options.SaveMessage) server.SaveMessage(True);
  if (options.Tls()) server.Tls(options.tls);
  if (!options.proxyFrom.empty()) server.Proxy({options.proxyFrom});
  // The values are matched by position: AUTH offered, allowed in clear, required before mail.
  if (options.Auth()) server.Auth({true, options.authInClear, options.requireAuth});
  // value_or evaluates its argument in any case, so the machine's name is looked up even when a
  // hostname was given.
  server.Replies(
      {.EnhancedStatusCodes = true, .ServerName = options.hostname.value_or(MachineName())});
  server.Listening({.Lmtp = options.lmtp, .Unix = options.listenUnix});
}

// Gives a name that passes the same test as --hostname, or "localhost" when the system has none
// that does.
std::string MachineName() {
  char name[HOST_NAME_MAX + 1] = {};
  // gethostname is told of one byte less than the buffer has, so the last byte stays zero and the
  // text ends even if the name fills the rest. The name is judged after the call has succeeded,
  // and an empty one is turned away by the last test.
  if (gethostname(name, sizeof name - 1) != 0 || !ServerNameProblem(name).empty() || !name[0]) {
    return "localhost";
  }
  return name;
}

}  // namespace smtp::host
