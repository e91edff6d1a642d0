/*
 * Turns the text of systemd service units, path units and environment files into plain structs,
 * and expands the command lines they hold. load_service and load_path first run parse_unit_text to
 * get a flat list of section, key and value, then interpret it in file order, since later settings
 * can replace or clear earlier ones. The word, specifier, command and time span helpers throw
 * ParseError on bad input; the loaders catch it per assignment, record a warning and go on. Only a
 * unit left without its essential setting is refused with a throw. parse_env_file and
 * expand_env_argv work apart from the loaders, on variables and finished argument lists.
 */
#include "systemd/unit_file.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace incusd_sim::systemd {

namespace {

// The blanks for stripping, word splitting and time spans. Vertical tab and form feed are not
// among them, and the result does not depend on the locale as std::isspace would.
constexpr std::string_view whitespace = " \t\n\r";

bool is_space(char c) { return whitespace.find(c) != std::string_view::npos; }

// Returns a view into the caller's text, so that text must outlive the result. Text made of blanks
// alone gives an empty view.
std::string_view strip(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Returns 0 to 15, or -1 for a character that is not a hex digit, which callers must test before
// using the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends one code point as one to four bytes, six payload bits in each trailing byte. For example
// 0x20AC lies below 0x10000 and becomes E2 82 AC. There is no range check here: c_unescape_one
// rejects surrogates and values above 0x10FFFF before calling.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Judges the shape of the encoding: each lead byte must be followed by as many continuation bytes
// as it announces. Empty text is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the sequence length: 110 means 2, 1110 means 3, 11110
    // means 4. A stray continuation byte such as 0x80 matches none of them, gets 0 and fails.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The length test comes first so that the loop below cannot read past the end on a sequence
    // cut short.
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// The lines of a text as systemd's line reader takes them: a line ends at
// "\n", "\r", "\r\n" or a NUL byte.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\n' || c == '\r' || c == '\0') {
      out.push_back(text.substr(start, i - start));
      // Takes "\r\n" as one line end. Without this the "\n" would yield an extra empty line, which
      // would shift the line numbers in warnings and end a continuation early.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
    ++i;
  }
  // A last line without a terminator still counts, while a text that ends in a terminator gets no
  // empty line after it.
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Counts the backslashes at the end: an odd number leaves the last one unpaired, so it continues
// the line. "a\" gives 1 and continues, "a\\" gives 2 and does not.
bool ends_in_escape(std::string_view l) {
  std::size_t n = 0;
  while (n < l.size() && l[l.size() - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

}  // namespace

// Joins continued lines, drops comments and blank lines, and splits the rest at the first '='.
// Malformed lines become warnings rather than errors. Keys are not judged here, and repeated keys
// are all kept in order, because their meaning is up to the loaders.
UnitText parse_unit_text(std::string_view text) {
  UnitText out;
  std::string section;
  std::string continuation;
  bool continuing = false;
  int number = 0;
  int first_line = 0;
  for (std::string_view raw : split_lines(text)) {
    // Counts raw lines, including comments and continuations, so the numbers match what an editor
    // shows.
    ++number;
    std::string_view l = raw;
    while (!l.empty() && is_space(l.front())) l.remove_prefix(1);
    // This test comes before the joining, so a comment line between two continued lines is skipped
    // and the continuation stays open. An empty line is not skipped here: it is joined like other
    // text and so ends the continuation.
    if (!l.empty() && (l.front() == '#' || l.front() == ';')) continue;
    std::string c = continuing ? continuation + std::string(l) : std::string(l);
    // Warnings and assignments carry the line where the joined line began, not the one where it
    // ended.
    if (!continuing) first_line = number;
    if (ends_in_escape(c)) {
      // The backslash is replaced by a blank, which keeps the words on either side apart: "a\"
      // followed by "  b" becomes "a b", as the leading blanks of the second line are already
      // gone.
      c.back() = ' ';
      continuation = std::move(c);
      continuing = true;
      continue;
    }
    continuing = false;
    continuation.clear();
    std::string_view line = strip(c);
    if (line.empty()) continue;
    if (line.front() == '[') {
      // A header needs at least one character between the brackets. As "[]" is refused, an empty
      // section further down can only mean that no valid header has come yet.
      if (line.back() != ']' || line.size() < 3) {
        out.warnings.push_back(fmt::format("line {}: invalid section header '{}'", first_line, line));
        continue;
      }
      section = std::string(line.substr(1, line.size() - 2));
      continue;
    }
    // Only the first '=' separates, so a value may contain more of them, as in "Environment=A=1",
    // which gives the key "Environment" and the value "A=1".
    auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      out.warnings.push_back(fmt::format("line {}: missing '=', ignoring line", first_line));
      continue;
    }
    if (section.empty()) {
      out.warnings.push_back(fmt::format("line {}: assignment outside of section, ignoring", first_line));
      continue;
    }
    out.assignments.push_back(
        {section, std::string(strip(line.substr(0, eq))), std::string(strip(line.substr(eq + 1))), first_line});
  }
  // The text ended while a continuation was open, so the collected line has not been handled by
  // the loop. It is kept if it is a complete assignment within a section; otherwise it is dropped
  // without a warning.
  if (continuing) {
    std::string_view line = strip(continuation);
    auto eq = line.find('=');
    if (!line.empty() && eq != std::string_view::npos && !section.empty()) {
      out.assignments.push_back(
          {section, std::string(strip(line.substr(0, eq))), std::string(strip(line.substr(eq + 1))), first_line});
    }
  }
  return out;
}

// Replaces each '%' sequence in a single pass, so text that was inserted is not expanded again and
// "%%" yields a plain '%'. An unknown letter throws ParseError, which makes the loaders ignore the
// whole assignment.
std::string expand_specifiers(std::string_view value, const SpecifierContext& ctx) {
  std::string out;
  auto dot = ctx.unit.rfind('.');
  std::string base = dot == std::string::npos ? ctx.unit : ctx.unit.substr(0, dot);
  auto at = base.find('@');
  std::string prefix = at == std::string::npos ? base : base.substr(0, at);
  std::string instance = at == std::string::npos ? "" : base.substr(at + 1);
  // Without a dot, find returns npos and substr keeps the whole host name.
  std::string short_host = ctx.hostname.substr(0, ctx.hostname.find('.'));
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    if (i + 1 == value.size()) {
      // A lone '%' at the end is kept as it is.
      out += '%';
      break;
    }
    char s = value[++i];
    switch (s) {
      case '%': out += '%'; break;
      case 'n': out += ctx.unit; break;
      case 'N': out += base; break;
      case 'p': case 'P': out += prefix; break;
      case 'i': case 'I': out += instance; break;
      // Takes what follows the last '-' of the prefix, so "a-b-c" gives "c"; a prefix without a
      // dash is used whole.
      case 'j': case 'J': out += prefix.substr(prefix.rfind('-') == std::string::npos ? 0 : prefix.rfind('-') + 1); break;
      case 'f': out += "/" + (instance.empty() ? prefix : instance); break;
      case 'u': out += ctx.user; break;
      case 'U': out += std::to_string(ctx.uid); break;
      case 'h': out += ctx.home; break;
      case 's': out += "/bin/sh"; break;
      case 'H': out += ctx.hostname; break;
      case 'l': out += short_host; break;
      case 't': out += "/run"; break;
      case 'S': out += "/var/lib"; break;
      case 'C': out += "/var/cache"; break;
      case 'L': out += "/var/log"; break;
      case 'E': out += "/etc"; break;
      case 'T': out += "/tmp"; break;
      case 'V': out += "/var/tmp"; break;
      case 'g': out += ctx.uid == 0 ? "root" : ctx.user; break;
      case 'G': out += std::to_string(ctx.uid); break;
      case 'm': case 'b': out += "00000000000000000000000000000000"; break;
      case 'v': out += "6.1.0"; break;
      case 'a': out += "x86-64"; break;
      default:
        throw ParseError(fmt::format("failed to resolve specifiers in '{}': unknown specifier '%{}'", value, s));
    }
  }
  return out;
}

// Decodes one escape. The view starts just after the backslash, and the result holds the decoded
// bytes and how many characters of the view they used, the backslash not counted. Text that is no
// known escape throws, which extract_word relies on to try its own reading.
std::pair<std::string, std::size_t> c_unescape_one(std::string_view s) {
  if (s.empty()) throw ParseError("escape at the end of the text");
  std::string out;
  // Reads the digits after the letter at s[0], which is why the size must be at least one more
  // than the digit count.
  auto hex = [&](std::size_t digits) -> std::uint32_t {
    if (s.size() < 1 + digits) throw ParseError("short escape");
    std::uint32_t v = 0;
    for (std::size_t k = 1; k <= digits; ++k) {
      int h = hex_value(s[k]);
      if (h < 0) throw ParseError(fmt::format("invalid escape '\\{}'", s.substr(0, digits + 1)));
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    return v;
  };
  switch (s[0]) {
    case 'a': return {"\a", 1};
    case 'b': return {"\b", 1};
    case 'f': return {"\f", 1};
    case 'n': return {"\n", 1};
    case 'r': return {"\r", 1};
    case 't': return {"\t", 1};
    case 'v': return {"\v", 1};
    case '\\': return {"\\", 1};
    case '"': return {"\"", 1};
    case '\'': return {"'", 1};
    case 's': return {" ", 1};
    case 'x': {
      std::uint32_t v = hex(2);
      // A NUL is refused in each numeric form, since it would cut the string short wherever it is
      // passed on as a C string, such as an argument.
      if (v == 0) throw ParseError("NUL escape");
      // Gives one raw byte whatever its value, unlike the unicode forms below, which are encoded
      // as UTF-8 and may give several bytes.
      return {std::string(1, static_cast<char>(v)), 3};
    }
    case 'u': case 'U': {
      std::size_t digits = s[0] == 'u' ? 4 : 8;
      std::uint32_t v = hex(digits);
      if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) throw ParseError("invalid unicode escape");
      append_utf8(out, v);
      return {out, digits + 1};
    }
    default: break;
  }
  if (s[0] >= '0' && s[0] <= '7') {
    // Octal escapes have no leading letter, so the three digits start at s[0]: "101" is 1*64 + 0*8
    // + 1 = 65, the letter A. Three digits can reach 511, hence the upper bound of 255 below.
    if (s.size() < 3) throw ParseError("short octal escape");
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      if (s[k] < '0' || s[k] > '7') throw ParseError("invalid octal escape");
      v = v * 8 + static_cast<std::uint32_t>(s[k] - '0');
    }
    if (v == 0 || v > 255) throw ParseError("invalid octal escape");
    return {std::string(1, static_cast<char>(v)), 3};
  }
  throw ParseError(fmt::format("invalid escape '\\{}'", s.substr(0, 1)));
}

