// SessionPlay - the player: one component, a few fake clients, the reference beside them.
#include "fuzz/SessionPlay.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string_view>
#include <utility>

#include "SMTPServer/connection/SMTPServerModule.h"
#include "SMTPServer/control/SMTPServer.h"
#include "SMTPServer/spool/SpoolStore.h"
#include "SMTPServer/wire/Limits.h"
#include "testkit/AllocationFaults.h"
#include "testkit/FakePlatform.h"

namespace smtp::fuzz {

void Fail(const std::string& what) {
  std::fprintf(stderr, "session fuzz: %s\n", what.c_str());
  std::abort();
}

namespace {

constexpr std::string_view MailReceived = "250 OK Mail received\r\n";

class Player final : public SMTPServerEvents, public LoginEvents {
 public:
  Player(const Script& script, Feed feed, uint64_t seed, AllocationFailure failure = {0, false})
      : script_(script), feed_(feed), random_(seed), failure_(failure) {}

  // How many allocations the loop's turns made.
  uint64_t Allocations() const { return allocations_; }

  Outcome Run() {
    // Only the loop's turns are counted (and failed): the player's own work is not under test.
    struct Armed {
      explicit Armed(Player& p) : player(p) {
        testkit::AllocationFaults::Arm(p.failure_.failAt, p.failure_.persistent);
      }
      ~Armed() { player.allocations_ = testkit::AllocationFaults::Disarm(); }
      Player& player;
    } armed(*this);
    testkit::AllocationsAllowed own;
    Start();
    Connect(0);
    const auto& actions = script_.actions;
    for (size_t i = 0; i < actions.size();) {
      const Action& action = actions[i];
      if (action.kind == Action::Arrive) {
        size_t end = i;
        while (end < actions.size() && actions[end].kind == Action::Arrive &&
               actions[end].client == action.client) {
          ++end;
        }
        Arrivals(action.client, i, end);
        i = end;
      } else {
        if (action.kind == Action::Connect) Connect(action.client);
        if (action.kind == Action::HangUp) HangUp(action.client);
        if (action.kind == Action::Advance) Advance(action.milliseconds);
        if (action.kind == Action::Files) Files(action.choice);
        if (action.kind == Action::Server) Server(action.choice == 1);
        if (action.kind == Action::Handshake) Handshake(action.client, action.choice == 1);
        if (action.kind == Action::Answer) Answer();
        ++i;
      }
      CheckTable();
    }
    for (int client = 0; client < Clients; ++client) HangUp(client);
    CheckTable();
    if (Failing()) {
      CheckFailingRun();
      return outcome_;
    }
    if (server_.SessionTable().SessionCount != 0)
      Fail("sessions still counted after every hang-up");
    return Finish();
  }

 private:
  struct Connection {
    testkit::FakeClient client;
    ReferenceDialogue reference;
    bool headerPending = false;  // its PROXY header is on its way: no session yet
  };

  // The host's side: records what it hears and never assigns to what it is handed.
  void NewMailFile(std::string& FileName) override {
    testkit::AllocationsAllowed own;
    if (!script_.settings.spool) Fail("NewMailFile without SaveMessage");
    auto& files = platform_.FakeFiles();
    const auto contents = files.Contents(FileName);
    if (!contents) Fail("NewMailFile names no file: " + FileName);
    if (!files.Durable(FileName)) Fail("NewMailFile for a file not yet on stable storage");
    Delivered(Parse(*contents));
    announced_.push_back(FileName);
  }
  void NewMailData(Variant& MsgFrom, Variant& MsgTo, std::string& MsgBody) override {
    testkit::AllocationsAllowed own;
    if (script_.settings.spool) Fail("NewMailData with SaveMessage True");
    Delivered({MsgFrom.ToString(), MsgTo.ToString(), MsgBody});
  }
  // The host's logins, answered as HostPolicy says; those it holds wait for an Answer action.
  void Login(const LoginRequest& request, LoginDecision decision) override {
    testkit::AllocationsAllowed own;
    switch (HostPolicy(request.User, request.Password)) {
      case HostAnswer::Accept:
        return decision.Accept();
      case HostAnswer::Refuse:
        return decision.Refuse();
      case HostAnswer::Drop:
        return;
      case HostAnswer::Hold:
        held_.push_back({std::move(decision), request.Password == "secret"});
        return;
    }
  }

