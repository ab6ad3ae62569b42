// ClientLimitTable - the counts behind the limits per client address, in bounded memory,
// shared by every instance given it (one per worker thread), so each count is their sum.
//
// A fixed number of clients is counted: a new one past TableSize takes the place of the one
// heard of least recently that holds no session, so a flood of addresses cannot grow it. Every
// call locks the table; times come from the caller's platform (Platform::SteadyTime).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "SMTPServer/connection/IpAddress.h"
#include "SMTPServer/types/ClientLimitSettings.h"

namespace smtp {

// Which limit turned a client away; each kind's hits are counted.
enum class LimitKind : uint8_t {
  Sessions,     // sessions at once
  HalfOfSlots,  // half of the slots while clients are turned away for want of one
  Connections,  // connections a minute
  Messages,     // MAIL a minute
  Recipients,   // RCPT a minute
  Logins,       // AUTH after too many refused logins in the hour
};
inline constexpr size_t LimitKindCount = 6;

// Who a client is counted as: its IPv4 address, or its IPv6 network (an IPv4-mapped IPv6
// address counts as its IPv4 one).
struct ClientKey {
  IpAddress Network;
  bool operator==(const ClientKey&) const = default;
};

class ClientLimitTable {
 public:
  using Time = std::chrono::milliseconds;
  static constexpr Time Minute{60'000};
  static constexpr Time Hour{3'600'000};

  // Throws SMTPError, naming it, for an exempt entry that is no address or network, an IPv6
  // prefix outside 1 to 128, or a table size of 0.
  explicit ClientLimitTable(const ClientLimitSettings& settings);
  ClientLimitTable(const ClientLimitTable&) = delete;
  ClientLimitTable& operator=(const ClientLimitTable&) = delete;

  // New settings from now on (a reload); the counts stay. Settings that the constructor would
  // refuse throw and the old ones stay. A smaller TableSize forgets the clients heard of least
  // recently that hold no session.
  void Replace(const ClientLimitSettings& settings);
  ClientLimitSettings Settings() const;

  // A new connection from address at now: Refused says which limit turned it away; otherwise
  // Key is set unless the client is exempt, and the session is counted until Release(Key).
  struct Admission {
    std::optional<LimitKind> Refused;
    std::optional<ClientKey> Key;
  };
  Admission Admit(const IpAddress& address, Time now);
  void Release(const ClientKey& key);
  // A MAIL, or a RCPT, of the client at now: whether it is within the limit (and counted).
  bool Message(const ClientKey& key, Time now);
  bool Recipient(const ClientKey& key, Time now);
  // A login of the client was refused at now; whether it may try another.
  void LoginRefused(const ClientKey& key, Time now);
  bool MayLogIn(const ClientKey& key, Time now);

  // The slots of the instances that share the table (for the half-of-slots rule), and a
  // client turned away for want of one.
  void AddSlots(int slots);
  void TurnedAway(Time now);

  // How often each limit turned a client away since the table was made.
  uint64_t Hits(LimitKind kind) const;
  // The clients counted now, and at most.
  size_t Size() const;
  size_t Capacity() const;

 private:
  // Events of one kind in the window begun at Start.
  struct Window {
    Time Start{};
    uint32_t Count = 0;
    // Counts one more within limit (0: none); false, uncounted, when the window is full.
    bool Take(Time now, Time length, uint32_t limit);
    uint32_t Within(Time now, Time length) const;
  };
  struct Entry {
    ClientKey Key;
    uint32_t Sessions = 0;
    Window Connections, Messages, Recipients, RefusedLogins;
    uint32_t Newer = NoEntry, Older = NoEntry;  // the order in which clients were heard of
  };
  struct KeyHash {
    uint64_t Seed = 0;
    size_t operator()(const ClientKey& key) const;
  };
  static constexpr uint32_t NoEntry = UINT32_MAX;
  struct Rules {
    ClientLimitSettings Settings;
    std::vector<IpNetwork> Exempt;
  };
  static Rules Checked(const ClientLimitSettings& settings);
  std::optional<ClientKey> KeyOf(const IpAddress& address) const;
  // The client's entry, made (and heard of now) if need be; the caller holds the lock.
  Entry& Find(const ClientKey& key);
  Entry* Existing(const ClientKey& key);
  // Makes room for one more: forgets the client heard of least recently without a session.
  void Evict();
  void Unlink(uint32_t index);
  void LinkNewest(uint32_t index);
  void Hit(LimitKind kind) { hits_[static_cast<size_t>(kind)].fetch_add(1); }
  bool Crowded(Time now) const;

  mutable std::mutex mutex_;
  Rules rules_;
  std::vector<Entry> entries_;  // never more than the table size; freed ones reused
  std::vector<uint32_t> free_;
  std::unordered_map<ClientKey, uint32_t, KeyHash> index_;
  uint32_t newest_ = NoEntry, oldest_ = NoEntry;
  int slots_ = 0;
  std::optional<Time> turnedAway_;  // the latest client turned away for want of a slot
  std::array<std::atomic<uint64_t>, LimitKindCount> hits_{};
};

// A session counted in a table, released as it goes (move-only).
class ClientHold {
 public:
  ClientHold() = default;
  ClientHold(std::shared_ptr<ClientLimitTable> table, ClientKey key)
      : table_(std::move(table)), key_(key) {}
  ~ClientHold() { Release(); }
  ClientHold(ClientHold&& other) noexcept : table_(std::move(other.table_)), key_(other.key_) {}
  ClientHold& operator=(ClientHold&& other) noexcept {
    if (this != &other) {
      Release();
      table_ = std::move(other.table_);
      key_ = other.key_;
    }
    return *this;
  }
  // The table, null when the session is counted in none (no limits, or an exempt client).
  ClientLimitTable* Table() const { return table_.get(); }
  const ClientKey& Key() const { return key_; }

 private:
  void Release() {
    if (table_) std::exchange(table_, nullptr)->Release(key_);
  }
  std::shared_ptr<ClientLimitTable> table_;
  ClientKey key_;
};

// An instance's slots, counted in a table's total while it uses it (move-only).
class ClientLimitShare {
 public:
  ClientLimitShare() = default;
  ClientLimitShare(std::shared_ptr<ClientLimitTable> table, int slots)
      : table_(std::move(table)), slots_(slots) {
    if (table_) table_->AddSlots(slots_);
  }
  ~ClientLimitShare() {
    if (table_) table_->AddSlots(-slots_);
  }
  ClientLimitShare(ClientLimitShare&& other) noexcept
      : table_(std::move(other.table_)), slots_(other.slots_) {}
  ClientLimitShare& operator=(ClientLimitShare&& other) noexcept {
    if (this != &other) {
      if (table_) table_->AddSlots(-slots_);
      table_ = std::move(other.table_);
      slots_ = other.slots_;
    }
    return *this;
  }
  const std::shared_ptr<ClientLimitTable>& Table() const { return table_; }

 private:
  std::shared_ptr<ClientLimitTable> table_;
  int slots_ = 0;
};

}  // namespace smtp
