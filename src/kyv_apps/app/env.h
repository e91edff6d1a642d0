// .env files: KEY=value lines, secret references and kept comments, in
// their order.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/record.h"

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

// One variable's value: a plain text, or the org secret it refers to
// (written in JSON as {"secret": NAME}).
struct EnvValue {
  std::string text;  // the value, or the secret's name
  bool secret = false;

  static EnvValue plain(std::string v) { return EnvValue{std::move(v), false}; }
  static EnvValue secret_ref(std::string name) { return EnvValue{std::move(name), true}; }
  bool operator==(const EnvValue&) const = default;
};

// A variable line as the walk over a file yields it.
struct Var {
  std::string_view name;
  std::string_view value;  // the plain value or the secret's name
  bool secret;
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

  // One variable line per entry, in the map's (name) order; Invalid when a
  // variable name or a secret name fails its check.
  static EnvFile from_map(const std::map<std::string, EnvValue>& vars);

  // The variable lines only, in file order.
  std::vector<Var> vars() const;

  // Gives the first variable line of that name the value in place, else
  // appends a variable line.
  void set(std::string_view name, EnvValue value);
  // Removes every variable line of that name.
  void remove(std::string_view name);

  // The variables in file order as [name, value] pairs, a secret's value
  // as {"secret": NAME}: the app view of tool answers.
  nlohmann::json pairs() const;

  const std::vector<Line>& lines() const { return lines_; }
  bool empty() const { return lines_.empty(); }

  bool operator==(const EnvFile&) const = default;

 private:
  std::vector<Line> lines_;
};

}  // namespace kyv_apps::app::env

namespace kyv_core::record {

// Written as its .env text; read from that text or from a map of variable
// names to plain values or {"secret": NAME}.
template <>
struct Codec<kyv_apps::app::env::EnvFile> {
  static kyv_apps::app::env::EnvFile read(const Node& n, Reader& r);
  static Node write(const kyv_apps::app::env::EnvFile& f) { return Node::string(f.render()); }
  static Json schema(Schema& s);
};

}  // namespace kyv_core::record
