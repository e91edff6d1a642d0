#include "kyv/args.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/process.h"
#include "kyv_core/text.h"

namespace kyv::args {

std::expected<std::uint64_t, std::string> parse_whole(std::string_view text, std::uint64_t most) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::unexpected(std::string("invalid digit found in string"));
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range || value > most) {
    return std::unexpected(std::string("number too large to fit in target type"));
  }
  return value;
}

std::expected<std::int64_t, std::string> parse_signed(std::string_view text) {
  bool negative = text.starts_with('-');
  std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::unexpected(std::string("invalid digit found in string"));
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(std::string(negative ? "number too small to fit in target type"
                                                : "number too large to fit in target type"));
  }
  return value;
}

ValueParser whole_up_to(std::uint64_t most) {
  return [most](std::string_view v) -> std::optional<std::string> {
    auto n = parse_whole(v, most);
    if (!n) return n.error();
    return std::nullopt;
  };
}

ValueParser signed_whole() {
  return [](std::string_view v) -> std::optional<std::string> {
    auto n = parse_signed(v);
    if (!n) return n.error();
    return std::nullopt;
  };
}

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '-') c = '_';
  }
  return out;
}

std::optional<std::string> default_getenv(const std::string& name) { return kyv_core::process::env(name.c_str()); }

// Boolean words accepted for a flag's environment variable.
std::optional<bool> bool_word(std::string_view v) {
  std::string s = kyv_core::text::to_lower_ascii(v);
  if (s == "y" || s == "yes" || s == "t" || s == "true" || s == "on" || s == "1") return true;
  if (s == "n" || s == "no" || s == "f" || s == "false" || s == "off" || s == "0") return false;
  return std::nullopt;
}

std::vector<std::string> split_keep_empty(std::string_view v, char d) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = v.find(d, start);
    out.emplace_back(v.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

}  // namespace

// ---- Arg ----

Arg Arg::flag(std::string id) {
  Arg a;
  a.long_ = id;
  std::replace(a.long_.begin(), a.long_.end(), '_', '-');
  a.id_ = std::move(id);
  a.kind_ = ArgKind::Flag;
  return a;
}

Arg Arg::option(std::string id) {
  Arg a = flag(std::move(id));
  a.kind_ = ArgKind::Single;
  return a;
}

Arg Arg::positional(std::string id) {
  Arg a;
  a.id_ = std::move(id);
  a.kind_ = ArgKind::Single;
  a.positional_ = true;
  return a;
}

Arg& Arg::long_name(std::string name) { long_ = std::move(name); return *this; }
Arg& Arg::no_long() { long_.clear(); return *this; }
Arg& Arg::short_name(char c) { short_ = c; return *this; }
Arg& Arg::value_name(std::string name) { value_name_ = std::move(name); return *this; }
Arg& Arg::help(std::string text) { help_ = std::move(text); return *this; }
Arg& Arg::long_help(std::string text) { long_help_ = std::move(text); return *this; }
Arg& Arg::list() { kind_ = ArgKind::List; return *this; }
Arg& Arg::required() { required_ = true; return *this; }
Arg& Arg::default_value(std::string value) { default_ = std::move(value); return *this; }
Arg& Arg::env(std::string name) { env_ = std::move(name); return *this; }
Arg& Arg::hide_env_value() { hide_env_value_ = true; return *this; }
Arg& Arg::global() { global_ = true; return *this; }
Arg& Arg::hidden() { hidden_ = true; return *this; }
Arg& Arg::delimiter(char c) { delimiter_ = c; return *this; }
Arg& Arg::value_parser(ValueParser p) { parser_ = std::move(p); return *this; }
Arg& Arg::possible_values(std::vector<std::string> values) { possible_ = std::move(values); return *this; }
Arg& Arg::hidden_alias(std::string long_alias) { hidden_aliases_.push_back(std::move(long_alias)); return *this; }
Arg& Arg::alias(std::string long_alias) { aliases_.push_back(std::move(long_alias)); return *this; }
Arg& Arg::conflicts_with(std::string id) { conflicts_.push_back(std::move(id)); return *this; }
Arg& Arg::requires_arg(std::string id) { requires_.push_back(std::move(id)); return *this; }
Arg& Arg::required_unless(std::string id) { required_unless_.push_back(std::move(id)); return *this; }
Arg& Arg::group(std::string name) { group_ = std::move(name); return *this; }
Arg& Arg::trailing() { kind_ = ArgKind::List; trailing_ = true; return *this; }
Arg& Arg::last() { kind_ = ArgKind::List; last_ = true; return *this; }
Arg& Arg::default_missing_value(std::string value) { default_missing_ = std::move(value); return *this; }

std::string Arg::value_name() const { return value_name_.empty() ? upper(id_) : value_name_; }