  // A delivery, checked against its connection: the one whose arrivals are being handled, or
  // (after a wait that a clock or an answer ended, or in a failing run) the one whose client has
  // heard its 250.
  void Delivered(Message message) {
    // With an allocation failed, a turn put off to the loop's next turn may deliver another
    // connection's message while this one's arrivals are handled: what was heard tells.
    const int by = active_ >= 0 && !Failing() ? active_ : Sender(message);
    if (by >= 0) {
      const auto c = static_cast<size_t>(by);
      const auto& expected = connections_[c].reference.Delivered();
      if (matched_[c] < expected.size() && expected[matched_[c]] == message) ++matched_[c];
    }
    CheckAcknowledged(by);
    outcome_.delivered.push_back(std::move(message));
    deliveredBy_.push_back(by);
    NoteAcknowledgement(by);
  }
  // The connection a delivery no arrival explains belongs to is told by what the clients have
  // heard, never by the reference alone, which a failed allocation may have left out of step:
  // one whose client has heard a "250 OK Mail received" that no delivery stands for yet, or
  // one whose last delivery came after all it has heard (a further recipient's copy; other
  // sessions run between them). Of several (one answer releases several waits, and a session
  // runs on during another's reply): the one whose reference delivers this message next, else
  // one that sent it; of those alike, one with a 250 no delivery stands for yet.
  int Sender(const Message& message) const {
    int best = -1, bestRank = -1;
    for (size_t c = 0; c < connections_.size(); ++c) {
      const std::string& heard = connections_[c].client.Transcript();
      const auto [groups, lastAt] = Filed(c);
      const bool unanswered = Acknowledgements(heard) > groups;
      if (!unanswered && lastAt != heard.size()) continue;
      const auto& expected = connections_[c].reference.Delivered();
      const bool next = matched_[c] < expected.size() && expected[matched_[c]] == message;
      const int rank = (next ? 4 : SentInOrder(sent_[c], {message}) ? 2 : 0) + (unanswered ? 1 : 0);
      if (rank > bestRank) best = static_cast<int>(c), bestRank = rank;
    }
    return best;
  }
  // How many 250s the deliveries filed under the connection stand for, and where its transcript
  // stood at the last of them.
  std::pair<size_t, size_t> Filed(size_t c) const {
    size_t groups = 0;
    size_t at = std::string::npos;
    for (const auto& [by, where] : acknowledgedAt_) {
      if (by != static_cast<int>(c)) continue;
      if (where != at) ++groups;
      at = where;
    }
    return {groups, at};
  }
  static size_t Acknowledgements(const std::string& sent) {
    size_t acks = 0;
    for (size_t p = sent.find(MailReceived); p != std::string::npos;
         p = sent.find(MailReceived, p + 1)) {
      ++acks;
    }
    return acks;
  }
  void Startup() override {}
  void Shutdown() override {}
  void Connections(int16_t& Sessions) override { lastConnections_ = Sessions; }

  bool Failing() const { return failure_.failAt > 0; }

  // A turn of the loop: the component's own work, whose allocations are counted and may fail.
  void Turn() {
    {
      testkit::AllocationsExposed exposed;
      try {
        platform_.RunUntilIdle();
      } catch (const std::bad_alloc&) {
        // The fake loop's own note of a failure found no memory; what waits runs next turn.
        if (!Failing()) throw;
      }
    }
    // Memory comes back after the turn in which it ran short.
    if (testkit::AllocationFaults::Failed() > 0) testkit::AllocationFaults::StopFailing();
    platform_.FakeMessageLoop().errors.reserve(64);
    // A session that a failure ended is over for the reference too, so that it admits the next
    // client as the server does.
    if (!Failing()) return;
    for (auto& c : connections_) {
      if (c.client.Closed() && c.reference.Open()) {
        c.reference.HangUp();
        stressed_ = false;
      }
    }
  }

