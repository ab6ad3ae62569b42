// JsonFilePropBag - the settings document in nlohmann-json, read whole and saved whole.
#include "os/JsonFilePropBag.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "os/AtomicFile.h"
#include "os/RegularFile.h"

namespace smtp {

// Ordered, so the file lists the keys in the order they were first written.
struct JsonFilePropBag::Document {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
};

namespace {

std::string Quoted(const std::filesystem::path& file) {
  return "\"" + file.string() + "\"";
}

[[noreturn]] void Refuse(const std::filesystem::path& file, const std::string& reason) {
  throw SMTPError(ErrorNumber::InvalidFileFormat, "Settings file " + Quoted(file) + " " + reason);
}

// The file's text, or nothing when there is no such file (see os/RegularFile.h).
std::optional<std::string> ReadWholeFile(const std::filesystem::path& file) {
  auto read = os::ReadRegularFile(file, JsonFilePropBag::MaxFileSize);
  if (auto* text = std::get_if<std::string>(&read)) return std::move(*text);
  const auto& refusal = std::get<os::FileRefusal>(read);
  switch (refusal.why) {
    case os::FileRefusal::Why::Missing:
      return std::nullopt;
    case os::FileRefusal::Why::Unreadable:
      throw SMTPError(ErrorNumber::FileError,
                      "Cannot read settings file " + Quoted(file) + ": " + refusal.reason);
    case os::FileRefusal::Why::NotRegular:
      throw SMTPError(ErrorNumber::FileError,
                      "Settings file " + Quoted(file) + " " + refusal.reason);
    case os::FileRefusal::Why::TooLarge:
      break;
  }
  Refuse(file, refusal.reason + " a settings file may hold");
}

// "line L, column C" of the character at which the parser gave up (byte is 1-based).
std::string Position(const std::string& text, size_t byte) {
  size_t offset = std::min(byte == 0 ? 0 : byte - 1, text.size());
  auto before = std::string_view(text).substr(0, offset);
  size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  size_t lineStart = before.rfind('\n');
  size_t column = offset - (lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The parser's own words without its prefix and position ("... parse error at ...: ").
std::string Reason(const nlohmann::json::parse_error& e) {
  std::string_view what = e.what();
  auto start = what.find("parse error");
  auto colon = start == std::string_view::npos ? start : what.find(": ", start);
  return std::string(colon == std::string_view::npos ? what : what.substr(colon + 2));
}

nlohmann::ordered_json Parse(const std::filesystem::path& file, const std::string& text) {
  nlohmann::ordered_json json;
  // Refused while it is read, before it is built: the save would grow with the depth squared.
  auto depth = [&](int enclosing, nlohmann::json::parse_event_t event, nlohmann::ordered_json&) {
    using Event = nlohmann::json::parse_event_t;
    if ((event == Event::object_start || event == Event::array_start) &&
        enclosing >= JsonFilePropBag::MaxDepth) {
      Refuse(file, "nests deeper than " + std::to_string(JsonFilePropBag::MaxDepth) + " levels");
    }
    return true;
  };
  try {
    json = nlohmann::ordered_json::parse(text, depth);
  } catch (const nlohmann::json::parse_error& e) {
    throw SMTPError(ErrorNumber::InvalidFileFormat, "Settings file " + Quoted(file) +
                                                        " is not valid JSON at " +
                                                        Position(text, e.byte) + ": " + Reason(e));
  }
  if (!json.is_object()) {
    throw SMTPError(ErrorNumber::InvalidFileFormat, "Settings file " + Quoted(file) +
                                                        " holds a JSON " + json.type_name() +
                                                        ", not an object of settings");
  }
  return json;
}

// The key of the form that keeps a text that is not UTF-8: each byte as the character of the
// same number, U+0000 to U+00FF.
constexpr const char* BytesKey = "bytes";

bool IsUtf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

std::string BytesAsCharacters(const std::string& text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | (byte >> 6));
      out += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return out;
}

// The bytes back; nothing when a character lies above U+00FF.
std::optional<std::string> CharactersAsBytes(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out += text[i];
    } else if ((lead == 0xC2 || lead == 0xC3) && i + 1 < text.size()) {
      out +=
          static_cast<char>(((lead & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

Variant FromJson(const nlohmann::ordered_json& value, const std::filesystem::path& file,
                 const std::string& key) {
  using Type = nlohmann::json::value_t;
  if (value.is_object() && value.size() == 1 && value.contains(BytesKey) &&
      value[BytesKey].is_string()) {
    if (auto bytes = CharactersAsBytes(value[BytesKey].get<std::string>())) return Variant(*bytes);
    throw SMTPError(ErrorNumber::InvalidFileFormat,
                    "Settings file " + Quoted(file) + ": \"" + key +
                        "\" holds a character above U+00FF in its \"bytes\" text");
  }
  switch (value.type()) {
    case Type::null:
      return {};
    case Type::boolean:
      return Variant::Boolean(value.get<bool>());
    case Type::string:
      return Variant(value.get<std::string>());
    case Type::number_integer:
    case Type::number_unsigned:
      if (value >= INT16_MIN && value <= INT16_MAX) return Variant::Integer(value.get<int16_t>());
      if (value >= INT32_MIN && value <= INT32_MAX) return Variant::Long(value.get<int32_t>());
      return Variant::Double(value.get<double>());
    case Type::number_float:
      return Variant::Double(value.get<double>());
    default:
      throw SMTPError(ErrorNumber::TypeMismatch, "Settings file " + Quoted(file) + ": \"" + key +
                                                     "\" holds a JSON " + value.type_name() +
                                                     ", not a single value");
  }
}

nlohmann::ordered_json ToJson(const Variant& value) {
  switch (value.Type()) {
    case VarType::Empty:
      return nullptr;
    case VarType::Integer:
      return value.ToInteger();
    case VarType::Long:
      return value.ToLong();
    case VarType::Double:
      return value.ToDouble();
    case VarType::Boolean:
      return IsTrue(value.ToBoolean());
    case VarType::String: {
      const std::string& text = *value.StringValue();
      if (IsUtf8(text)) return text;
      return {{BytesKey, BytesAsCharacters(text)}};
    }
  }
  return nullptr;
}

}  // namespace

JsonFilePropBag::JsonFilePropBag(std::filesystem::path File)
    : file_(std::move(File)), doc_(std::make_unique<Document>()) {
  auto text = ReadWholeFile(file_);
  existed_ = text.has_value();
  if (existed_) doc_->json = Parse(file_, *text);
}

JsonFilePropBag::~JsonFilePropBag() = default;

Variant JsonFilePropBag::Read(const std::string& Name, const Variant& DefaultValue) {
  auto entry = doc_->json.find(Name);
  return entry == doc_->json.end() ? DefaultValue : FromJson(*entry, file_, Name);
}

void JsonFilePropBag::Write(const std::string& Name, const Variant& Value, const Variant&) {
  doc_->json[Name] = ToJson(Value);
}

std::vector<std::string> JsonFilePropBag::Keys() const {
  std::vector<std::string> keys;
  for (const auto& entry : doc_->json.items()) keys.push_back(entry.key());
  return keys;
}

void JsonFilePropBag::Save() const {
  const std::string text = doc_->json.dump(2) + "\n";
  if (text.size() > MaxFileSize) {
    throw SMTPError(ErrorNumber::InvalidArgument,
                    "Cannot save settings file " + Quoted(file_) + ": it would hold " +
                        std::to_string(text.size()) + " bytes, more than the " +
                        std::to_string(MaxFileSize) + " a settings file may hold");
  }
  WriteFileAtomically(file_, text);
}

}  // namespace smtp
