/*
 * Builds the single command line for an OCI container and checks at load time that it can be
 * built. Each word is quoted as it stands if one kind of quotes can hold it. A word with line
 * breaks or both kinds of quotes is accepted only as a shell's inline script, which find_script
 * locates and rewrite_script encodes.
 */
#include "kyv_core/plan/oci.h"

#include <array>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/plan/image.h"
#include "kyv_core/plan/rules.h"
#include "kyv_core/text.h"

namespace kyv_core::plan::oci {

namespace {

bool is_shell(std::string_view word) {
  std::size_t slash = word.rfind('/');
  // The directory is ignored, so "/bin/sh" counts as "sh".
  std::string_view base = slash == std::string_view::npos ? word : word.substr(slash + 1);
  static constexpr std::array<std::string_view, 7> kShells{"sh", "ash", "zsh", "ksh", "bash", "dash", "mksh"};
  for (auto s : kShells) {
    if (base == s) return true;
  }
  return false;
}

// The index of the word that is a shell's inline script, if any.
std::optional<std::size_t> find_script(const std::vector<std::string>& words) {
  // The first shell need not be the first word, so a wrapper program may stand before it.
  std::size_t shell = 0;
  while (shell < words.size() && !is_shell(words[shell])) ++shell;
  if (shell + 1 >= words.size()) return std::nullopt;
  for (std::size_t i = shell + 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    // A plain word or one starting with "--" ends the search, as a script file or long option is
    // not handled here.
    bool option = w.size() >= 2 && (w[0] == '-' || w[0] == '+') && w[1] != '-';
    if (!option) return std::nullopt;
    if (w.size() == 2 && (w[1] == 'o' || w[1] == 'O')) {
      // In "bash -o pipefail -c SCRIPT" this skips "pipefail", which would otherwise end the
      // search; the result is index 4.
      ++i;  // the option's argument
      continue;
    }
    // The letter may be bundled with others, as in "-lc"; the next word is then the script.
    if (w[0] == '-' && w.find('c', 1) != std::string::npos) {
      if (i + 1 < words.size()) return i + 1;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Each escape passes two readers. The shell's double quotes turn the doubled backslash into one,
// then printf %b decodes the rest: octal 0042 gives a double quote. Three digits follow the
// leading zero, so a digit next in the script is not swallowed.
std::string rewrite_script(std::string_view script) {
  std::string out;
  for (char c : script) {
    switch (c) {
      case '\n': out += "\\\\n"; break;
      case '\r': out += "\\\\r"; break;
      case '"': out += "\\\\0042"; break;
      case '$': out += "\\\\0044"; break;
      case '\'': out += "\\\\0047"; break;
      case '\\': out += "\\\\0134"; break;
      case '`': out += "\\\\0140"; break;
      default: out += c;
    }
  }
  // The wrapper holds double quotes, so quote puts it in single quotes; that works because single
  // quotes in the script are already encoded.
  return quote(fmt::format("eval \"$(printf %b \"{}\")\"", out));
}

}  // namespace

// Expects a word without both kinds of quotes, as there are no escapes; oci_command_line sorts
// those out first. An empty word becomes a quoted pair so that it is not lost.
std::string quote(std::string_view word) {
  if (word.empty()) return "\"\"";
  bool dq = word.find('"') != std::string_view::npos;
  bool sq = word.find('\'') != std::string_view::npos;
  if (!dq && !sq && !has_white_space(word)) return std::string(word);
  if (dq) return fmt::format("'{}'", word);
  return fmt::format("\"{}\"", word);
}

std::expected<std::string, std::string> oci_command_line(const std::vector<std::string>& words) {
  std::optional<std::size_t> script = find_script(words);
  std::string line;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    bool line_break = w.find_first_of("\n\r") != std::string::npos;
    bool both = w.find('"') != std::string::npos && w.find('\'') != std::string::npos;
    std::string part;
    if (!line_break && !both) {
      part = quote(w);
    } else if (script == i) {
      part = rewrite_script(w);
    } else if (line_break) {
      return std::unexpected(fmt::format(
          "argument {} has a line break, which an OCI command line cannot carry. Only the script of `sh -c SCRIPT` "
          "(or bash, ash, dash, zsh, ksh) may span lines; put the text in a file or pass it through such a shell",
          text::quote(w)));
    } else {
      return std::unexpected(fmt::format(
          "argument {} has both ' and \" in it, which an OCI command line cannot carry; use `sh -c SCRIPT` (kyv "
          "rewrites a shell script) or a file",
          text::quote(w)));
    }
    if (i > 0) line += ' ';
    line += part;
  }
  return line;
}

std::optional<std::string> check_oci_command(std::string_view service, std::string_view image,
                                             const std::optional<std::vector<std::string>>& entrypoint,
                                             const std::optional<std::vector<std::string>>& command) {
  std::optional<ImageSource> source;
  try {
    source = ImageSource::parse(image);
  } catch (const error::Error&) {
    return std::nullopt;  // reported by the image check of its own
  }
  // This covers "registry:" images too, since parse gives them the "oci" protocol before they are
  // bound.
  if (source->protocol != "oci") return std::nullopt;
  std::vector<std::string> words;
  // Both lists form one line, so a shell in the entrypoint can have its script in the command.
  if (entrypoint) words.insert(words.end(), entrypoint->begin(), entrypoint->end());
  if (command) words.insert(words.end(), command->begin(), command->end());
  auto line = oci_command_line(words);
  if (line) return std::nullopt;
  return fmt::format("service {}: {}", text::quote(service), line.error());
}

}  // namespace kyv_core::plan::oci
