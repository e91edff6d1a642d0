// The store's XML replies read by plain text search (no XML parser): the
// first element of a name, the blocks of a repeated element, the five
// entities, and the short detail of an error body.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyv_apps::s3::xml {

// The unescaped text between the first "<tag>" and the first "</tag>" after
// it; nothing when either is missing.
std::optional<std::string> xml_text(std::string_view text, std::string_view tag);
// The raw (not unescaped) insides of every "<tag>...</tag>" in order.
std::vector<std::string_view> xml_blocks(std::string_view text, std::string_view tag);
std::string xml_unescape(std::string_view text);
// "&", "<", ">" and the double quote escaped, for values we write.
std::string xml_escape(std::string_view text);

// "Code: Message" of an error body, else its first 300 characters. Safe to
// put in a log line: invalid UTF-8 is replaced and control characters are
// escaped.
std::string s3_error(std::string_view body);
// Bytes from the store made fit for one line of a message.
std::string printable(std::string_view bytes);

}  // namespace kyv_apps::s3::xml
