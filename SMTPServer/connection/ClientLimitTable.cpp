// ClientLimitTable - the checks of the settings, the windows, the entries and their eviction.
#include "SMTPServer/connection/ClientLimitTable.h"

#include <algorithm>
#include <random>
#include <string>
#include <string_view>

#include "SMTPServer/types/SMTPError.h"

namespace smtp {

namespace {

// Counts what each client does and refuses it past its limits, under one mutex. An address becomes
// a key, which index_ maps to a slot in entries_; slots are chained by index from oldest_ to
// newest_, and Find moves the one it touches to the newest end, so Evict can start at the other.
// Admit counts a session that Release must later give back, while the remaining checks use the key
// Admit returned. Private helpers take no lock themselves, so their callers must hold it once the
// table is shared.
bool MappedV4(const IpAddress& address) {
  const auto& b = address.Bytes;
  return address.V6 && std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) &&
         b[10] == 0xff && b[11] == 0xff;
}

// The address with every bit past prefix cleared.
IpAddress Masked(IpAddress address, int prefix) {
  // Works bit by bit, so a prefix need not end on a byte: with 60, bits 60 to 63 clear the low
  // half of byte 7, and bytes 8 to 15 become zero.
  for (int bit = prefix; bit < 128; ++bit) {
    address.Bytes[static_cast<size_t>(bit / 8)] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
  }
  return address;
}

}  // namespace

bool ClientLimitTable::Window::Take(Time now, Time length, uint32_t limit) {
  if (limit == 0) return true;
  // The window opens at its first event rather than on the clock's minute. With a limit of 30 and
  // a first event at 0 ms, a 31st at 59,999 ms is refused, and one at 60,000 ms opens a new
  // window. Refused events neither count nor prolong it.
  if (Count == 0 || now - Start >= length) {
    Start = now;
    Count = 0;
  }
  if (Count >= limit) return false;
  ++Count;
  return true;
}

uint32_t ClientLimitTable::Window::Within(Time now, Time length) const {
  return now - Start >= length ? 0 : Count;
}

size_t ClientLimitTable::KeyHash::operator()(const ClientKey& key) const {
  // Seeded per table, so a flood cannot choose addresses that all fall into one bucket.
  uint64_t hash = Seed ^ (key.Network.V6 ? 0x9e3779b97f4a7c15u : 0);
  for (uint8_t byte : key.Network.Bytes) {
    hash = (hash ^ byte) * 0x100000001b3u;
    // Multiplication carries only upward, so the shift feeds high bits back into the low ones.
    hash ^= hash >> 29;
  }
  return static_cast<size_t>(hash);
}

ClientLimitTable::Rules ClientLimitTable::Checked(const ClientLimitSettings& settings) {
  Rules rules{settings, {}};
  for (const std::string& text : settings.Exempt) {
    const auto network = IpNetwork::Parse(text);
    if (!network) {
      throw SMTPError(ErrorNumber::InvalidArgument, "exempt client " + IpNetwork::Refusal(text));
    }
    rules.Exempt.push_back(*network);
  }
  if (settings.Ipv6Prefix < 1 || settings.Ipv6Prefix > 128) {
    throw SMTPError(ErrorNumber::InvalidArgument,
                    "an IPv6 client prefix of " + std::to_string(settings.Ipv6Prefix) +
                        " bits names no client; use 1 to 128 (64: a client's network)");
  }
  if (settings.TableSize == 0) {
    throw SMTPError(ErrorNumber::InvalidArgument,
                    "a table of 0 clients could count none; give it room for at least 1");
  }
  return rules;
}

ClientLimitTable::ClientLimitTable(const ClientLimitSettings& settings)
    : rules_(Checked(settings)), index_(0, KeyHash{std::random_device{}()}) {
  // The table size is only a ceiling, so the room reserved up front stops at 65,536 clients.
  index_.reserve(std::min<size_t>(settings.TableSize, 1 << 16));
}