std::string Arg::display() const {
  if (positional_) {
    return kind_ == ArgKind::List ? fmt::format("<{}>...", value_name()) : fmt::format("<{}>", value_name());
  }
  std::string name = !long_.empty() ? "--" + long_ : std::string("-") + short_;
  if (kind_ == ArgKind::Flag) return name;
  return fmt::format("{} <{}>", name, value_name());
}

// ---- Command ----

namespace {

// Every name a command answers to: its own, then its aliases.
std::vector<std::string> names_of(const Command& c) {
  std::vector<std::string> out{c.name()};
  out.insert(out.end(), c.aliases().begin(), c.aliases().end());
  out.insert(out.end(), c.hidden_aliases().begin(), c.hidden_aliases().end());
  return out;
}

}  // namespace

Command::Command(std::string name, std::string about) : name_(std::move(name)), about_(std::move(about)) {}
Command::Command(const Command&) = default;
Command& Command::operator=(const Command&) = default;
Command::Command(Command&&) noexcept = default;
Command& Command::operator=(Command&&) noexcept = default;
Command::~Command() = default;

Command& Command::about(std::string text) { about_ = std::move(text); return *this; }
Command& Command::long_about(std::string text) { long_about_ = std::move(text); return *this; }
Command& Command::version(std::string v) { version_ = std::move(v); return *this; }
Command& Command::alias(std::string name) { aliases_.push_back(std::move(name)); return *this; }
Command& Command::hidden_alias(std::string name) { hidden_aliases_.push_back(std::move(name)); return *this; }
Command& Command::hidden() { hidden_ = true; return *this; }
Command& Command::arg(Arg a) { args_.push_back(std::move(a)); return *this; }
Command& Command::subcommand(Command c) {
  Subcommands::Slot slot;
  slot.names = names_of(c);
  slot.built = std::make_unique<Command>(std::move(c));
  subs_.push_back(std::move(slot));
  return *this;
}

Command& Command::subcommand(std::vector<std::string> names, std::function<Command()> build) {
  Subcommands::Slot slot;
  slot.names = std::move(names);
  slot.build = std::move(build);
  slot.once = std::make_unique<std::once_flag>();
  subs_.push_back(std::move(slot));
  return *this;
}
Command& Command::subcommand_required() { sub_required_ = true; return *this; }
Command& Command::manual(std::string page) { manual_ = std::move(page); return *this; }

Subcommands Command::subcommands() const { return Subcommands(subs_); }
bool Command::has_subcommands() const { return !subs_.empty(); }

bool Command::has_subcommand(std::string_view name) const {
  return std::any_of(subs_.begin(), subs_.end(), [&](const Subcommands::Slot& s) { return s.answers_to(name); });
}

const Command* Command::find_subcommand(std::string_view name) const {
  for (const auto& slot : subs_) {
    if (slot.answers_to(name)) return &slot.get();
  }
  return nullptr;
}

Command* Command::find_subcommand(std::string_view name) {
  return const_cast<Command*>(std::as_const(*this).find_subcommand(name));
}

const Arg* Command::find_arg(std::string_view id) const {
  for (const auto& a : args_) if (a.id() == id) return &a;
  return nullptr;
}

// ---- Subcommands ----

Subcommands::Slot::Slot(const Slot& other) { *this = other; }

Subcommands::Slot& Subcommands::Slot::operator=(const Slot& other) {
  if (this == &other) return *this;
  // Copies are made while a tree is put together, never beside a build.
  const Command* done = other.built.get();
  names = other.names;
  build = other.build;
  built = done ? std::make_unique<Command>(*done) : nullptr;
  once = done ? nullptr : std::make_unique<std::once_flag>();
  return *this;
}

Subcommands::Slot::~Slot() = default;

bool Subcommands::Slot::answers_to(std::string_view name) const {
  return std::find(names.begin(), names.end(), name) != names.end();
}

Command& Subcommands::Slot::get() const {
  if (once) {
    std::call_once(*once, [this] {
      auto c = std::make_unique<Command>(build());
      std::vector<std::string> got = names_of(*c), want = names;
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
      if (got != want || c->name() != names.front()) {
        throw std::logic_error(fmt::format("the subcommand declared as '{}' was built as '{}' with other names",
                                           names.front(), c->name()));
      }
      built = std::move(c);
    });
  }
  return *built;
}

const Command& Subcommands::iterator::operator*() const { return at_->get(); }
Subcommands::iterator Subcommands::begin() const { return iterator(slots_->data()); }
Subcommands::iterator Subcommands::end() const { return iterator(slots_->data() + slots_->size()); }
const Command& Subcommands::operator[](std::size_t i) const { return (*slots_)[i].get(); }

// ---- Matches ----

bool Matches::flag(std::string_view id) const {
  auto it = values_.find(id);
  return it != values_.end() && !it->second.values.empty() && it->second.values.front() == "true";
}

