// JsonString - each byte as its code point, escaped through a table eight bytes at a time.
#include "host/JsonString.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>

namespace smtp::host {

namespace {
constexpr char Hex[] = "0123456789abcdef";

// What one byte becomes inside a JSON string, padded to eight bytes so that it is copied whole.
struct Escaped {
  char text[7];
  uint8_t size;
};
static_assert(sizeof(Escaped) == 8);

constexpr std::array<Escaped, 256> JsonEscapes = [] {
  std::array<Escaped, 256> table{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    Escaped& e = table[byte];
    auto two = [&](char a, char b) {
      e.text[0] = a;
      e.text[1] = b;
      e.size = 2;
    };
    switch (byte) {
      case '"':
        two('\\', '"');
        break;
      case '\\':
        two('\\', '\\');
        break;
      case '\b':
        two('\\', 'b');
        break;
      case '\f':
        two('\\', 'f');
        break;
      case '\n':
        two('\\', 'n');
        break;
      case '\r':
        two('\\', 'r');
        break;
      case '\t':
        two('\\', 't');
        break;
      default:
        if (byte < 0x20) {
          const char text[] = {'\\', 'u', '0', '0', Hex[byte >> 4], Hex[byte & 0xF]};
          std::copy(std::begin(text), std::end(text), e.text);
          e.size = 6;
        } else if (byte < 0x80) {
          e.text[0] = static_cast<char>(byte);
          e.size = 1;
        } else {
          two(static_cast<char>(0xC0 | (byte >> 6)), static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
  }
  return table;
}();

// Whether none of eight bytes needs escaping: none is above 127, below 0x20, '"' or '\\'.
bool EightPlain(const unsigned char* in) {
  constexpr uint64_t Ones = 0x0101010101010101, Highs = 0x8080808080808080;
  uint64_t x;
  std::memcpy(&x, in, 8);
  auto hasZero = [](uint64_t v) { return (v - Ones) & ~v; };
  const uint64_t below = (x - Ones * 0x20) & ~x;
  return ((x | below | hasZero(x ^ (Ones * '"')) | hasZero(x ^ (Ones * '\\'))) & Highs) == 0;
}
}  // namespace

std::string BytesAsCodePoints(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() + bytes.size() / 8);
  for (unsigned char byte : bytes) {
    if (byte < 0x80) {
      text.push_back(static_cast<char>(byte));
    } else {
      text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return text;
}

size_t EscapeJsonPiece(std::string_view bytes, char* out, size_t room, size_t& written) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* in = begin;
  const auto* const end = begin + bytes.size();
  char* at = out;
  char* const full = out + room;
  // Eight bytes a turn: copied as they are when none needs escaping, else each by the table. Each
  // escape is copied whole (eight bytes), so it needs that much room even when it is shorter.
  while (end - in >= 8 && full - at >= static_cast<ptrdiff_t>(8 * sizeof(Escaped))) {
    if (EightPlain(in)) {
      std::memcpy(at, in, 8);
      at += 8;
    } else {
      for (int i = 0; i < 8; ++i) {
        const Escaped& escaped = JsonEscapes[in[i]];
        std::memcpy(at, &escaped, sizeof escaped);
        at += escaped.size;
      }
    }
    in += 8;
  }
  while (in != end && full - at >= static_cast<ptrdiff_t>(sizeof(Escaped))) {
    const Escaped& escaped = JsonEscapes[*in++];
    std::memcpy(at, &escaped, sizeof escaped);
    at += escaped.size;
  }
  written = static_cast<size_t>(at - out);
  return static_cast<size_t>(in - begin);
}

std::string JsonInside(std::string_view bytes) {
  std::ostringstream out;
  WriteJsonString(out, bytes);
  return std::move(out).str();
}

void WriteJsonString(std::ostream& out, std::string_view bytes) {
  if (bytes.empty()) return;
  const size_t room = std::min(JsonPieceRoom, bytes.size() * 6 + 8 * sizeof(Escaped));
  const auto buffer = std::make_unique_for_overwrite<char[]>(room);
  while (!bytes.empty() && out) {
    size_t written = 0;
    bytes.remove_prefix(EscapeJsonPiece(bytes, buffer.get(), room, written));
    out.write(buffer.get(), static_cast<std::streamsize>(written));
  }
}

}  // namespace smtp::host