  // The "250 OK Mail received" a delivery belongs to: where its connection's transcript stood.
  void NoteAcknowledgement(int by) {
    const size_t at = by < 0 ? 0 : connections_[static_cast<size_t>(by)].client.Transcript().size();
    acknowledgedAt_.push_back({by, at});
  }

  // What must hold whatever failed, connection by connection.
  void CheckFailingRun() const {
    for (size_t c = 0; c < connections_.size(); ++c) {
      // The messages this run delivered, one per 250 (each once per recipient).
      std::vector<std::vector<Message>> got;
      size_t at = std::string::npos;
      for (size_t k = 0; k < outcome_.delivered.size(); ++k) {
        if (acknowledgedAt_[k].first != static_cast<int>(c)) continue;
        if (acknowledgedAt_[k].second != at) got.emplace_back();
        at = acknowledgedAt_[k].second;
        got.back().push_back(outcome_.delivered[k]);
      }
      const std::string& sent = connections_[c].client.Transcript();
      const size_t acks = Acknowledgements(sent);
      if (acks != got.size()) {
        Fail("connection " + std::to_string(c) + " heard " + std::to_string(acks) +
             " \"250 OK Mail received\" for " + std::to_string(got.size()) +
             " messages delivered, with allocation " + std::to_string(failure_.failAt) + " failed");
      }
      // Each, in order, one of the messages sent, whole.
      const auto& all = connections_[c].reference.Delivered();
      std::vector<std::vector<Message>> sentMessages;
      size_t from = 0;
      for (size_t end : connections_[c].reference.AcknowledgedEnds()) {
        sentMessages.emplace_back(all.begin() + static_cast<long>(from),
                                  all.begin() + static_cast<long>(end));
        from = end;
      }
      size_t w = 0;
      for (const auto& message : got) {
        const size_t start = w;
        while (w < sentMessages.size() && sentMessages[w] != message) ++w;
        if (w == sentMessages.size() && SentInOrder(sent_[c], message)) {
          // A failed allocation may legitimately shift the dialogue's timing (a dropped login's
          // answer lost, its 454 coming at the Timeout instead), and the reference then refuses
          // what the server took; the message must still be what this client sent.
          w = start;
          continue;
        }
        if (w == sentMessages.size()) {
          Fail("connection " + std::to_string(c) + ": an acknowledged message (" +
               std::to_string(message.size()) + " deliveries, the first " +
               Escaped(message[0].from + "|" + message[0].to + "|" + message[0].body) +
               ") differs from every message sent, with allocation " +
               std::to_string(failure_.failAt) + " failed" + Dialogue(c));
        }
        ++w;
      }
    }
  }

  // Every delivery of the message names a sender, a recipient and a body this client sent, in
  // that order.
  // The recipient may have been sent before the sender: after HELO a message without RCPT goes
  // to the session's last recipient, of an earlier transaction.
  static bool SentInOrder(const std::string& sent, const std::vector<Message>& message) {
    for (const auto& m : message) {
      const size_t from = sent.find(m.from);
      if (from == std::string::npos) return false;
      if (sent.find(m.to) == std::string::npos) return false;
      if (sent.find(m.body, from + m.from.size()) == std::string::npos) return false;
    }
    return true;
  }

  // What a connection's client sent and heard, and what the reference has it hear: where the
  // failure put the two out of step, this tells a server at fault from a reference behind it.
  std::string Dialogue(size_t c) const {
    std::string text = "\nconnection " + std::to_string(c) + " sent\n" + Escaped(sent_[c]) +
                       "\nand heard\n" + Escaped(connections_[c].client.Transcript()) +
                       "\nwhere the reference has it hear\n" +
                       Escaped(connections_[c].reference.Replies()) + "\nand deliver";
    for (const auto& m : connections_[c].reference.Delivered()) {
      text += "\n  " + Escaped(m.from + "|" + m.to + "|" + m.body);
    }
    return text;
  }

  void CheckAcknowledged(int by) const {
    if (by < 0) Fail("a message delivered with no client waiting for its \"250 OK Mail received\"");
    const std::string& sent = connections_[static_cast<size_t>(by)].client.Transcript();
    if (!sent.ends_with(MailReceived)) {
      Fail("a message delivered before its \"250 OK Mail received\" went out");
    }
  }