// Takes the next word off the front of rest, resolving quotes and escapes. Returns nullopt once
// only blanks are left, whereas a quoted empty string gives an empty word, so callers must tell
// the two apart. Quotes may open in the middle of a word: a"b c"d gives "ab cd". After a throw,
// rest still holds the word that failed.
std::optional<std::string> extract_word(std::string_view& rest) {
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::string word;
  char quote = 0;
  std::size_t i = 0;
  while (i < rest.size()) {
    char c = rest[i];
    if (c == '\\') {
      std::string_view after = rest.substr(i + 1);
      if (after.empty()) throw ParseError("a backslash ends the text");
      // The regular escapes are tried first. Only when that fails, and only outside quotes, may
      // the backslash protect a blank or a semicolon; inside quotes these need no protection, so
      // the error is passed on.
      try {
        auto [bytes, used] = c_unescape_one(after);
        word += bytes;
        // The count starts after the backslash, so one more is added to step over the backslash
        // itself.
        i += 1 + used;
      } catch (const ParseError&) {
        // A separator or quote may be escaped to keep it in the word.
        if (quote == 0 && (is_space(after.front()) || after.front() == ';')) {
          word += after.front();
          i += 2;
          continue;
        }
        throw;
      }
      continue;
    }
    // Within quotes, blanks and the other kind of quote are ordinary characters. Escapes were
    // handled above, so they work in single quotes as well.
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
      ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      ++i;
      continue;
    }
    if (is_space(c)) break;
    word += c;
    ++i;
  }
  if (quote != 0) throw ParseError("unbalanced quoting");
  // Consumes the word but leaves the blank that ended it, which the next call skips.
  rest.remove_prefix(i);
  return word;
}

