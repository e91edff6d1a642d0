#include "kyv_apps/s3/xml.h"

#include <fmt/format.h>

#include "kyv_core/text.h"

namespace kyv_apps::s3::xml {

namespace {

// The entities a reply may hold and what each stands for.
struct Entity {
  std::string_view name;
  char c;
};
constexpr Entity kEntities[] = {{"&lt;", '<'},    {"&gt;", '>'},   {"&quot;", '"'}, {"&apos;", '\''},
                                {"&#34;", '"'},  {"&#39;", '\''}, {"&amp;", '&'}};

}  // namespace

std::optional<std::string> xml_text(std::string_view text, std::string_view tag) {
  const std::string open = fmt::format("<{}>", tag);
  const std::string close = fmt::format("</{}>", tag);
  const std::size_t a = text.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  const std::size_t from = a + open.size();
  const std::size_t b = text.find(close, from);
  if (b == std::string_view::npos) return std::nullopt;
  return xml_unescape(text.substr(from, b - from));
}

std::vector<std::string_view> xml_blocks(std::string_view text, std::string_view tag) {
  const std::string open = fmt::format("<{}>", tag);
  const std::string close = fmt::format("</{}>", tag);
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (true) {
    const std::size_t a = text.find(open, at);
    if (a == std::string_view::npos) break;
    const std::size_t from = a + open.size();
    const std::size_t b = text.find(close, from);
    if (b == std::string_view::npos) break;
    out.push_back(text.substr(from, b - from));
    at = b + close.size();
  }
  return out;
}

// One pass: what an entity stands for is never read again, so "&amp;lt;"
// is "&lt;", and a reply of many entities costs its length, not its length
// times their number.
std::string xml_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t amp = text.find('&', at);
    out.append(text.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at));
    if (amp == std::string_view::npos) break;
    at = amp + 1;
    char c = '&';
    for (const Entity& e : kEntities) {
      if (text.substr(amp).starts_with(e.name)) {
        c = e.c;
        at = amp + e.name.size();
        break;
      }
    }
    out.push_back(c);
  }
  return out;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string printable(std::string_view bytes) {
  const std::string utf8 = kyv_core::text::lossy_utf8(bytes);
  std::string out;
  out.reserve(utf8.size());
  for (unsigned char c : utf8) {
    if (c < 0x20 || c == 0x7f) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += fmt::format("\\u{{{:x}}}", c);
      }
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string s3_error(std::string_view body) {
  const std::string code = xml_text(body, "Code").value_or("");
  const std::string message = xml_text(body, "Message").value_or("");
  if (!code.empty() || !message.empty()) return printable(fmt::format("{}: {}", code, message));
  // The first 300 characters, not bytes.
  const std::string utf8 = kyv_core::text::lossy_utf8(body);
  std::size_t end = 0;
  for (std::size_t count = 0; end < utf8.size() && count < 300; ++count) {
    const auto c = static_cast<unsigned char>(utf8[end]);
    end += c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
  }
  return printable(std::string_view(utf8).substr(0, std::min(end, utf8.size())));
}

}  // namespace kyv_apps::s3::xml