  // A spool file: sender CR LF recipient CR LF body CR LF (sender and recipient hold no CR LF).
  static Message Parse(const std::string& file) {
    const size_t first = file.find("\r\n");
    const size_t second = first == std::string::npos ? first : file.find("\r\n", first + 2);
    if (second == std::string::npos || !file.ends_with("\r\n") || file.size() < second + 4) {
      Fail("a spool file without its three parts: " + Escaped(file));
    }
    return {file.substr(0, first), file.substr(first + 2, second - first - 2),
            file.substr(second + 2, file.size() - second - 4)};
  }

  // What the script does to the spool's files.
  void Files(int what) {
    static constexpr testkit::FileOp Ops[] = {
        testkit::FileOp::Create, testkit::FileOp::Write, testkit::FileOp::Flush,
        testkit::FileOp::Close,  testkit::FileOp::Place, testkit::FileOp::FlushDirectory};
    auto& files = platform_.FakeFiles();
    if (what == 0) {
      for (auto op : Ops) files.Heal(op);
      failing_ = {};
    } else if (what <= 6) {
      files.Fail(Ops[what - 1], "No space left on device");
      failing_[static_cast<size_t>(what - 1)] = true;
    } else {
      files.OccupyOnExists(3, false);
      files.OccupyOnPlace(1, false);
    }
  }

  void Start() {
    const Settings& s = script_.settings;
    server_.Advise(*this);
    server_.ServerPort(25);
    server_.Timeout(s.timeout);
    server_.MaxConnection(s.maxConnection);
    server_.IncommingPath("/spool/");
    server_.SaveMessage(s.spool ? True : False);
    if (s.tls != TlsOffer::None) {
      server_.Tls({"/tls/chain.pem", "/tls/key.pem",
                   s.tls == TlsOffer::Implicit ? TlsMode::Implicit : TlsMode::StartTls,
                   s.tls == TlsOffer::Required});
    }
    if (s.auth.offer != AuthOffer::None) {
      server_.Auth({.Offered = true,
                    .AllowedInClear = s.auth.offer == AuthOffer::InClear,
                    .Required = s.auth.required});
      server_.AdviseLogins(*this);
    }
    if (s.proxy != Settings::Proxy::None) server_.Proxy({{"127.0.0.1"}});
    if (s.stages) AdviseStages();
    server_.ServerListen();
    Turn();
  }

  // The host's stage sink: RCPT and the message decided as RecipientPolicyRefuses and
  // MessagePolicy say, the messages it holds kept for an Answer action.
  void AdviseStages() {
    stages_.Recipient = [](const RecipientRequest& request, StageDecision decision) {
      testkit::AllocationsAllowed own;
      if (RecipientPolicyRefuses(request.Argument)) {
        return decision.Refuse(std::string(RecipientRefusal));
      }
      decision.Accept();
    };
    stages_.Message = [this](const Envelope& envelope, MessageDecision decision) {
      testkit::AllocationsAllowed own;
      const bool spam = envelope.Body.find("spam") != std::string_view::npos;
      switch (MessagePolicy(envelope.Body)) {
        case HostAnswer::Hold:
          heldMessages_.push_back({std::move(decision), spam});
          return;
        case HostAnswer::Refuse:
          return decision.Refuse(std::string(MessageRefusal));
        default:
          return decision.Accept();
      }
    };
    server_.AdviseStages(stages_);
  }

  Delivery Current() const {
    if (!script_.settings.spool) return Delivery::Event;
    // Creating at DATA; writing, flushing, closing and naming at the end (in the order of Files'
    // Ops): a script's text is never more than the spool's WriteSize, below which a message is
    // written whole at its end, so a write that fails and is mended before the end costs nothing.
    static_assert(ScriptText <= WriteSize);
    const bool begins = !failing_[0];
    const bool finishes =
        std::none_of(failing_.begin() + 1, failing_.end(), [](bool f) { return f; });
    if (begins && finishes) return Delivery::SpoolStores;
    if (begins) return Delivery::SpoolFailsToFinish;
    return finishes ? Delivery::SpoolFailsToBegin : Delivery::SpoolFails;
  }