void ClientLimitTable::Replace(const ClientLimitSettings& settings) {
  // Checked before locking: settings that throw leave the old rules in force, and other threads do
  // not wait for the parsing.
  Rules rules = Checked(settings);
  std::lock_guard lock(mutex_);
  rules_ = std::move(rules);
  while (index_.size() > rules_.Settings.TableSize && oldest_ != NoEntry) Evict();
}

ClientLimitSettings ClientLimitTable::Settings() const {
  std::lock_guard lock(mutex_);
  return rules_.Settings;
}

std::optional<ClientKey> ClientLimitTable::KeyOf(const IpAddress& address) const {
  for (const IpNetwork& network : rules_.Exempt) {
    if (network.Contains(address)) return std::nullopt;
  }
  if (!address.V6) return ClientKey{Masked(address, 32)};
  // Must come before the IPv6 masking: mapped addresses share their first 96 bits, so a prefix of
  // 64 would count all IPv4 clients as one.
  if (MappedV4(address)) return ClientKey{IpAddress::V4(address.Bytes.data() + 12)};
  return ClientKey{Masked(address, rules_.Settings.Ipv6Prefix)};
}

// Lasts a minute from the latest client turned away, and each further one renews it.
bool ClientLimitTable::Crowded(Time now) const {
  return turnedAway_ && now - *turnedAway_ < Minute && slots_ > 0;
}

ClientLimitTable::Admission ClientLimitTable::Admit(const IpAddress& address, Time now) {
  std::lock_guard lock(mutex_);
  Admission admission{std::nullopt, KeyOf(address)};
  if (!admission.Key) return admission;
  // This reference points into entries_, which another Find may reallocate, so it must not be kept
  // across one.
  Entry& entry = Find(*admission.Key);
  const ClientLimitSettings& limits = rules_.Settings;
  // Counted before the session checks, so a connection refused by those still uses up part of the
  // minute's allowance.
  if (!entry.Connections.Take(now, Minute, limits.ConnectionsPerMinute)) {
    admission.Refused = LimitKind::Connections;
  } else if (limits.Sessions > 0 && entry.Sessions >= limits.Sessions) {
    // With 10 slots, a client already holding 5 sessions is refused here. The minimum of 1 matters
    // for a single slot, where half rounds down to 0 and would refuse even clients holding none.
    admission.Refused = LimitKind::Sessions;
  } else if (Crowded(now) && entry.Sessions >= static_cast<uint32_t>(std::max(1, slots_ / 2))) {
    admission.Refused = LimitKind::HalfOfSlots;
  }
  if (admission.Refused) {
    Hit(*admission.Refused);
    // No session was counted, so the caller gets no key to release.
    admission.Key.reset();
    return admission;
  }
  ++entry.Sessions;
  return admission;
}

// Looks the client up with Existing, not Find, so a session's end neither creates an entry nor
// makes the client count as recently heard of.
void ClientLimitTable::Release(const ClientKey& key) {
  std::lock_guard lock(mutex_);
  // Forgotten meanwhile (a table smaller than the sessions): nothing to release.
  if (Entry* entry = Existing(key); entry && entry->Sessions > 0) --entry->Sessions;
}

bool ClientLimitTable::Message(const ClientKey& key, Time now) {
  std::lock_guard lock(mutex_);
  if (Find(key).Messages.Take(now, Minute, rules_.Settings.MessagesPerMinute)) return true;
  Hit(LimitKind::Messages);
  return false;
}

bool ClientLimitTable::Recipient(const ClientKey& key, Time now) {
  std::lock_guard lock(mutex_);
  if (Find(key).Recipients.Take(now, Minute, rules_.Settings.RecipientsPerMinute)) return true;
  Hit(LimitKind::Recipients);
  return false;
}

void ClientLimitTable::LoginRefused(const ClientKey& key, Time now) {
  std::lock_guard lock(mutex_);
  Window& refused = Find(key).RefusedLogins;
  // Counted whatever the limit, so one set later applies to the hour behind it.
  if (refused.Count == 0 || now - refused.Start >= Hour) refused = Window{now, 0};
  refused.Count = refused.Count == UINT32_MAX ? refused.Count : refused.Count + 1;
}