// Splits a command line into flags, path and arguments. Specifiers and environment variables are
// left as they are; load_service resolves the specifiers afterwards.
ExecCommand parse_exec(std::string_view value) {
  ExecCommand cmd;
  std::string_view rest = value;
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  // Prefix characters may come in any order and number, and the loop ends at the first other
  // character. "-@/bin/sh sh" sets ignore_failure and argv0_given and leaves "/bin/sh sh". The
  // exclamation marks are accepted and leave no flag behind.
  for (;;) {
    if (rest.starts_with("!!") || rest.starts_with("!")) {
      rest.remove_prefix(rest.starts_with("!!") ? 2 : 1);
    } else if (rest.starts_with("-")) {
      cmd.ignore_failure = true;
      rest.remove_prefix(1);
    } else if (rest.starts_with("@")) {
      cmd.argv0_given = true;
      rest.remove_prefix(1);
    } else if (rest.starts_with(":")) {
      cmd.no_env_expand = true;
      rest.remove_prefix(1);
    } else if (rest.starts_with("+")) {
      cmd.full_privileges = true;
      rest.remove_prefix(1);
    } else {
      break;
    }
  }
  std::optional<std::string> path = extract_word(rest);
  if (!path || path->empty()) throw ParseError("empty executable name or zeroeth argument");
  // A path must be absolute or a bare name without a slash: "/bin/sh" and "sh" pass, "bin/sh" does
  // not.
  if (path->front() != '/' && path->find('/') != std::string::npos) {
    throw ParseError(fmt::format("executable path '{}' is neither absolute nor a plain name", *path));
  }
  cmd.path = *path;
  // Normally the path doubles as argv[0]. With the '@' prefix it is left out, so the next word
  // takes that place.
  if (!cmd.argv0_given) cmd.argv.push_back(*path);
  while (auto w = extract_word(rest)) {
    if (*w == ";") throw ParseError("several commands on one line are not supported for this service type");
    cmd.argv.push_back(std::move(*w));
  }
  // Only reachable with the '@' prefix, when no word follows the path to serve as argv[0].
  if (cmd.argv.empty()) throw ParseError("empty argument vector");
  return cmd;
}