  size_t OpenSessions() const {
    return static_cast<size_t>(
        std::count_if(connections_.begin(), connections_.end(),
                      [](const auto& c) { return c.reference.Open() && !c.headerPending; }));
  }

  void Connect(int client) {
    const int at = current_[static_cast<size_t>(client)];
    if (at >= 0 && connections_[static_cast<size_t>(at)].reference.Open()) return;
    const int16_t maxIndex = std::min<int16_t>(script_.settings.maxConnection, HighestSlot);
    using Admission = ReferenceDialogue::Admission;
    const Admission admission = !listening_ ? Admission::Refused
                                : OpenSessions() <= static_cast<size_t>(maxIndex)
                                    ? Admission::Greeted
                                    : Admission::TurnedAway;
    // A client turned away for want of a slot puts the server under stress.
    if (admission == Admission::TurnedAway) stressed_ = true;
    connections_.push_back(
        {platform_.Connect(),
         ReferenceDialogue(admission, platform_.Now(), Interval(), script_.settings.tls,
                           script_.settings.auth, script_.settings.stages)});
    matched_.push_back(0);
    sent_.emplace_back();
    waitedText_.push_back(0);
    current_[static_cast<size_t>(client)] = static_cast<int>(connections_.size() - 1);
    SendProxyHeader(connections_.back(), client);
    Turn();
  }

  // The balancer's header, whole or (fed byte by byte) in pieces with turns between; the
  // session the reference expects begins with its last byte.
  void SendProxyHeader(Connection& c, int client) {
    using Proxy = Settings::Proxy;
    const Proxy kind = script_.settings.proxy;
    if (kind == Proxy::None) return;
    const std::string v2 = std::string("\r\n\r\n\0\r\nQUIT\n", 12);
    const std::string header =
        kind == Proxy::V1 ? "PROXY TCP4 192.0.2." + std::to_string(client + 1) +
                                " 198.51.100.1 4000" + std::to_string(client) + " 25\r\n"
        : kind == Proxy::V2
            // IPv4 addresses, then a TLV that is skipped.
            ? v2 + std::string("\x21\x11\0\x0f\xc0\0\2\1\xc6\x33\x64\1\x9c\x40\0\x19\x04\0\0", 19)
            : v2 + std::string("\x20\0\0\0", 4);
    largestArrival_ = std::max(largestArrival_, header.size());  // it is fetched as one
    if (feed_ != Feed::ByteByByte) return c.client.Send(header);
    c.headerPending = true;
    for (size_t i = 0; i + 1 < header.size(); ++i) {
      c.client.Send(header.substr(i, 1));
      Turn();
    }
    c.headerPending = false;
    c.client.Send(header.substr(header.size() - 1));
  }

  void HangUp(int client) {
    const int at = current_[static_cast<size_t>(client)];
    if (at < 0) return;
    Connection& c = connections_[static_cast<size_t>(at)];
    c.client.HangUp();
    if (c.reference.Open()) stressed_ = false;
    c.reference.HangUp();
    Turn();
  }

  // The client's end of the handshake under way, if any.
  void Handshake(int client, bool done) {
    const int at = current_[static_cast<size_t>(client)];
    if (at < 0) return;
    Connection& c = connections_[static_cast<size_t>(at)];
    if (done) {
      c.client.FinishHandshake();
    } else {
      c.client.FailHandshake("handshake failure");
    }
    const bool open = c.reference.Open();
    c.reference.HandshakeEnded(done, platform_.Now());
    if (open && !c.reference.Open()) stressed_ = false;
    Turn();
  }

  // ServerClose stops admissions only; ServerListen also ends every session, silently, and
  // starts the count afresh (with no Connections event).
  void Server(bool listen) {
    if (listen) {
      server_.ServerListen();
      for (auto& c : connections_) c.reference.HangUp();
      stressed_ = false;
      lastConnections_ = 0;
    } else {
      server_.ServerClose();
    }
    listening_ = listen;
    Turn();
  }

