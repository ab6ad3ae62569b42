// ReadRooms - the spare rooms, the largest taken first.
#include "os/ReadRooms.h"

#include <algorithm>
#include <utility>

namespace smtp::os {

namespace {
bool Smaller(const std::string& a, const std::string& b) {
  return a.size() < b.size();
}
}  // namespace

std::string ReadRooms::Take() {
  if (rooms_.empty()) return {};
  const auto largest = std::max_element(rooms_.begin(), rooms_.end(), Smaller);
  // Both searches scan the whole vector, so order carries no meaning and the last room can fill
  // the gap without shifting the others. When the largest is itself the last, pop_back discards
  // what the self-move leaves.
  std::string room = std::move(*largest);
  *largest = std::move(rooms_.back());
  rooms_.pop_back();
  return room;
}

void ReadRooms::Give(std::string room) {
  // Rooms compete by size, but this limit is on capacity, the memory a room really holds.
  if (room.empty() || room.capacity() > kLargest) return;
  if (rooms_.size() < kKept) return rooms_.push_back(std::move(room));
  const auto smallest = std::min_element(rooms_.begin(), rooms_.end(), Smaller);
  if (smallest->size() < room.size()) *smallest = std::move(room);
}

}  // namespace smtp::os