// Accepts ASCII letters, digits and underscores, with no digit in front. An empty name is invalid.
bool valid_env_name(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {

// Substitutes within one word and never splits it. With X=1, "a${X}b$$" gives "a1b$". An unset
// name gives nothing, an unclosed "${" is copied through to the end, and a "$NAME" without braces
// stays literal here.
std::string replace_env(std::string_view word, const std::map<std::string, std::string>& env) {
  std::string out;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '$' || i + 1 == word.size()) {
      out += word[i];
      continue;
    }
    char next = word[i + 1];
    if (next == '$') {
      out += '$';
      ++i;
    } else if (next == '{') {
      auto close = word.find('}', i + 2);
      if (close == std::string_view::npos) {
        out += word.substr(i);
        break;
      }
      std::string name(word.substr(i + 2, close - i - 2));
      if (auto it = env.find(name); it != env.end()) out += it->second;
      i = close;
    } else {
      out += '$';
    }
  }
  return out;
}

}  // namespace

// Expands variables in finished arguments. The function sees no ExecCommand flags, so honouring
// no_env_expand is up to the caller.
std::vector<std::string> expand_env_argv(const std::vector<std::string>& argv,
                                         const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (const std::string& w : argv) {
    // A word that is nothing but "$NAME" is split at blanks into any number of arguments: with
    // OPTS="-a  -b" it becomes "-a" and "-b". Quotes inside the value have no meaning. If the
    // variable is unset or blank the argument disappears, whereas "${OPTS}" always stays exactly
    // one argument, even when empty.
    if (w.size() > 1 && w[0] == '$' && w[1] != '{' && w[1] != '$' && valid_env_name(std::string_view(w).substr(1))) {
      auto it = env.find(w.substr(1));
      if (it == env.end()) continue;
      std::string_view v = it->second;
      std::size_t i = 0;
      while (i < v.size()) {
        while (i < v.size() && is_space(v[i])) ++i;
        std::size_t j = i;
        while (j < v.size() && !is_space(v[j])) ++j;
        if (j > i) out.emplace_back(v.substr(i, j - i));
        i = j;
      }
      continue;
    }
    out.push_back(replace_env(w, env));
  }
  return out;
}