  // The host answers every login and message it holds (one whose session has gone or timed out
  // included).
  void Answer() {
    for (auto& [decision, accept] : held_) {
      if (accept) {
        decision.Accept();
      } else {
        decision.Refuse();
      }
    }
    held_.clear();
    for (auto& [decision, refuse] : heldMessages_) {
      if (refuse) {
        decision.Refuse(std::string(MessageRefusal));
      } else {
        decision.Accept();
      }
    }
    heldMessages_.clear();
    for (auto& c : connections_) c.reference.HostAnswers(platform_.Now(), Current(), stressed_);
    Turn();
  }

  void Advance(int64_t milliseconds) {
    platform_.Advance(milliseconds);
    for (auto& c : connections_) {
      const bool open = c.reference.Open();
      c.reference.ClockAt(platform_.Now(), Current(), stressed_);
      if (open && !c.reference.Open()) stressed_ = false;  // a slot is free again
    }
    Turn();
  }

  int32_t Interval() const { return int32_t{script_.settings.timeout} * 1000; }

  // The arrivals [from, end) of one client, fed as the run's Feed says.
  void Arrivals(int client, size_t from, size_t end) {
    const int at = current_[static_cast<size_t>(client)];
    if (at < 0) return;
    active_ = at;
    Connection& c = connections_[static_cast<size_t>(at)];
    std::string joined;
    for (size_t i = from; i < end; ++i) joined += script_.actions[i].text;
    sent_[static_cast<size_t>(at)] += joined;
    const bool open = c.reference.Open();
    const bool waiting = c.reference.Waiting();
    c.reference.Receive(joined, platform_.Now(), Current(), stressed_);
    // What comes while the session waits stays in the socket, and is fetched as one.
    size_t& waited = waitedText_[static_cast<size_t>(at)];
    waited = c.reference.Waiting() ? (waiting ? waited : 0) + joined.size() : 0;
    if (open && !c.reference.Open()) stressed_ = false;  // QUIT
    largestArrival_ = std::max({largestArrival_, joined.size(), waited});
    switch (feed_) {
      case Feed::AsScripted:
        for (size_t i = from; i < end; ++i) SendAndRun(c, script_.actions[i].text);
        break;
      case Feed::Joined:
        SendAndRun(c, joined);
        break;
      case Feed::ByteByByte: {
        const size_t piece = std::max<size_t>(1, joined.size() / 512);
        for (size_t i = 0; i < joined.size(); i += piece) SendAndRun(c, joined.substr(i, piece));
        break;
      }
      case Feed::DuringReplies:
        SendDuringReplies(c, joined);
        break;
      case Feed::FlushesLate:
        SendWhileFlushing(c, joined);
        break;
    }
    active_ = -1;
  }

  void SendAndRun(Connection& c, const std::string& text) {
    c.client.Send(text);
    Turn();
  }

  // Pieces sent now, or queued to be sent during the next yield of a reply; a piece never
  // overtakes one queued before it.
  void SendDuringReplies(Connection& c, const std::string& text) {
    auto& queued = platform_.FakeMessageLoop().atNextYield;
    testkit::FakeClient client = c.client;
    for (size_t i = 0; i < text.size();) {
      const size_t most = std::max<size_t>(48, text.size() / 128);
      const size_t n = std::min<size_t>(text.size() - i, 1 + random_() % most);
      std::string piece = text.substr(i, n);
      i += n;
      const auto mode = random_() % 4;
      if (mode >= 2 || !queued.empty()) {
        queued.push_back([client, piece]() mutable { client.Send(piece); });
      } else {
        client.Send(piece);
      }
      if (mode % 2 == 1) Turn();
    }
    Turn();
    while (!queued.empty()) {
      auto send = std::move(queued.front());
      queued.pop_front();
      send();
      Turn();
    }
  }

  // Pieces sent while the spool's flushes run late or not at all; every flush is finished before
  // the run's next action, so that what the client hears must not change.
  void SendWhileFlushing(Connection& c, const std::string& text) {
    auto& background = platform_.Background();
    background.Hold(true);
    for (size_t i = 0; i < text.size();) {
      const size_t most = std::max<size_t>(48, text.size() / 64);
      const size_t n = std::min<size_t>(text.size() - i, 1 + random_() % most);
      SendAndRun(c, text.substr(i, n));
      i += n;
      if (random_() % 3 == 0 && background.RunNext()) Turn();
    }
    do {
      Turn();
    } while (background.RunWaiting() > 0);
    background.Hold(false);
  }

