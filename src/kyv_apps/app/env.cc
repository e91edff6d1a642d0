/*
 * Reads .env text, or a map of names to values, into one list of lines and writes that list back
 * as text, JSON pairs or variables. A line is kept text (a comment or a blank), a plain value or
 * the name of a secret; secret values are not looked up here. Because edits work on that list,
 * comments and order last from parse through set and remove to render. The record codec at the end
 * picks parse or from_map by the node's shape and reports their errors at that node.
 */
#include "kyv_apps/app/env.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/secrets.h"
#include "kyv_core/text.h"

namespace kyv_apps::app::env {

using kyv_core::error::Error;
namespace text = kyv_core::text;

namespace {

// Carriage return counts as a blank, so one left by a CRLF line ending is trimmed like a space.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim_left(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim_right(std::string_view s) {
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool key_ok(std::string_view key) {
  if (key.empty() || (key.front() >= '0' && key.front() <= '9')) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Whether render may leave out the quotes. Blanks, quotes, # and $ are not in the set, since parse
// could cut, unwrap or take them for a secret reference; an empty value is written as KEY="".
bool bare_ok(std::string_view v) {
  if (v.empty()) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("%+,-./:=@_").find(c) != std::string_view::npos;
  });
}

Error at_line(std::size_t line, std::string_view what) {
  return Error::invalid(fmt::format("line {}: {}", line, what));
}

// The secret NAME of an unquoted value of exactly the form ${{secret.NAME}}.
std::optional<std::string> secret_ref(std::string_view v) {
  constexpr std::string_view open = "${{secret.";
  constexpr std::string_view close = "}}";
  // The size test keeps the two markers from overlapping and the length below from wrapping under
  // zero. For ${{secret.DB}}, 14 characters, the name is the 2 after the first 10. An empty name
  // passes here and is left to validate_name.
  if (v.size() < open.size() + close.size() || !v.starts_with(open) || !v.ends_with(close)) return std::nullopt;
  return std::string(v.substr(open.size(), v.size() - open.size() - close.size()));
}

// Whether what follows a closing quote is only blanks or a "#" comment.
bool tail_ok(std::string_view rest) {
  rest = trim_left(rest);
  return rest.empty() || rest.front() == '#';
}

}  // namespace