// Reads NAME=value text one character at a time with a state machine. Rejected variables become
// warnings and the rest are kept in order, duplicates included, so which one wins is decided by
// whoever uses the list.
EnvFile parse_env_file(std::string_view text) {
  enum class S { PreKey, Key, PreValue, Value, ValueEscape, Single, Double, DoubleEscape, Comment, CommentEscape };
  EnvFile out;
  S state = S::PreKey;
  std::string key;
  std::string value;
  std::size_t key_trailing_ws = std::string::npos;   // where trailing blanks of the key begin
  std::size_t value_trailing_ws = std::string::npos; // where trailing blanks of the value begin
  auto is_newline = [](char c) { return c == '\n' || c == '\r'; };
  // Finishes one variable: trims and checks the key, stores the pair or warns, then resets the
  // buffers for the next one. Blanks at the end of the value must be cut before the call, because
  // only the calling state knows whether they count.
  auto push = [&]() {
    if (key_trailing_ws != std::string::npos) key.resize(key_trailing_ws);
    if (!valid_env_name(key)) {
      out.warnings.push_back(fmt::format("invalid variable name '{}', ignoring", key));
    } else if (!valid_utf8(value)) {
      out.warnings.push_back(fmt::format("variable '{}' is not valid UTF-8, ignoring", key));
    } else {
      out.vars.emplace_back(key, value);
    }
    key.clear();
    value.clear();
    key_trailing_ws = value_trailing_ws = std::string::npos;
  };
  for (char c : text) {
    switch (state) {
      case S::PreKey:
        if (c == '#' || c == ';') {
          state = S::Comment;
        } else if (!is_space(c)) {
          state = S::Key;
          key.clear();
          key += c;
          key_trailing_ws = std::string::npos;
        }
        break;
      case S::Key:
        // A line that ends before any '=' is dropped without a warning.
        if (is_newline(c)) {
          state = S::PreKey;
          key.clear();
        } else if (c == '=') {
          state = S::PreValue;
          value.clear();
          value_trailing_ws = std::string::npos;
        } else {
          // Marks where the current run of blanks began and forgets it at the next other
          // character. For "FOO =1" the key buffer holds "FOO " with the mark at 3, and push cuts
          // it back to "FOO"; a blank inside the key stays and makes the name invalid.
          if (!is_space(c)) {
            key_trailing_ws = std::string::npos;
          } else if (key_trailing_ws == std::string::npos) {
            key_trailing_ws = key.size();
          }
          key += c;
        }
        break;
      // Covers the blanks after '=' and also what follows a closing quote. Blanks here are dropped
      // and further text is appended, so "a" "b" in quotes gives ab.
      case S::PreValue:
        if (is_newline(c)) {
          state = S::PreKey;
          if (value_trailing_ws != std::string::npos) value.resize(value_trailing_ws);
          push();
        } else if (c == '\'') {
          state = S::Single;
        } else if (c == '"') {
          state = S::Double;
        } else if (c == '\\') {
          state = S::ValueEscape;
        } else if (!is_space(c)) {
          state = S::Value;
          value += c;
        }
        break;
      // Once an unquoted character has started the value, quotes are ordinary characters: x"y"
      // keeps both quote marks.
      case S::Value:
        if (is_newline(c)) {
          state = S::PreKey;
          if (value_trailing_ws != std::string::npos) value.resize(value_trailing_ws);
          push();
        } else if (c == '\\') {
          state = S::ValueEscape;
          // The backslash ends the run of blanks, so blanks before it are kept, and an escaped
          // blank at the end of the value survives the trimming too.
          value_trailing_ws = std::string::npos;
        } else {
          if (!is_space(c)) {
            value_trailing_ws = std::string::npos;
          } else if (value_trailing_ws == std::string::npos) {
            value_trailing_ws = value.size();
          }
          value += c;
        }
        break;
      case S::ValueEscape:
        state = S::Value;
        // An escaped newline is dropped and the value goes on; any other character is taken
        // literally without its backslash.
        if (!is_newline(c)) value += c;
        break;
      // Nothing is special in single quotes except the closing one, so backslashes and newlines
      // are kept as they are.
      case S::Single:
        if (c == '\'') {
          state = S::PreValue;
        } else {
          value += c;
        }
        break;
      case S::Double:
        if (c == '"') {
          state = S::PreValue;
        } else if (c == '\\') {
          state = S::DoubleEscape;
        } else {
          value += c;
        }
        break;
      case S::DoubleEscape:
        state = S::Double;
        // In double quotes the backslash disappears only before these four characters or a
        // newline. Otherwise both characters stay, so \n remains a backslash and an n.
        if (c == '"' || c == '\\' || c == '`' || c == '$') {
          value += c;
        } else if (!is_newline(c)) {
          value += '\\';
          value += c;
        }
        break;
      case S::Comment:
        if (c == '\\') {
          // A backslash makes the comment swallow the next character, so an escaped newline
          // carries the comment on to the next line.
          state = S::CommentEscape;
        } else if (is_newline(c)) {
          state = S::PreKey;
        }
        break;
      case S::CommentEscape:
        state = S::Comment;
        break;
    }
  }
  // The last line may lack a newline, so a value still being read is stored here, even if its
  // quote was never closed. A key without '=' is not.
  if (state == S::PreValue || state == S::Value || state == S::ValueEscape || state == S::Single ||
      state == S::Double || state == S::DoubleEscape) {
    // Trailing blanks are cut only in the plain state; in quotes they belong to the value.
    if (state == S::Value && value_trailing_ws != std::string::npos) value.resize(value_trailing_ws);
    push();
  }
  return out;
}

