// .env files: KEY=value lines, secret references and kept comments, in
// their order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kyv_apps::app::env {

// One line of a .env file.
struct Line {
  enum class Kind {
    text,    // a comment or blank line, kept as written (less trailing blanks)
    plain,   // KEY=value
    secret,  // KEY=${{secret.NAME}}: the value is the org secret NAME
  };
  Kind kind = Kind::text;
  std::string key;    // empty for text lines
  std::string value;  // the value, the secret's name, or the text line

  bool operator==(const Line&) const = default;
};

class EnvFile {
 public:
  EnvFile() = default;

  // Reads .env text line by line (lines numbered from 1). Invalid with
  // "line N: ..." for a line without "=", a bad key or secret name, a
  // quote left open or text after a closing quote. A key given again keeps
  // its first place and takes the later value.
  static EnvFile parse(std::string_view text);

  // Each line followed by a line end; a plain value bare when it is not
  // empty and holds only [A-Za-z0-9%+,-./:=@_], else double-quoted with
  // \\ \" \n \r \t escaped. Never holds a secret's value.
  std::string render() const;

  // The secret names of the secret references, in line order.
  std::vector<std::string> secret_names() const;

  const std::vector<Line>& lines() const { return lines_; }
  bool empty() const { return lines_.empty(); }

  bool operator==(const EnvFile&) const = default;

 private:
  std::vector<Line> lines_;
};

}  // namespace kyv_apps::app::env