  void CheckTable() {
    const SMTPServerModule& table = server_.SessionTable();
    if (!Failing()) CheckCount(table, OpenSessions());
    CheckLimits(table);
    for (const auto& error : platform_.TakeErrors()) {
      const bool filesFail = Current() != Delivery::Event && Current() != Delivery::SpoolStores;
      if (!filesFail && !Failing()) Fail("a handler failed: " + error);
    }
    if (script_.settings.spool) CheckSpool();
  }

  // SessionCount and the Connections event match the sessions open.
  void CheckCount(const SMTPServerModule& table, size_t open) {
    if (table.SessionCount < 0 || static_cast<size_t>(table.SessionCount) != open) {
      Fail("SessionCount " + std::to_string(table.SessionCount) + " with " + std::to_string(open) +
           " sessions open");
    }
    const auto counted = std::count_if(table.Sessions.begin(), table.Sessions.end(),
                                       [](const SessionRecord& r) { return r.Session.Counted; });
    if (static_cast<size_t>(counted) != open) Fail("counted slots differ from open sessions");
    if (lastConnections_ != table.SessionCount) Fail("the last Connections event is stale");
  }

  // What the session table holds stays within the limits.
  void CheckLimits(const SMTPServerModule& table) {
    size_t largestMessage = 0;
    for (const auto& c : connections_) {
      largestMessage = std::max(largestMessage, c.reference.LargestMessage());
    }
    for (int16_t i = 0; i < SlotCount; ++i) {
      const size_t slot = SMTPServerModule::Slot(i);
      const size_t longest = script_.settings.auth.offer != AuthOffer::None
                                 ? limits::MaxAuthLine
                                 : limits::MaxCommandLine;
      if (table.LineBuffer[slot].size() > longest + 1) {
        Fail("LineBuffer holds " + std::to_string(table.LineBuffer[slot].size()) + " bytes");
      }
      const size_t body = table.Mails[slot].Body.size();
      if ((body > largestMessage && !Failing()) || body > limits::MaxMessageSize) {
        Fail("Body holds " + std::to_string(body) + " bytes; the largest message had " +
             std::to_string(largestMessage));
      }
      // (A failed allocation may leave a session waiting for a login the reference has seen
      // decided, its text piling up in the socket.)
      if (!Failing() && table.Received[slot].size() > largestArrival_) {
        Fail("Received outgrew the arrivals");
      }
      const auto& recipients = table.Sessions[slot].Session.Transaction.Recipients;
      if (recipients.size() > limits::MaxRecipients) {
        Fail("a transaction holds " + std::to_string(recipients.size()) + " recipients");
      }
    }
  }

  // Only complete spool files, one for each message announced: nothing a failure left behind.
  // (A message under way is written as it arrives: while a session is in its data, its
  // temporary files are there, under no spool name.)
  void CheckSpool() {
    const bool inData = std::any_of(connections_.begin(), connections_.end(),
                                    [](const Connection& c) { return c.reference.InData(); });
    size_t named = 0;
    for (const auto& path : platform_.FakeFiles().Paths()) {
      if (inData && path.starts_with(TemporaryPrefix)) continue;
      if (std::find(announced_.begin(), announced_.end(), path) == announced_.end()) {
        Fail("a file in the spool that was never announced: " + path);
      }
      if (!IsSpoolName(path)) Fail("an announced file with no spool name: " + path);
      ++named;
    }
    if (named != announced_.size()) Fail("an announced spool file has gone");
  }
  static constexpr std::string_view TemporaryPrefix = "/spool/.spool-";

  static bool IsSpoolName(const std::string& path) {
    const std::string_view dir = "/spool/MS";
    if (!path.starts_with(dir) || !path.ends_with(".IN")) return false;
    const std::string digits = path.substr(dir.size(), path.size() - dir.size() - 3);
    if (digits.empty() || digits.size() > 6 || digits[0] == '0') return false;
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  }