// Adds up number and unit pairs into microseconds: "1min 30s" is 6e7 + 3e7 = 9e7. A number without
// a unit takes default_unit, and blanks between number and unit are optional. "infinity" is
// accepted only on its own and gives the largest 64-bit value, which callers must treat as no
// limit.
std::uint64_t parse_timespan_usec(std::string_view text, std::string_view default_unit) {
  struct Unit {
    std::string_view name;
    double usec;
  };
  // Names are matched whole and by case, so "m" is a minute and "M" a month. A month is 30.4375
  // days and a year 365.25 days.
  static const Unit units[] = {
      {"seconds", 1e6}, {"second", 1e6}, {"sec", 1e6},       {"s", 1e6},         {"minutes", 6e7},
      {"minute", 6e7},  {"min", 6e7},    {"months", 2.6298e12}, {"month", 2.6298e12}, {"M", 2.6298e12},
      {"msec", 1e3},    {"ms", 1e3},     {"m", 6e7},         {"hours", 3.6e9},   {"hour", 3.6e9},
      {"hr", 3.6e9},    {"h", 3.6e9},    {"days", 8.64e10},  {"day", 8.64e10},   {"d", 8.64e10},
      {"weeks", 6.048e11}, {"week", 6.048e11}, {"w", 6.048e11}, {"years", 3.15576e13}, {"year", 3.15576e13},
      {"y", 3.15576e13}, {"usec", 1},    {"us", 1},          {"\xc2\xb5s", 1},
  };
  std::string_view s = strip(text);
  if (s == "infinity") return std::numeric_limits<std::uint64_t>::max();
  if (s.empty()) throw ParseError("empty time span");
  double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    if (i == 0) throw ParseError(fmt::format("invalid time span '{}'", text));
    double n = std::strtod(std::string(s.substr(0, i)).c_str(), nullptr);
    s.remove_prefix(i);
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    std::size_t j = 0;
    while (j < s.size() && !is_space(s[j]) && !(s[j] >= '0' && s[j] <= '9')) ++j;
    std::string_view unit = j == 0 ? default_unit : s.substr(0, j);
    // Stays negative if neither the written unit nor default_unit is in the table.
    double mult = -1;
    for (const Unit& u : units) {
      if (u.name == unit) mult = u.usec;
    }
    if (mult < 0) throw ParseError(fmt::format("invalid time unit in '{}'", text));
    total += n * mult;
    s.remove_prefix(j);
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  }
  return static_cast<std::uint64_t>(std::llround(total));
}

// Accepts either a name or a numeric ID. Control characters, blanks, ':' and '/' are refused, as
// ':' separates the fields of the passwd and group files.
bool valid_user_group(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.front() == '-' || name.size() > 256) return false;
  bool digits = true;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == ':' || c == '/' || c == ' ') return false;
    if (c < '0' || c > '9') digits = false;
  }
  if (digits) {
    unsigned long long v = std::strtoull(std::string(name).c_str(), nullptr, 10);
    // All-digit text is an ID. At most 10 digits keeps the conversion from overflowing, and the
    // two excluded values are the 32-bit and 16-bit forms of -1, which system calls use to mean no
    // ID.
    return name.size() <= 10 && v < 4294967295ULL && v != 65535;
  }
  return valid_utf8(name);
}

