// The output forms every command shares: pretty JSON, aligned text tables
// and table timestamps. All write to standard output (or return text).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kyv {

// The value as pretty JSON (two-space indent) and one newline.
void print_json(const nlohmann::json& value);
void print_json(const nlohmann::ordered_json& value);

// The text print_json writes.
std::string json_text(const nlohmann::ordered_json& value);

// Text from a daemon's answer made safe for one line of a terminal: bytes
// that are not UTF-8, C0 and C1 control characters and DEL become U+FFFD,
// so no answer can move the cursor, recolour the screen or forge a line.
std::string clean(std::string_view text);

// One line on standard error: the text cleaned, then a newline. Every note,
// warning and hint built from an answer goes through it.
void note(std::string_view line);
// The text `note` writes.
std::string note_line(std::string_view line);

// Rows as an aligned table: columns padded to their widest cell (counted in
// characters), joined by two spaces, trailing blanks trimmed. Cells are
// cleaned first.
std::string table_text(const std::vector<std::vector<std::string>>& rows);
void table(const std::vector<std::vector<std::string>>& rows);

// Multi-line free text from an answer: each line cleaned as by `clean`,
// the line feeds kept.
std::string clean_lines(std::string_view text);

// The one rule by which answer values become printed text: null is empty,
// a string its content, anything else its compact JSON.
std::string s(const nlohmann::json& v);
// Lenient readers of answers: a member of a non-object is null; a list is
// empty unless it is an array; an unsigned integer only when the value is
// a whole JSON number.
const nlohmann::json& member(const nlohmann::json& v, std::string_view key);
const nlohmann::json& list_of(const nlohmann::json& v, std::string_view key);
std::optional<std::uint64_t> unsigned_of(const nlohmann::json& v);

// "YYYY-MM-DD HH:MM:SSZ" (no T) for seconds since the epoch.
std::string fmt_time(std::uint64_t seconds);

}  // namespace kyv