EnvFile EnvFile::parse(std::string_view input) {
  EnvFile file;
  // Key to index in file.lines_. The indexes hold because the loop appends or overwrites but does
  // not erase.
  std::unordered_map<std::string, std::size_t> places;
  auto lines = text::split_lines(input);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::size_t number = i + 1;
    std::string_view raw = lines[i];
    std::string_view trimmed = trim_left(trim_right(raw));
    if (trimmed.empty() || trimmed.front() == '#') {
      file.lines_.push_back(Line{Line::Kind::text, {}, std::string(trim_right(raw))});
      continue;
    }
    std::string_view rest = trimmed;
    if (rest.starts_with("export ")) rest = trim_left(rest.substr(7));
    // Also the first = of the raw line, as neither the indent nor "export " holds one; the value
    // is cut from the raw line there.
    auto eq = rest.find('=');
    if (eq == std::string_view::npos) throw at_line(number, "expected KEY=value");
    std::string key(text::trim(rest.substr(0, eq)));
    if (!key_ok(key)) {
      throw at_line(number, fmt::format("environment variable {}: letters, digits and _, not starting with a digit",
                                        text::quote(key)));
    }
    // The value from the raw line, so that trailing blanks inside quotes
    // are kept.
    std::string_view after = raw.substr(raw.find('=') + 1);
    std::string_view value = trim_left(after);
    Line line{Line::Kind::plain, key, {}};
    if (!value.empty() && value.front() == '\'') {
      auto close = value.find('\'', 1);
      if (close == std::string_view::npos) throw at_line(number, "unterminated quote");
      line.value = std::string(value.substr(1, close - 1));
    } else if (!value.empty() && value.front() == '"') {
      std::string out;
      // A double-quoted value may span lines: `row` moves ahead while `number` stays at the
      // opening line, so an unterminated quote is reported where it began.
      std::size_t row = i;
      std::string_view cur = value.substr(1);
      bool closed = false;
      while (!closed) {
        std::size_t k = 0;
        for (; k < cur.size(); ++k) {
          char c = cur[k];
          // A backslash takes the next character with it, so an escaped quote does not close the
          // value; apart from n, r and t, that character stands for itself. A backslash ending the
          // line is kept, followed by the line break.
          if (c == '\\' && k + 1 < cur.size()) {
            char e = cur[++k];
            out += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
          } else if (c == '"') {
            closed = true;
            break;
          } else {
            out += c;
          }
        }
        if (closed) {
          if (!tail_ok(cur.substr(k + 1))) throw at_line(row + 1, "text after the closing quote");
          break;
        }
        if (row + 1 >= lines.size()) throw at_line(number, "unterminated quote");
        out += '\n';
        cur = lines[++row];
      }
      // Resumes after the line that closed the quote, or the value's own lines would be parsed as
      // variables.
      i = row;
      line.value = std::move(out);
    } else {
      // A trailing comment starts at a blank followed by "#", counting the
      // blank between "=" and the value.
      std::string_view v = after;
      // KEY=a#b keeps a#b and KEY=#b keeps #b, while KEY=a #b gives a and KEY= #b gives an empty
      // value. With `value` in place of `after`, that last # would sit at position 0 and be kept.
      for (std::size_t k = 0; k < v.size(); ++k) {
        if (v[k] == '#' && (k == 0 ? false : blank(v[k - 1]))) {
          v = v.substr(0, k);
          break;
        }
      }
      v = trim_right(trim_left(v));
      // Quoted values do not reach this test, so quotes are how a literal ${{secret.NAME}} is
      // written.
      if (auto name = secret_ref(v)) {
        try {
          kyv_core::secrets::validate_name(*name);
        } catch (const Error& e) {
          throw at_line(number, e.message());
        }
        line.kind = Line::Kind::secret;
        line.value = std::move(*name);
      } else {
        line.value = std::string(v);
      }
    }
    // A key given again keeps its first place: found by an index, so a
    // long file is read in linear time.
    if (auto same = places.find(line.key); same != places.end()) {
      // The later line wins in value and kind: A=1, B=2, A=3 is held as A=3, B=2.
      file.lines_[same->second] = std::move(line);
    } else {
      places.emplace(line.key, file.lines_.size());
      file.lines_.push_back(std::move(line));
    }
  }
  while (!file.lines_.empty() && file.lines_.back().kind == Line::Kind::text && file.lines_.back().value.empty()) {
    file.lines_.pop_back();
  }
  return file;
}

std::string EnvFile::render() const {
  std::string out;
  for (const auto& l : lines_) {
    switch (l.kind) {
      case Line::Kind::text:
        out += l.value;
        break;
      case Line::Kind::secret:
        // Doubled braces are fmt's escape for single ones, giving KEY=${{secret.NAME}}. It stays
        // unquoted because parse reads a quoted reference as plain text.
        out += fmt::format("{}=${{{{secret.{}}}}}", l.key, l.value);
        break;
      case Line::Kind::plain:
        out += l.key;
        out += '=';
        if (bare_ok(l.value)) {
          out += l.value;
        } else {
          out += '"';
          for (char c : l.value) {
            switch (c) {
              case '\\': out += "\\\\"; break;
              case '"': out += "\\\""; break;
              case '\n': out += "\\n"; break;
              case '\r': out += "\\r"; break;
              case '\t': out += "\\t"; break;
              default: out += c;
            }
          }
          out += '"';
        }
        break;
    }
    out += '\n';
  }
  return out;
}

std::vector<std::string> EnvFile::secret_names() const {
  std::vector<std::string> out;
  for (const auto& l : lines_) {
    if (l.kind == Line::Kind::secret) out.push_back(l.value);
  }
  return out;
}