std::optional<std::string> Matches::get(std::string_view id) const {
  auto it = values_.find(id);
  if (it == values_.end() || it->second.values.empty()) return std::nullopt;
  return it->second.values.front();
}

std::vector<std::string> Matches::list(std::string_view id) const {
  auto it = values_.find(id);
  if (it == values_.end()) return {};
  return it->second.values;
}

bool Matches::contains(std::string_view id) const { return values_.contains(id); }

std::optional<Source> Matches::source(std::string_view id) const {
  auto it = values_.find(id);
  if (it == values_.end()) return std::nullopt;
  return it->second.source;
}

void Matches::set(const std::string& id, std::vector<std::string> values, Source src) {
  values_[id] = Entry{std::move(values), src};
}

void Matches::append(const std::string& id, std::string value) {
  auto& e = values_[id];
  e.source = Source::CommandLine;
  e.values.push_back(std::move(value));
}

void Matches::set_sub(std::string name, std::unique_ptr<Matches> m) {
  sub_ = std::make_unique<std::pair<std::string, std::unique_ptr<Matches>>>(std::move(name), std::move(m));
}

// ---- help and usage ----

namespace {

using Getenv = std::function<std::optional<std::string>(const std::string&)>;

struct Level {
  const Command* cmd;
  Matches* matches;
  std::vector<std::string> path;  // names from the root, the root's included
};

// An argument as the help of one level shows it: the names by which the
// parser reaches it there.
struct Shown {
  const Arg* arg;
  std::string long_name;             // empty: none
  char short_name = 0;
  std::vector<std::string> aliases;  // visible ones
};

// Arguments visible at a level: its own, then the globals of its ancestors,
// each without the names a nearer level takes for itself (the parser finds
// those first). A global left with no name is not shown.
std::vector<Shown> visible_args(const std::vector<const Command*>& chain) {
  std::vector<Shown> out;
  const Command* self = chain.back();
  for (const auto& a : self->args()) out.push_back({&a, a.long_name(), a.short_name(), a.aliases()});
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    std::set<std::string, std::less<>> longs;
    std::set<char> shorts;
    for (std::size_t j = i + 1; j < chain.size(); ++j) {
      for (const auto& b : chain[j]->args()) {
        if (b.is_positional() || (j + 1 != chain.size() && !b.is_global())) continue;
        if (!b.long_name().empty()) longs.insert(b.long_name());
        for (const auto& al : b.aliases()) longs.insert(al);
        for (const auto& al : b.hidden_aliases()) longs.insert(al);
        if (b.short_name()) shorts.insert(b.short_name());
      }
    }
    for (const auto& a : chain[i]->args()) {
      if (!a.is_global()) continue;
      Shown sh{&a, {}, shorts.contains(a.short_name()) ? '\0' : a.short_name(), {}};
      std::vector<std::string> names;
      if (!a.long_name().empty()) names.push_back(a.long_name());
      names.insert(names.end(), a.aliases().begin(), a.aliases().end());
      for (auto& n : names) {
        if (longs.contains(n)) continue;
        if (sh.long_name.empty()) {
          sh.long_name = std::move(n);
        } else {
          sh.aliases.push_back(std::move(n));
        }
      }
      if (sh.long_name.empty() && !sh.short_name && !a.is_positional()) continue;
      out.push_back(std::move(sh));
    }
  }
  return out;
}

std::string usage_line(const std::vector<const Command*>& chain) {
  std::string out = "Usage:";
  for (const auto* c : chain) out += " " + c->name();
  const Command* self = chain.back();
  bool has_options = true;  // -h/--help is always there
  if (has_options) out += " [OPTIONS]";
  for (const auto& a : self->args()) {
    if (!a.is_positional() || a.is_hidden()) continue;
    std::string v = a.value_name();
    if (a.kind() == ArgKind::List) {
      out += a.is_required() ? fmt::format(" <{}>...", v) : fmt::format(" [{}]...", v);
    } else {
      out += a.is_required() ? fmt::format(" <{}>", v) : fmt::format(" [{}]", v);
    }
  }
  if (self->has_subcommands()) out += self->requires_subcommand() ? " <COMMAND>" : " [COMMAND]";
  return out;
}