// Builds a Service from the unit text. Each assignment stands alone: a failure becomes a warning
// with its line number and the loop moves on. An empty value clears the list settings collected so
// far, the usual systemd way to override them.
Service load_service(std::string_view name, std::string_view text, const SpecifierContext& ctx) {
  Service svc;
  svc.name = std::string(name);
  UnitText parsed = parse_unit_text(text);
  svc.warnings = parsed.warnings;
  auto warn = [&](const Assignment& a, const std::string& why) {
    svc.warnings.push_back(fmt::format("line {}: {}={}: {}, ignoring", a.line, a.key, a.value, why));
  };
  for (const Assignment& a : parsed.assignments) {
    try {
      if (a.section == "Unit") {
        if (a.key == "Description") {
          svc.description = expand_specifiers(a.value, ctx);
        } else if (a.key == "StartLimitIntervalSec") {
          svc.start_limit_interval_usec = parse_timespan_usec(a.value);
        } else if (a.key == "StartLimitBurst") {
          char* end = nullptr;
          unsigned long v = std::strtoul(a.value.c_str(), &end, 10);
          // strtoul stops at the first character it cannot use, so end must be at the terminator.
          // Empty text would pass that test, hence the separate check.
          if (a.value.empty() || *end != '\0' || v > 0xFFFFFFFFUL) throw ParseError("not a number");
          // The range check above makes this narrowing lossless.
          svc.start_limit_burst = static_cast<std::uint32_t>(v);
        } else if (a.key != "After" && a.key != "Wants" && a.key != "Before" && a.key != "Requires" &&
                   a.key != "Documentation") {
          warn(a, "unknown key");
        }
      } else if (a.section == "Service") {
        if (a.key == "Type") {
          static const std::string_view types[] = {"simple", "exec", "forking", "oneshot", "dbus", "notify", "idle"};
          bool ok = false;
          for (auto t : types) ok = ok || t == a.value;
          if (!ok) throw ParseError("unknown service type");
          svc.type = a.value;
        } else if (a.key == "User" || a.key == "Group") {
          std::string v = expand_specifiers(a.value, ctx);
          if (!valid_user_group(v)) throw ParseError("invalid user or group name");
          (a.key == "User" ? svc.user : svc.group) = v;
        } else if (a.key == "WorkingDirectory") {
          std::string v = expand_specifiers(a.value, ctx);
          // A leading '-' means that a missing directory is tolerated. It is removed before the
          // path check, which would otherwise reject it.
          bool optional = v.starts_with('-');
          if (optional) v.erase(0, 1);
          if (v != "~" && !v.starts_with('/')) throw ParseError("not an absolute path");
          svc.working_dir = v;
          svc.working_dir_optional = optional;
        } else if (a.key == "EnvironmentFile") {
          if (a.value.empty()) {
            svc.env_files.clear();
            continue;
          }
          std::string v = expand_specifiers(a.value, ctx);
          bool optional = v.starts_with('-');
          if (optional) v.erase(0, 1);
          if (!v.starts_with('/')) throw ParseError("path is not absolute");
          svc.env_files.emplace_back(v, optional);
        } else if (a.key == "Environment") {
          if (a.value.empty()) {
            svc.environment.clear();
            continue;
          }
          std::string v = expand_specifiers(a.value, ctx);
          // Views v, which must live as long as the loop. The words returned are copies.
          std::string_view rest = v;
          while (auto w = extract_word(rest)) {
            auto eq = w->find('=');
            if (eq == std::string::npos || !valid_env_name(std::string_view(*w).substr(0, eq))) {
              throw ParseError(fmt::format("invalid environment assignment '{}'", *w));
            }
            svc.environment.emplace_back(w->substr(0, eq), w->substr(eq + 1));
          }
        } else if (a.key == "ExecStart" || a.key == "ExecStartPre") {
          bool list_is_pre = a.key == "ExecStartPre";
          if (a.value.empty()) {
            if (list_is_pre) svc.exec_start_pre.clear();
            else svc.exec_start.reset();
            continue;
          }
          // Splitting comes before the specifiers, so a value with blanks, such as a home
          // directory, stays within one argument.
          ExecCommand cmd = parse_exec(a.value);
          // Specifiers are resolved word by word, after the quoting.
          cmd.path = expand_specifiers(cmd.path, ctx);
          for (auto& w : cmd.argv) w = expand_specifiers(w, ctx);
          if (list_is_pre) {
            svc.exec_start_pre.push_back(std::move(cmd));
          } else {
            // The first command stays and this line becomes a warning. To replace the command, an
            // empty ExecStart= must come first.
            if (svc.exec_start) throw ParseError("a second ExecStart= is not allowed for this service type");
            svc.exec_start = std::move(cmd);
          }
        } else if (a.key == "Restart") {
          static const std::string_view words[] = {"no",          "on-success", "on-failure", "on-abnormal",
                                                   "on-watchdog", "on-abort",   "always"};
          bool ok = false;
          for (auto w : words) ok = ok || w == a.value;
          if (!ok) throw ParseError("unknown restart setting");
          svc.restart = a.value;
        } else if (a.key == "RestartSec") {
          svc.restart_usec = parse_timespan_usec(a.value);
        } else if (a.key == "KillMode") {
          if (a.value != "control-group" && a.value != "process" && a.value != "mixed" && a.value != "none") {
            throw ParseError("unknown kill mode");
          }
          svc.kill_mode = a.value;
        } else if (a.key == "TimeoutStopSec") {
          svc.timeout_stop_usec = parse_timespan_usec(a.value);
        } else if (a.key == "TimeoutStartSec") {
          svc.timeout_start_usec = parse_timespan_usec(a.value);
        } else if (a.key == "SupplementaryGroups") {
          if (a.value.empty()) {
            svc.supplementary_groups.clear();
            continue;
          }
          std::string v = expand_specifiers(a.value, ctx);
          std::string_view rest = v;
          // Names are gathered here first, so one bad name leaves the existing list untouched.
          std::vector<std::string> groups;
          while (auto w = extract_word(rest)) {
            if (!valid_user_group(*w)) throw ParseError("invalid group name");
            groups.push_back(*w);
          }
          svc.supplementary_groups.insert(svc.supplementary_groups.end(), groups.begin(), groups.end());
        } else if (a.key == "RuntimeDirectory") {
          if (a.value.empty()) {
            svc.runtime_directories.clear();
            continue;
          }
          std::string v = expand_specifiers(a.value, ctx);
          std::string_view rest = v;
          std::vector<std::string> dirs;
          while (auto w = extract_word(rest)) {
            std::string_view d = *w;
            // The trailing slash must be refused here: for "a/" the loop below would check "a",
            // find nothing left and accept it.
            bool ok = !d.empty() && !d.starts_with('/') && !d.ends_with('/');
            // Checks one path component per round, so "a/b" passes while "a//b" and "a/../b" fail
            // and cannot lead out of the runtime directory.
            while (ok && !d.empty()) {
              auto slash = d.find('/');
              std::string_view part = d.substr(0, slash);
              ok = !part.empty() && part != "." && part != "..";
              d = slash == std::string_view::npos ? std::string_view{} : d.substr(slash + 1);
            }
            if (!ok) throw ParseError("not a relative path");
            dirs.push_back(*w);
          }
          svc.runtime_directories.insert(svc.runtime_directories.end(), dirs.begin(), dirs.end());
        } else if (a.key == "RuntimeDirectoryMode") {
          char* end = nullptr;
          // Read as octal, so "755" and "0755" both give 493. The limit 07777 leaves room for the
          // permission bits plus setuid, setgid and sticky.
          unsigned long v = std::strtoul(a.value.c_str(), &end, 8);
          if (a.value.empty() || *end != '\0' || v > 07777) throw ParseError("not an access mode");
          svc.runtime_directory_mode = static_cast<std::uint32_t>(v);
        } else {
          warn(a, "unknown key");
        }
      } else if (a.section == "Install") {
        if (a.key == "WantedBy") {
          std::string_view rest = a.value;
          while (auto w = extract_word(rest)) svc.wanted_by.push_back(*w);
        } else {
          warn(a, "unknown key");
        }
      } else {
        warn(a, fmt::format("unknown section '{}'", a.section));
      }
    } catch (const ParseError& e) {
      // Errors from the helpers and from the checks above end up here, so no single setting can
      // stop the load.
      warn(a, e.what());
    }
  }
  // Checked after the loop because a later empty ExecStart= may have cleared the command. A
  // command rejected with a warning also ends here.
  if (!svc.exec_start) {
    throw ParseError(fmt::format("{}: service has no ExecStart= setting, refusing", name));
  }
  return svc;
}

