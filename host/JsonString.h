// JsonString - bytes as the inside of a JSON string, each byte as the code point of the same value
// (U+0000 to U+00FF) in UTF-8, so that a reader recovers the exact bytes. Escaped as the JSON
// lines' serializer escapes (\" \\ \b \f \n \r \t, the other control characters \u00xx), and
// piece by piece, so that nothing the size of the text is held.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

namespace smtp::host {

// Each byte becomes the code point of the same value, in UTF-8 (not yet escaped).
std::string BytesAsCodePoints(std::string_view bytes);
// The room of a piece that the escaping below fills: 64 KiB.
inline constexpr size_t JsonPieceRoom = 64 * 1024;
// Escapes the front of bytes into out, which has room bytes (at least 64): returns how many
// bytes of the input it took, and sets written to what it put into out.
size_t EscapeJsonPiece(std::string_view bytes, char* out, size_t room, size_t& written);
// The inside of the JSON string of bytes, whole.
std::string JsonInside(std::string_view bytes);
// The inside of the JSON string of bytes, written into out in pieces of up to JsonPieceRoom.
void WriteJsonString(std::ostream& out, std::string_view bytes);

}  // namespace smtp::host
