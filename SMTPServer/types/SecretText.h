// SecretText - bytes that must not outlive their use: a password, a decoded login.
//
// Its memory is overwritten with zeros before it is released or reused, and it never grows in
// place (which would leave a copy behind in memory handed back to the heap). Not copyable: a
// secret has one owner.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace smtp {

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) { Assign(text); }
  SecretText(SecretText&& other) noexcept
      : data_(std::move(other.data_)), size_(other.size_), room_(other.room_) {
    other.size_ = other.room_ = 0;
  }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      Clear();
      data_ = std::move(other.data_);
      size_ = other.size_;
      room_ = other.room_;
      other.size_ = other.room_ = 0;
    }
    return *this;
  }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { Clear(); }

  // Replaces the text (the old one wiped).
  void Assign(std::string_view text) {
    char* room = Room(text.size());
    for (size_t k = 0; k < text.size(); ++k) room[k] = text[k];
    size_ = text.size();
  }
  // Room for size bytes, to be written by the caller (the old text wiped); then Resize to what
  // was written.
  char* Room(size_t size) {
    Clear();
    if (size == 0) return nullptr;
    data_ = std::make_unique<char[]>(size);
    room_ = size_ = size;
    return data_.get();
  }
  // Shortens the text to size bytes (no more than it holds); what is cut off is wiped.
  void Resize(size_t size) {
    if (size >= size_) return;
    Wipe(data_.get() + size, size_ - size);
    size_ = size;
  }
  // Wipes and releases the text.
  void Clear() {
    if (data_) Wipe(data_.get(), room_);
    data_.reset();
    size_ = room_ = 0;
  }

  std::string_view View() const { return {data_.get(), size_}; }
  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }

  // Overwrites size bytes at text with zeros, in a way the compiler may not leave out.
  static void Wipe(char* text, size_t size) {
    volatile char* bytes = text;
    for (size_t k = 0; k < size; ++k) bytes[k] = 0;
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t room_ = 0;
};

}  // namespace smtp