  Outcome Finish() {
    for (size_t i = 0; i < connections_.size(); ++i) {
      const std::string& sent = connections_[i].client.Transcript();
      if (sent != connections_[i].reference.Replies()) {
        Fail("connection " + std::to_string(i) + " received\n" + Escaped(sent) +
             "\nwhere the reference expects\n" + Escaped(connections_[i].reference.Replies()));
      }
      outcome_.transcripts.push_back(sent);
    }
    // Each connection's messages, in its order (those of different connections that a wait
    // released in one turn may come in either order).
    for (size_t i = 0; i < connections_.size(); ++i) {
      std::vector<Message> got;
      for (size_t k = 0; k < outcome_.delivered.size(); ++k) {
        if (deliveredBy_[k] == static_cast<int>(i)) got.push_back(outcome_.delivered[k]);
      }
      const std::vector<Message>& expected = connections_[i].reference.Delivered();
      if (got != expected) {
        Fail("connection " + std::to_string(i) + ": " + std::to_string(got.size()) +
             " messages delivered where the reference delivers " + std::to_string(expected.size()) +
             Differences(got, expected));
      }
    }
    return outcome_;
  }

  static std::string Differences(const std::vector<Message>& got,
                                 const std::vector<Message>& expected) {
    std::string text;
    const size_t n = std::max(got.size(), expected.size());
    for (size_t i = 0; i < n; ++i) {
      auto show = [](const std::vector<Message>& v, size_t k) {
        return k < v.size() ? Escaped(v[k].from + "|" + v[k].to + "|" + v[k].body) : "(none)";
      };
      if (i < got.size() && i < expected.size() && got[i] == expected[i]) continue;
      text += "\n#" + std::to_string(i) + " got " + show(got, i) + "\n   want " + show(expected, i);
    }
    return text;
  }

  static std::string Escaped(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
      if (c == '\r') {
        out += "\\r";
      } else if (c == '\n') {
        out += "\\n\n";
      } else if (c < 32 || c >= 127) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        out += hex;
      } else {
        out += static_cast<char>(c);
      }
    }
    return out.size() > 4000 ? out.substr(0, 4000) + "..." : out;
  }

  const Script& script_;
  Feed feed_;
  std::minstd_rand random_;
  AllocationFailure failure_;
  uint64_t allocations_ = 0;
  // For each delivery: its connection, and its transcript's length then.
  std::vector<std::pair<int, size_t>> acknowledgedAt_;
  std::array<bool, 6> failing_{};  // which of the spool's file operations fail (Files' Ops)
  bool listening_ = true;
  bool stressed_ = false;  // the server's stress, as the reference sees it
  std::vector<std::string> announced_;
  StageEvents stages_;  // the host's stage sink: it outlives the component that reads it
  // The platform outlives the component, whose controls it made.
  testkit::FakePlatform platform_;
  SMTPServer server_{platform_};
  std::vector<Connection> connections_;
  std::array<int, Clients> current_{-1, -1, -1};
  int active_ = -1;  // the connection whose arrivals are being handled
  int16_t lastConnections_ = 0;
  size_t largestArrival_ = 0;
  // For each connection: how many of the reference's messages were delivered; for each
  // delivery, its connection (-1: none could be told).
  std::vector<size_t> matched_;
  std::vector<size_t> waitedText_;  // for each connection: text sent during its current wait
  std::vector<std::string> sent_;   // for each connection: all its client sent
  std::vector<int> deliveredBy_;
  // The logins the host holds, with whether it will accept each.
  std::vector<std::pair<LoginDecision, bool>> held_;
  // The messages the host's stage sink holds, with whether it will refuse each.
  std::vector<std::pair<MessageDecision, bool>> heldMessages_;
  Outcome outcome_;
};

}  // namespace

Outcome Play(const Script& script, Feed feed, uint64_t seed, uint64_t* allocations) {
  Player player(script, feed, seed);
  Outcome outcome = player.Run();
  if (allocations) *allocations = player.Allocations();
  return outcome;
}

void PlayFailing(const Script& script, AllocationFailure failure) {
  Player(script, Feed::AsScripted, 0, failure).Run();
}

}  // namespace smtp::fuzz
