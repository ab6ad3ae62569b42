// Reply - the lines of a reply, and the check of a host's.
#include "SMTPServer/wire/Reply.h"

#include <algorithm>

namespace smtp {
namespace {

bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 32 || u == 127;
  });
}

// "D.S.D": the class digit, then a subject and a detail of one to three digits each.
bool IsEnhancedCode(std::string_view code, char reply) {
  if (code.size() < 5 || code[0] != reply || code[1] != '.') return false;
  size_t at = 2;
  for (int part = 0; part < 2; ++part) {
    const size_t start = at;
    while (at < code.size() && code[at] >= '0' && code[at] <= '9') ++at;
    if (at == start || at - start > 3) return false;
    if (part == 0 && (at == code.size() || code[at++] != '.')) return false;
  }
  return at == code.size();
}

void AppendLine(std::string& out, const char code[3], char separator, std::string_view enhanced,
                std::string_view text) {
  out.append(code, 3);
  if (text.empty() && enhanced.empty() && separator == ' ' && code[0] != '3') {
    out.append("\r\n");
    return;
  }
  out.push_back(separator);
  out.append(enhanced);
  if (!enhanced.empty() && !text.empty()) out.push_back(' ');
  out.append(text).append("\r\n");
}

}  // namespace

void AppendReply(std::string& out, const Reply& reply, ReplyStyle style) {
  if (!reply.Plain.empty() && (!style.Enhanced || reply.Enhanced.empty())) {
    out.append(reply.Plain).append("\r\n");
    return;
  }
  const char code[3] = {static_cast<char>('0' + reply.Code / 100 % 10),
                        static_cast<char>('0' + reply.Code / 10 % 10),
                        static_cast<char>('0' + reply.Code % 10)};
  const std::string_view enhanced = style.Enhanced ? reply.Enhanced : std::string_view();
  std::string_view text = reply.Text;
  for (size_t end; (end = text.find("\r\n")) != std::string_view::npos;) {
    AppendLine(out, code, '-', enhanced, text.substr(0, end));
    text.remove_prefix(end + 2);
  }
  AppendLine(out, code, ' ', enhanced, text);
}

HostText SplitHostText(std::string_view text) {
  const size_t end = std::min(text.find(' '), text.size());
  const std::string_view first = text.substr(0, end);
  if (first.empty() || !IsEnhancedCode(first, first[0]) || first[0] == '3') return {{}, text};
  return {first, text.substr(std::min(end + 1, text.size()))};
}

Reply Of(const HostReply& reply, ReplyStyle style) {
  const auto code = static_cast<uint16_t>(reply.Code);
  const HostText split = SplitHostText(reply.Text);
  if (!style.Enhanced) return Reply::Built(code, split.Text);
  std::string_view own = reply.Enhanced.empty() ? split.Enhanced : reply.Enhanced;
  const char digit = static_cast<char>('0' + code / 100 % 10);
  if (!IsEnhancedCode(own, digit)) {
    static constexpr std::string_view Generic[] = {"2.0.0", "4.0.0", "5.0.0"};
    own = digit == '2' ? Generic[0] : digit == '4' ? Generic[1] : Generic[2];
  }
  return Reply::Built(code, split.Text, own);
}

bool IsRefusal(const HostReply& reply) {
  if (reply.Code < 400 || reply.Code > 599) return false;
  if (HasControl(reply.Text) || HasControl(reply.Enhanced)) return false;
  std::string line;
  AppendReply(line, Reply::Built(static_cast<uint16_t>(reply.Code), reply.Text, reply.Enhanced),
              ReplyStyle{.Enhanced = true});
  return line.size() - 2 <= 512;
}

bool IsSendable(const MessageVerdict& verdict) {
  if (!IsRefusal(verdict.Refusal())) return false;
  return std::all_of(verdict.Further().begin(), verdict.Further().end(), [&](const HostReply& r) {
    return r.Code == verdict.Refusal().Code && r.Enhanced == verdict.Refusal().Enhanced &&
           IsRefusal(r);
  });
}

Reply ReplyOf(const MessageVerdict& verdict, ReplyStyle style, std::string& text) {
  Reply reply = Of(verdict.Refusal(), style);
  text.assign(reply.Text);
  for (const HostReply& line : verdict.Further()) {
    text.append("\r\n").append(SplitHostText(line.Text).Text);
  }
  reply.Text = text;
  return reply;
}

}  // namespace smtp