EnvFile EnvFile::from_map(const std::map<std::string, EnvValue>& vars) {
  EnvFile file;
  for (const auto& [name, value] : vars) {
    if (!key_ok(name)) {
      throw Error::invalid(fmt::format("environment variable {}: letters, digits and _, not starting with a digit",
                                       text::quote(name)));
    }
    if (value.secret) kyv_core::secrets::validate_name(value.text);
    file.lines_.push_back(Line{value.secret ? Line::Kind::secret : Line::Kind::plain, name, value.text});
  }
  return file;
}

std::vector<Var> EnvFile::vars() const {
  std::vector<Var> out;
  for (const auto& l : lines_) {
    if (l.kind != Line::Kind::text) out.push_back(Var{l.key, l.value, l.kind == Line::Kind::secret});
  }
  return out;
}

// Replaces the variable where it stands, kind included, or appends it. The first match is enough,
// since parse, from_map and this method hold each name once.
void EnvFile::set(std::string_view name, EnvValue value) {
  Line line{value.secret ? Line::Kind::secret : Line::Kind::plain, std::string(name), std::move(value.text)};
  for (auto& l : lines_) {
    if (l.kind != Line::Kind::text && l.key == name) {
      l = std::move(line);
      return;
    }
  }
  lines_.push_back(std::move(line));
}

void EnvFile::remove(std::string_view name) {
  // Text lines have an empty key, so without the kind test an empty name would erase them all.
  std::erase_if(lines_, [&](const Line& l) { return l.kind != Line::Kind::text && l.key == name; });
}

// An array of [name, value] pairs keeps the order of the lines, which nlohmann's default object
// would sort by key.
nlohmann::json EnvFile::pairs() const {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& v : vars()) {
    nlohmann::json value = v.secret ? nlohmann::json{{"secret", v.value}} : nlohmann::json(v.value);
    out.push_back(nlohmann::json::array({v.name, std::move(value)}));
  }
  return out;
}

}  // namespace kyv_apps::app::env

namespace kyv_core::record {

using kyv_apps::app::env::EnvFile;
using kyv_apps::app::env::EnvValue;

// A node of the wrong shape gets the general message at the end; one of the right shape with bad
// content gets the message from parse or from_map. No return follows the last call, so this relies
// on fail not returning.
EnvFile Codec<EnvFile>::read(const Node& n, Reader& r) {
  if (n.is_string()) {
    try {
      return EnvFile::parse(n.text);
    } catch (const error::Error& e) {
      r.fail(n, e.message());
    }
  }
  if (n.is_map()) {
    std::map<std::string, EnvValue> vars;
    bool fits = true;
    for (const auto& e : n.entries) {
      if (!e.key.is_string()) {
        fits = false;
        break;
      }
      if (e.value.is_string()) {
        vars.insert_or_assign(e.key.text, EnvValue::plain(e.value.text));
        continue;
      }
      const Node* name = e.value.is_map() ? e.value.find("secret") : nullptr;
      if (!name || !name->is_string()) {
        fits = false;
        break;
      }
      vars.insert_or_assign(e.key.text, EnvValue::secret_ref(name->text));
    }
    if (fits) {
      try {
        return EnvFile::from_map(vars);
      } catch (const error::Error& e) {
        r.fail(n, e.message());
      }
    }
  }
  r.fail(n, message::untagged("Repr"));
}

// In JSON Schema additionalProperties bears on objects alone, so the syntax of the text form is
// left to read.
Json Codec<EnvFile>::schema(Schema&) {
  Json secret = {{"type", "object"}, {"properties", {{"secret", {{"type", "string"}}}}}, {"required", {"secret"}}};
  Json value = {{"anyOf", {Json{{"type", "string"}}, secret}}};
  return Json{{"description",
               "The environment: .env text (KEY=value lines, ${{secret.NAME}} for an org secret), or a map of "
               "names to values or {\"secret\": NAME}."},
              {"type", {"string", "object"}},
              {"additionalProperties", value}};
}

}  // namespace kyv_core::record