// Variables whose names say they carry a credential: their values never
// reach the help, whether or not the declaration remembered to hide them.
bool names_a_credential(const std::string& env) {
  for (const char* word : {"TOKEN", "SECRET", "PASSWORD", "PASSWD", "KEY", "CREDENTIAL", "AUTH", "COOKIE"}) {
    if (env.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string env_note(const Arg& a, const Getenv& getenv) {
  if (a.env_name().empty()) return {};
  if (a.env_value_hidden() || names_a_credential(upper(a.env_name()))) return fmt::format(" [env: {}]", a.env_name());
  auto v = getenv(a.env_name());
  return fmt::format(" [env: {}={}]", a.env_name(), v.value_or(""));
}

void section(std::string& out, const char* title,
             const std::vector<std::pair<std::string, std::string>>& rows) {
  if (rows.empty()) return;
  std::size_t width = 0;
  for (const auto& [l, r] : rows) width = std::max(width, l.size());
  out += fmt::format("\n{}:\n", title);
  for (const auto& [l, r] : rows) {
    if (r.empty()) {
      out += fmt::format("  {}\n", l);
    } else {
      out += fmt::format("  {:<{}}  {}\n", l, width, r);
    }
  }
}

// The page of the nearest command on the chain that names one.
std::string manual_of(const std::vector<const Command*>& chain) {
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!(*it)->manual_page().empty()) return (*it)->manual_page();
  }
  return {};
}

std::string manual_line(const std::vector<const Command*>& chain) {
  std::string page = manual_of(chain);
  return page.empty() ? std::string() : fmt::format("\nManual: {}\n", page);
}

const char* kind_name(const Arg& a) {
  if (a.is_positional()) return a.kind() == ArgKind::List ? "positional list" : "positional";
  switch (a.kind()) {
    case ArgKind::Flag: return "flag";
    case ArgKind::Single: return "option";
    case ArgKind::List: return "list";
  }
  return "option";
}

nlohmann::ordered_json arg_json(const Arg& a) {
  nlohmann::ordered_json j;
  j["id"] = a.id();
  j["kind"] = kind_name(a);
  if (!a.long_name().empty() && !a.is_positional()) j["long"] = "--" + a.long_name();
  if (a.short_name()) j["short"] = std::string("-") + a.short_name();
  if (a.kind() != ArgKind::Flag || a.is_positional()) j["value_name"] = a.value_name();
  j["help"] = a.help_text();
  if (a.long_help_text() != a.help_text()) j["long_help"] = a.long_help_text();
  j["required"] = a.is_required();
  if (a.default_val()) j["default"] = *a.default_val();
  if (a.default_missing()) j["default_missing"] = *a.default_missing();
  if (!a.env_name().empty()) j["env"] = a.env_name();
  if (a.is_global()) j["global"] = true;
  if (a.delim()) j["delimiter"] = std::string(1, *a.delim());
  if (!a.possible().empty()) j["possible_values"] = a.possible();
  if (!a.aliases().empty()) j["aliases"] = a.aliases();
  if (!a.conflicts().empty()) j["conflicts_with"] = a.conflicts();
  if (!a.requirements().empty()) j["requires"] = a.requirements();
  if (!a.required_unless_ids().empty()) j["required_unless"] = a.required_unless_ids();
  if (!a.group_name().empty()) j["group"] = a.group_name();
  if (a.is_trailing()) j["trailing"] = true;
  if (a.is_last()) j["after_dashdash"] = true;
  if (a.is_hidden()) j["hidden"] = true;
  return j;
}

nlohmann::ordered_json command_json(std::vector<const Command*>& chain) {
  const Command* self = chain.back();
  nlohmann::ordered_json j;
  std::string path;
  for (const auto* c : chain) path += (path.empty() ? "" : " ") + c->name();
  j["name"] = self->name();
  j["path"] = path;
  j["about"] = self->about_text();
  if (self->long_about_text() != self->about_text()) j["long_about"] = self->long_about_text();
  j["usage"] = usage_line(chain).substr(std::string_view("Usage: ").size());
  if (std::string page = manual_of(chain); !page.empty()) j["manual"] = page;
  if (!self->aliases().empty()) j["aliases"] = self->aliases();
  if (self->requires_subcommand()) j["requires_subcommand"] = true;
  auto args = nlohmann::ordered_json::array();
  for (const auto& a : self->args()) args.push_back(arg_json(a));
  j["args"] = std::move(args);
  auto subs = nlohmann::ordered_json::array();
  for (const auto& c : self->subcommands()) {
    if (c.is_hidden()) continue;
    chain.push_back(&c);
    subs.push_back(command_json(chain));
    chain.pop_back();
  }
  j["subcommands"] = std::move(subs);
  return j;
}

std::string tree_of(std::vector<const Command*> chain) {
  return command_json(chain).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string help_for(const std::vector<const Command*>& chain, bool long_help, const Getenv& getenv) {
  const Command* self = chain.back();
  std::string out;
  const std::string& about = long_help ? self->long_about_text() : self->about_text();
  if (!about.empty()) out += about + "\n\n";
  out += usage_line(chain) + "\n";

  std::vector<std::pair<std::string, std::string>> cmds;
  for (const auto& c : self->subcommands()) {
    if (c.is_hidden()) continue;
    std::string left = c.name();
    for (const auto& a : c.aliases()) left += ", " + a;
    cmds.emplace_back(left, c.about_text());
  }
  if (!cmds.empty()) cmds.emplace_back("help", "Print this message or the help of the given subcommand(s)");
  section(out, "Commands", cmds);

  std::vector<std::pair<std::string, std::string>> positionals;
  std::vector<std::pair<std::string, std::string>> options;
  bool any_long = !self->long_about_text().empty() && self->long_about_text() != self->about_text();
  for (const Shown& shown : visible_args(chain)) {
    const Arg* a = shown.arg;
    if (a->is_hidden()) continue;
    if (a->long_help_text() != a->help_text()) any_long = true;
    std::string text = long_help ? a->long_help_text() : a->help_text();
    if (!shown.aliases.empty()) {
      std::string names;
      for (const auto& al : shown.aliases) names += (names.empty() ? "--" : ", --") + al;
      text += fmt::format(" [aliases: {}]", names);
    }
    if (a->default_val()) text += fmt::format(" [default: {}]", *a->default_val());
    if (!a->possible().empty()) {
      std::string pv;
      for (const auto& p : a->possible()) pv += (pv.empty() ? "" : ", ") + p;
      text += fmt::format(" [possible values: {}]", pv);
    }
    text += env_note(*a, getenv);
    if (a->is_positional()) {
      positionals.emplace_back(a->display(), text);
      continue;
    }
    std::string left = shown.short_name ? fmt::format("-{}", shown.short_name) : "  ";
    if (!shown.long_name.empty()) left += shown.short_name ? ", --" + shown.long_name : "  --" + shown.long_name;
    if (a->kind() != ArgKind::Flag) left += fmt::format(" <{}>", a->value_name());
    options.emplace_back(left, text);
  }
  options.emplace_back("-h, --help", long_help || !any_long ? "Print help" : "Print help (see more with '--help')");
  if (!self->version_text().empty()) options.emplace_back("-V, --version", "Print version");
  section(out, "Arguments", positionals);
  section(out, "Options", options);
  out += manual_line(chain);
  return out;
}

std::vector<const Command*> chain_of(const Command& root, const std::vector<std::string>& path) {
  std::vector<const Command*> chain{&root};
  for (std::size_t i = 1; i < path.size(); ++i) {
    const Command* next = chain.back()->find_subcommand(path[i]);
    if (!next) break;
    chain.push_back(next);
  }
  return chain;
}

ParseError make_error(ErrorKind kind, const std::vector<const Command*>& chain, const std::string& message) {
  return ParseError{kind, fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                                      usage_line(chain))};
}

[[noreturn]] void fail(ErrorKind kind, const std::vector<const Command*>& chain, const std::string& message) {
  throw make_error(kind, chain, message);
}

// ---- the parser ----

struct ArgRef {
  const Arg* arg;
  Matches* owner;  // the matches of the level that declares it
  std::size_t owner_level;
};

class Parser {
 public:
  Parser(const Command& root, const Getenv& getenv) : getenv_(getenv) {
    root_matches_ = std::make_unique<Matches>();
    chain_.push_back(&root);
    levels_.push_back(root_matches_.get());
    given_at_level_.push_back(false);
    positional_index_.push_back(0);
    positional_taken_.push_back(false);
  }

  Matches run(const std::vector<std::string>& argv) {
    std::size_t i = 1;
    while (i < argv.size()) {
      const std::string& tok = argv[i];
      if (!kyv_core::text::is_utf8(tok)) fail(ErrorKind::InvalidUtf8, chain_, "invalid UTF-8 was detected in one or more arguments");
      if (!only_positionals_ && tok == "--") {
        only_positionals_ = true;
        after_dashdash_ = true;
        ++i;
        continue;
      }
      if (!only_positionals_ && tok.size() > 2 && tok.starts_with("--")) {
        given_at_level_.back() = true;
        i = long_option(argv, i);
        continue;
      }
      if (!only_positionals_ && tok.size() > 1 && tok[0] == '-') {
        given_at_level_.back() = true;
        i = short_options(argv, i);
        continue;
      }
      if (!only_positionals_ && tok == "help" && takes_help_word()) help_word(argv, i + 1);
      given_at_level_.back() = true;
      positional(tok, only_positionals_);
      ++i;
    }
    finish();
    return std::move(*root_matches_);
  }

 private:
  std::optional<ArgRef> find_long(std::string_view name) {
    for (std::size_t lvl = chain_.size(); lvl-- > 0;) {
      for (const auto& a : chain_[lvl]->args()) {
        if (a.is_positional()) continue;
        if (lvl + 1 != chain_.size() && !a.is_global()) continue;
        bool hit = !a.long_name().empty() && a.long_name() == name;
        for (const auto& al : a.hidden_aliases()) hit = hit || al == name;
        for (const auto& al : a.aliases()) hit = hit || al == name;
        if (hit) return ArgRef{&a, levels_[lvl], lvl};
      }
    }
    return std::nullopt;
  }

  std::optional<ArgRef> find_short(char c) {
    for (std::size_t lvl = chain_.size(); lvl-- > 0;) {
      for (const auto& a : chain_[lvl]->args()) {
        if (a.is_positional() || a.short_name() != c) continue;
        if (lvl + 1 != chain_.size() && !a.is_global()) continue;
        return ArgRef{&a, levels_[lvl], lvl};
      }
    }
    return std::nullopt;
  }

  void take(const ArgRef& ref, std::optional<std::string> value, const std::string& shown) {
    const Arg& a = *ref.arg;
    std::string key = fmt::format("{}/{}", ref.owner_level, a.id());
    if (a.kind() != ArgKind::List && seen_.contains(key)) {
      fail(ErrorKind::ArgumentConflict, chain_, fmt::format("the argument '{}' cannot be used multiple times", a.display()));
    }
    seen_.insert(key);
    if (a.kind() == ArgKind::Flag) {
      if (value) fail(ErrorKind::UnexpectedValue, chain_, fmt::format("unexpected value '{}' for '{}' found; no more were expected", *value, shown));
      ref.owner->set(a.id(), {"true"}, Source::CommandLine);
      return;
    }
    std::vector<std::string> pieces = a.delim() ? split_keep_empty(*value, *a.delim()) : std::vector<std::string>{*value};
    for (const auto& p : pieces) check_value(a, p);
    if (a.kind() == ArgKind::List) {
      for (auto& p : pieces) ref.owner->append(a.id(), std::move(p));
    } else {
      ref.owner->set(a.id(), std::move(pieces), Source::CommandLine);
    }
  }

  void check_value(const Arg& a, const std::string& v) {
    if (!a.possible().empty() && std::find(a.possible().begin(), a.possible().end(), v) == a.possible().end()) {
      std::string pv;
      for (const auto& p : a.possible()) pv += (pv.empty() ? "" : ", ") + p;
      fail(ErrorKind::InvalidValue, chain_, fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", v, a.display(), pv));
    }
    if (a.parser()) {
      if (auto err = a.parser()(v)) {
        fail(ErrorKind::InvalidValue, chain_, fmt::format("invalid value '{}' for '{}': {}", v, a.display(), *err));
      }
    }
  }

  std::size_t long_option(const std::vector<std::string>& argv, std::size_t i) {
    std::string_view body = std::string_view(argv[i]).substr(2);
    std::optional<std::string> value;
    std::size_t eq = body.find('=');
    std::string name(body.substr(0, eq));
    if (eq != std::string_view::npos) value = std::string(body.substr(eq + 1));
    if (name == "help") help(true);
    if (name == "version" && !chain_.front()->version_text().empty() && chain_.size() == 1) version();
    auto ref = find_long(name);
    if (!ref) fail(ErrorKind::UnknownArgument, chain_, fmt::format("unexpected argument '--{}' found", name));
    const auto& possible = ref->arg->possible();
    if (ref->arg->kind() != ArgKind::Flag && !value && ref->arg->default_missing()) {
      // An option whose value may be left out still takes the next word
      // when that word is one of its values (`--privileged false`).
      if (i + 1 < argv.size() && std::find(possible.begin(), possible.end(), argv[i + 1]) != possible.end()) {
        value = argv[++i];
      } else {
        value = *ref->arg->default_missing();
      }
    } else if (ref->arg->kind() != ArgKind::Flag && !value) {
      if (i + 1 >= argv.size()) {
        fail(ErrorKind::MissingValue, chain_, fmt::format("a value is required for '{}' but none was supplied", ref->arg->display()));
      }
      value = argv[++i];
    }
    take(*ref, value, "--" + name);
    return i + 1;
  }

  std::size_t short_options(const std::vector<std::string>& argv, std::size_t i) {
    const std::string& tok = argv[i];
    for (std::size_t k = 1; k < tok.size(); ++k) {
      char c = tok[k];
      if (c == 'h') help(false);
      if (c == 'V' && !chain_.front()->version_text().empty() && chain_.size() == 1) version();
      auto ref = find_short(c);
      if (!ref) fail(ErrorKind::UnknownArgument, chain_, fmt::format("unexpected argument '-{}' found", c));
      if (ref->arg->kind() == ArgKind::Flag) {
        take(*ref, std::nullopt, std::string("-") + c);
        continue;
      }
      std::string value;
      if (k + 1 < tok.size()) {
        value = tok.substr(k + 1);
        if (value.front() == '=') value.erase(0, 1);
      } else {
        if (i + 1 >= argv.size()) {
          fail(ErrorKind::MissingValue, chain_, fmt::format("a value is required for '{}' but none was supplied", ref->arg->display()));
        }
        value = argv[++i];
      }
      take(*ref, value, std::string("-") + c);
      return i + 1;
    }
    return i + 1;
  }

  void positional(const std::string& tok, bool only_positionals) {
    const Command* self = chain_.back();
    std::size_t& next = positional_index_.back();
    if (!only_positionals && next == 0 && !positional_taken_.back() && self->has_subcommands()) {
      if (const Command* sub = self->find_subcommand(tok)) {
        descend(*sub);
        return;
      }
    }
    std::vector<const Arg*> pos;
    for (const auto& a : self->args()) {
      if (!a.is_positional()) continue;
      if (a.is_last()) {
        if (after_dashdash_) {
          levels_.back()->append(a.id(), tok);
          return;
        }
        continue;
      }
      pos.push_back(&a);
    }
    if (next >= pos.size()) {
      if (self->has_subcommands() && next == 0) {
        fail(ErrorKind::InvalidSubcommand, chain_, fmt::format("unrecognized subcommand '{}'", tok));
      }
      fail(ErrorKind::UnknownArgument, chain_, fmt::format("unexpected argument '{}' found", tok));
    }
    const Arg* a = pos[next];
    check_value(*a, tok);
    positional_taken_.back() = true;
    if (a->kind() == ArgKind::List) {
      levels_.back()->append(a->id(), tok);  // a list takes every remaining word
      if (a->is_trailing()) only_positionals_ = true;
    } else {
      levels_.back()->set(a->id(), {tok}, Source::CommandLine);
      ++next;
    }
  }

  void descend(const Command& sub) {
    auto m = std::make_unique<Matches>();
    Matches* raw = m.get();
    levels_.back()->set_sub(sub.name(), std::move(m));
    chain_.push_back(&sub);
    levels_.push_back(raw);
    given_at_level_.push_back(false);
    positional_index_.push_back(0);
    positional_taken_.push_back(false);
  }

  // `help` in the place of a subcommand, where no subcommand takes that name.
  bool takes_help_word() const {
    const Command* self = chain_.back();
    return self->has_subcommands() && positional_index_.back() == 0 && !positional_taken_.back() &&
           !self->find_subcommand("help");
  }

  // `help [--json] [COMMAND]...`: the long help (or the tree) of the command
  // the words name, below the one `help` was given to.
  [[noreturn]] void help_word(const std::vector<std::string>& argv, std::size_t i) {
    bool json = false;
    for (; i < argv.size(); ++i) {
      const std::string& word = argv[i];
      if (word == "--json") {
        json = true;
        continue;
      }
      if (word.starts_with("-")) fail(ErrorKind::UnknownArgument, chain_, fmt::format("unexpected argument '{}' found", word));
      const Command* sub = chain_.back()->find_subcommand(word);
      if (!sub || sub->is_hidden()) fail(ErrorKind::InvalidSubcommand, chain_, fmt::format("unrecognized subcommand '{}'", word));
      chain_.push_back(sub);
    }
    if (json) throw ParseError{ErrorKind::DisplayHelp, tree_of(chain_)};
    help(true);
  }

  [[noreturn]] void help(bool long_help) {
    throw ParseError{ErrorKind::DisplayHelp, help_for(chain_, long_help, getenv_)};
  }

  [[noreturn]] void version() {
    throw ParseError{ErrorKind::DisplayVersion,
                     fmt::format("{} {}\n", chain_.front()->name(), chain_.front()->version_text())};
  }

  // An argument the command line gave: only these trigger a relation.
  static bool typed(const Matches& m, const std::string& id) {
    auto src = m.source(id);
    return src && *src == Source::CommandLine;
  }
  // An argument that is there other than by its default: it satisfies a
  // relation that needs it.
  static bool present(const Matches& m, const std::string& id) {
    auto src = m.source(id);
    return src && *src != Source::Default;
  }

  // Arguments given together that exclude each other, ones given without
  // the argument they need, ones required unless another is given, and
  // exclusive required groups, at one level.
  void check_relations(std::size_t lvl) {
    const Command* cmd = chain_[lvl];
    const Matches& m = *levels_[lvl];
    std::vector<const Command*> here(chain_.begin(), chain_.begin() + static_cast<long>(lvl) + 1);
    auto missing = [&](const std::string& what) {
      fail(ErrorKind::MissingRequired, here, fmt::format("the following required arguments were not provided:\n  {}", what));
    };
    for (const auto& a : cmd->args()) {
      if (!a.required_unless_ids().empty() && !present(m, a.id())) {
        bool excused = false;
        for (const auto& other : a.required_unless_ids()) excused = excused || present(m, other);
        if (!excused) missing(a.display());
      }
      if (!typed(m, a.id())) continue;
      for (const auto& other : a.conflicts()) {
        const Arg* o = cmd->find_arg(other);
        if (o && typed(m, other)) {
          fail(ErrorKind::ArgumentConflict, here,
               fmt::format("the argument '{}' cannot be used with '{}'", a.display(), o->display()));
        }
      }
      for (const auto& need : a.requirements()) {
        const Arg* o = cmd->find_arg(need);
        if (o && !present(m, need)) {
          fail(ErrorKind::MissingRequired, here,
               fmt::format("the following required arguments were not provided:\n  {}\n(needed by '{}')",
                           o->display(), a.display()));
        }
      }
    }
    // Groups, in the order their first member is declared.
    std::vector<std::string> seen;
    for (const auto& a : cmd->args()) {
      const std::string& g = a.group_name();
      if (g.empty() || std::find(seen.begin(), seen.end(), g) != seen.end()) continue;
      seen.push_back(g);
      std::vector<const Arg*> members;
      for (const auto& b : cmd->args()) {
        if (b.group_name() == g) members.push_back(&b);
      }
      const Arg* first = nullptr;
      bool any = false;
      for (const Arg* b : members) {
        any = any || present(m, b->id());
        if (!typed(m, b->id())) continue;
        if (first) {
          fail(ErrorKind::ArgumentConflict, here,
               fmt::format("the argument '{}' cannot be used with '{}'", first->display(), b->display()));
        }
        first = b;
      }
      if (!any) {
        std::string names;
        for (const Arg* b : members) names += (names.empty() ? "" : "|") + b->display();
        missing("<" + names + ">");
      }
    }
  }

  // Environment, defaults, required arguments and subcommands, per level.
  void finish() {
    for (std::size_t lvl = 0; lvl < chain_.size(); ++lvl) {
      const Command* cmd = chain_[lvl];
      Matches* m = levels_[lvl];
      for (const auto& a : cmd->args()) {
        if (m->contains(a.id())) continue;
        if (!a.env_name().empty()) {
          if (auto v = getenv_(a.env_name())) {
            if (a.kind() == ArgKind::Flag) {
              auto b = bool_word(*v);
              if (!b) {
                fail(ErrorKind::InvalidValue, chain_, fmt::format("invalid value '{}' for '{}': expected a boolean word (true/false, yes/no, on/off, 1/0)", *v, a.display()));
              }
              if (*b) m->set(a.id(), {"true"}, Source::Env);
              continue;
            }
            std::vector<std::string> pieces = a.delim() ? split_keep_empty(*v, *a.delim()) : std::vector<std::string>{*v};
            for (const auto& p : pieces) check_value(a, p);
            m->set(a.id(), std::move(pieces), Source::Env);
            continue;
          }
        }
        if (a.default_val()) {
          check_value(a, *a.default_val());
          m->set(a.id(), {*a.default_val()}, Source::Default);
          continue;
        }
        if (a.is_required()) {
          std::vector<const Command*> here(chain_.begin(), chain_.begin() + static_cast<long>(lvl) + 1);
          fail(ErrorKind::MissingRequired, here, fmt::format("the following required arguments were not provided:\n  {}", a.display()));
        }
      }
      check_relations(lvl);
      if (cmd->requires_subcommand() && !m->sub_name()) {
        std::vector<const Command*> here(chain_.begin(), chain_.begin() + static_cast<long>(lvl) + 1);
        if (!given_at_level_[lvl]) {
          throw ParseError{ErrorKind::HelpAsUsage, help_for(here, false, getenv_)};
        }
        std::string path;
        for (const auto* c : here) path += (path.empty() ? "" : " ") + c->name();
        fail(ErrorKind::MissingSubcommand, here, fmt::format("'{}' requires a subcommand but one was not provided", path));
      }
    }
  }

  const Getenv& getenv_;
  std::unique_ptr<Matches> root_matches_;
  std::vector<const Command*> chain_;
  std::vector<Matches*> levels_;
  std::vector<bool> given_at_level_;
  std::vector<std::size_t> positional_index_;
  std::vector<bool> positional_taken_;
  std::set<std::string> seen_;
  bool only_positionals_ = false;
  bool after_dashdash_ = false;
};

}  // namespace

Matches parse(const Command& root, const std::vector<std::string>& argv, const Getenv& getenv) {
  Getenv env = getenv ? getenv : Getenv(default_getenv);
  Parser p(root, env);
  return p.run(argv);
}

std::string render_help(const Command& root, const std::vector<std::string>& path, bool long_help, const Getenv& getenv) {
  Getenv env = getenv ? getenv : Getenv(default_getenv);
  return help_for(chain_of(root, path), long_help, env);
}

std::string tree_json(const Command& root, const std::vector<std::string>& path) { return tree_of(chain_of(root, path)); }

ParseError usage_error(const Command& root, ErrorKind kind, const std::string& message) {
  return make_error(kind, {&root}, message);
}

}  // namespace kyv::args