// Builds a PathUnit by the same scheme as load_service: problems with single settings become
// warnings, and only a unit without a usable PathExists= is refused.
PathUnit load_path(std::string_view name, std::string_view text, const SpecifierContext& ctx) {
  PathUnit u;
  u.name = std::string(name);
  UnitText parsed = parse_unit_text(text);
  u.warnings = parsed.warnings;
  auto warn = [&](const Assignment& a, const std::string& why) {
    u.warnings.push_back(fmt::format("line {}: {}={}: {}, ignoring", a.line, a.key, a.value, why));
  };
  for (const Assignment& a : parsed.assignments) {
    try {
      if (a.section == "Unit") {
        if (a.key == "Description") {
          u.description = expand_specifiers(a.value, ctx);
        } else if (a.key != "After" && a.key != "Wants" && a.key != "Before" && a.key != "Requires" &&
                   a.key != "Documentation") {
          warn(a, "unknown key");
        }
      } else if (a.section == "Path") {
        if (a.key == "PathExists") {
          std::string v = expand_specifiers(a.value, ctx);
          if (!v.starts_with('/')) throw ParseError("path is not absolute");
          // Each PathExists= adds a path; unlike the lists in load_service, an empty value does
          // not clear them but fails the check above.
          u.path_exists.push_back(v);
        } else if (a.key == "Unit") {
          std::string v = expand_specifiers(a.value, ctx);
          if (!v.ends_with(".service")) throw ParseError("not a service unit");
          u.unit = v;
        } else {
          warn(a, "unknown key");
        }
      } else if (a.section == "Install") {
        if (a.key == "WantedBy") {
          std::string_view rest = a.value;
          while (auto w = extract_word(rest)) u.wanted_by.push_back(*w);
        } else {
          warn(a, "unknown key");
        }
      } else {
        warn(a, fmt::format("unknown section '{}'", a.section));
      }
    } catch (const ParseError& e) {
      warn(a, e.what());
    }
  }
  if (u.path_exists.empty()) throw ParseError(fmt::format("{}: path unit lacks path setting, refusing", name));
  // Without Unit= the service of the same name is used. The 5 is the length of ".path", so
  // "incus.path" gives "incus.service"; the name passed in must end in that suffix.
  if (u.unit.empty()) u.unit = u.name.substr(0, u.name.size() - 5) + ".service";
  return u;
}

}  // namespace incusd_sim::systemd