bool ClientLimitTable::MayLogIn(const ClientKey& key, Time now) {
  std::lock_guard lock(mutex_);
  const uint32_t limit = rules_.Settings.FailedLoginsPerHour;
  // Asking counts nothing; only LoginRefused does. With a limit of 5, the fifth refusal brings the
  // count to 5 and this fails until an hour after the first refusal. A limit of 0 returns before
  // Find, so no entry is made.
  if (limit == 0 || Find(key).RefusedLogins.Within(now, Hour) < limit) return true;
  Hit(LimitKind::Logins);
  return false;
}

// ClientLimitShare passes a negative number when an instance leaves.
void ClientLimitTable::AddSlots(int slots) {
  std::lock_guard lock(mutex_);
  slots_ += slots;
}

void ClientLimitTable::TurnedAway(Time now) {
  std::lock_guard lock(mutex_);
  turnedAway_ = now;
}

// Needs no lock, as the counters are atomic.
uint64_t ClientLimitTable::Hits(LimitKind kind) const {
  return hits_[static_cast<size_t>(kind)].load();
}

size_t ClientLimitTable::Size() const {
  std::lock_guard lock(mutex_);
  return index_.size();
}

size_t ClientLimitTable::Capacity() const {
  std::lock_guard lock(mutex_);
  return rules_.Settings.TableSize;
}

ClientLimitTable::Entry* ClientLimitTable::Existing(const ClientKey& key) {
  const auto found = index_.find(key);
  return found == index_.end() ? nullptr : &entries_[found->second];
}

ClientLimitTable::Entry& ClientLimitTable::Find(const ClientKey& key) {
  if (const auto found = index_.find(key); found != index_.end()) {
    Unlink(found->second);
    LinkNewest(found->second);
    return entries_[found->second];
  }
  // Evicting puts a slot on free_, which the next step takes, so a full table reuses entries
  // instead of growing.
  if (index_.size() >= rules_.Settings.TableSize) Evict();
  uint32_t index;
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
    // Clears the previous client's counts, which the new one would otherwise inherit.
    entries_[index] = Entry();
  } else {
    index = static_cast<uint32_t>(entries_.size());
    entries_.emplace_back();
  }
  entries_[index].Key = key;
  index_.emplace(key, index);
  LinkNewest(index);
  return entries_[index];
}

void ClientLimitTable::Evict() {
  // Those holding sessions are passed over: there are no more of them than slots. Were every
  // one holding a session, the oldest is forgotten even so.
  uint32_t victim = oldest_;
  // Walks from oldest to newest: if A holds two sessions and the next, B, holds none, B goes
  // although A is older.
  for (uint32_t at = oldest_; at != NoEntry; at = entries_[at].Newer) {
    if (entries_[at].Sessions == 0) {
      victim = at;
      break;
    }
  }
  if (victim == NoEntry) return;
  Unlink(victim);
  index_.erase(entries_[victim].Key);
  free_.push_back(victim);
}

// At either end of the chain there is no neighbour to update, so newest_ or oldest_ itself moves
// to the adjoining entry.
void ClientLimitTable::Unlink(uint32_t index) {
  Entry& entry = entries_[index];
  (entry.Newer == NoEntry ? newest_ : entries_[entry.Newer].Older) = entry.Older;
  (entry.Older == NoEntry ? oldest_ : entries_[entry.Older].Newer) = entry.Newer;
  entry.Newer = entry.Older = NoEntry;
}

// The entry must be unlinked already, since both its links are overwritten. In an empty chain it
// becomes the oldest too.
void ClientLimitTable::LinkNewest(uint32_t index) {
  Entry& entry = entries_[index];
  entry.Older = newest_;
  entry.Newer = NoEntry;
  (newest_ == NoEntry ? oldest_ : entries_[newest_].Newer) = index;
  newest_ = index;
}

}  // namespace smtp
