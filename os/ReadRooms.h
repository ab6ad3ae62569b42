// ReadRooms - receive buffers that connections leave to each other, their sizes kept.
//
// A string's room cannot grow without being filled, so a fresh connection's first reads would
// pay for zeroing their room, and so would every read handed over whole. A room filled once (by
// zeros, or by text read and done with) goes to the next connection as it is: its reads fill
// nothing. What it held is never read again: a receive writes over it, and the count it returns
// says how much is new. The largest go first: a read shorter than its room hands over a room that
// size, which grows (and is filled) again. Logins leave nothing in it (the connection wipes what it
// copies out; the component wipes what it is handed).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace smtp::os {

class ReadRooms {
 public:
  // Rooms kept at most, and the largest kept: rooms go round between a loop's connections
  // (GetData gives one back, a read handed over takes one), so a few of a read's 64 KiB each
  // take up the slack; at most 4 MiB.
  static constexpr size_t kKept = 16;
  static constexpr size_t kLargest = size_t{256} << 10;

  // The largest room kept (of any size), or an empty string.
  std::string Take();
  // Keeps room for a later Take, unless it is too large to keep, or the rooms kept are as many
  // as kKept and none smaller (a smaller one goes in its place).
  void Give(std::string room);

 private:
  std::vector<std::string> rooms_;
};

}  // namespace smtp::os
