// The output forms every command shares: pretty JSON, aligned text tables
// and table timestamps. All write to standard output (or return text).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kyv {

// The value as pretty JSON (two-space indent) and one newline.
void print_json(const nlohmann::json& value);
void print_json(const nlohmann::ordered_json& value);

// The text print_json writes.
std::string json_text(const nlohmann::ordered_json& value);

// Rows as an aligned table: columns padded to their widest cell (counted in
// characters), joined by two spaces, trailing blanks trimmed.
std::string table_text(const std::vector<std::vector<std::string>>& rows);
void table(const std::vector<std::vector<std::string>>& rows);

// "YYYY-MM-DD HH:MM:SSZ" (no T) for seconds since the epoch.
std::string fmt_time(std::uint64_t seconds);

}  // namespace kyv
