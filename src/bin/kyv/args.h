// The command-line grammar: a table of commands, each with its options,
// positionals and subcommands, parsed into matches. Declaring a command is
// a few chained calls, so the hundreds of subcommands stay short:
//
//   Command("stop", "Stop sandboxes")
//       .arg(Arg::positional("names").list().required().help("Sandbox names"))
//       .arg(Arg::flag("force").short_name('f').help("Kill instead of a clean stop"))
//       .arg(Arg::option("timeout").default_value("30s").value_parser(dur_parser()))
//
// Rules the grammar keeps: a single-value option or flag given twice at one
// level is a usage error; lists collect every occurrence; global options are
// accepted after the command at any depth; an option whose environment
// variable is set takes its value when not given; a command that groups
// subcommands, given nothing, prints its help on stderr as a usage error.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyv::args {

// Checks one value; returns an error message to refuse it.
using ValueParser = std::function<std::optional<std::string>(std::string_view value)>;

// Whole numbers typed on the command line, read in one place so every
// command refuses the same inputs with the same words: decimal digits only
// (leading zeros allowed; a leading '-' only where a number may be negative),
// refused with "invalid digit found in string", "number too large to fit in
// target type" or "number too small to fit in target type".
std::expected<std::uint64_t, std::string> parse_whole(std::string_view text,
                                                       std::uint64_t most = std::numeric_limits<std::uint64_t>::max());
std::expected<std::int64_t, std::string> parse_signed(std::string_view text);

// The value parser of a whole number up to `most`, and of T's range.
ValueParser whole_up_to(std::uint64_t most);
template <std::unsigned_integral T>
ValueParser whole() {
  return whole_up_to(std::numeric_limits<T>::max());
}
ValueParser signed_whole();

// A value its parser already accepted, as T (nothing when it was not given;
// T's largest when it does not fit).
template <std::unsigned_integral T>
std::optional<T> number(const std::optional<std::string>& checked) {
  if (!checked) return std::nullopt;
  return static_cast<T>(parse_whole(*checked, std::numeric_limits<T>::max()).value_or(std::numeric_limits<T>::max()));
}

enum class ArgKind { Flag, Single, List };

class Arg {
 public:
  // --long FLAG (no value).
  static Arg flag(std::string id);
  // --long VALUE.
  static Arg option(std::string id);
  // A positional argument.
  static Arg positional(std::string id);

  Arg& long_name(std::string name);
  Arg& no_long();  // only a short name
  Arg& short_name(char c);
  Arg& value_name(std::string name);
  Arg& help(std::string text);
  Arg& long_help(std::string text);  // shown by --help instead of help()
  Arg& list();  // repeatable: every occurrence appends
  Arg& required();
  Arg& default_value(std::string value);
  Arg& env(std::string name);
  Arg& hide_env_value();  // help names the variable but never its value
  Arg& global();
  Arg& hidden();
  Arg& delimiter(char c);  // split values at c, keeping empty pieces
  Arg& value_parser(ValueParser p);
  Arg& possible_values(std::vector<std::string> values);
  Arg& hidden_alias(std::string long_alias);
  // Another long name, shown in the help ("[aliases: --tail]").
  Arg& alias(std::string long_alias);
  // Relations between the arguments of one command. Only what the command
  // line gave triggers one: a value from an environment variable or a
  // default never breaks a relation, though it does stand in for a needed
  // argument.
  //
  // Given together with the argument `id`, a usage error.
  Arg& conflicts_with(std::string id);
  // Given without the argument `id` of the same command, a usage error.
  Arg& requires_arg(std::string id);  // `requires` is a keyword
  // Required, unless the argument `id` is given.
  Arg& required_unless(std::string id);
  // One of an exclusive, required group: the arguments of one command that
  // name the same group exclude each other, and one of them must be given.
  Arg& group(std::string name);
  // A list positional that, once its first word is seen, takes every word
  // after it as is (a command line to run elsewhere).
  Arg& trailing();
  // A list positional filled only by the words after "--".
  Arg& last();
  // Given bare, the option takes this value; a value must then be attached
  // with "=" (--agent, --agent=false).
  Arg& default_missing_value(std::string value);

  const std::string& id() const { return id_; }
  ArgKind kind() const { return kind_; }
  bool is_positional() const { return positional_; }
  bool is_required() const { return required_; }
  bool is_global() const { return global_; }
  bool is_hidden() const { return hidden_; }
  const std::string& long_name() const { return long_; }
  char short_name() const { return short_; }
  std::string value_name() const;
  const std::string& help_text() const { return help_; }
  const std::string& long_help_text() const { return long_help_.empty() ? help_ : long_help_; }
  const std::optional<std::string>& default_val() const { return default_; }
  const std::string& env_name() const { return env_; }
  bool env_value_hidden() const { return hide_env_value_; }
  std::optional<char> delim() const { return delimiter_; }
  const ValueParser& parser() const { return parser_; }
  const std::vector<std::string>& possible() const { return possible_; }
  const std::vector<std::string>& hidden_aliases() const { return hidden_aliases_; }
  const std::vector<std::string>& aliases() const { return aliases_; }
  const std::vector<std::string>& conflicts() const { return conflicts_; }
  const std::vector<std::string>& requirements() const { return requires_; }
  const std::vector<std::string>& required_unless_ids() const { return required_unless_; }
  const std::string& group_name() const { return group_; }
  bool is_trailing() const { return trailing_; }
  bool is_last() const { return last_; }
  const std::optional<std::string>& default_missing() const { return default_missing_; }

  // "--long" or "-s" or "<ID>" as shown in messages.
  std::string display() const;

 private:
  std::string id_;
  ArgKind kind_ = ArgKind::Flag;
  bool positional_ = false;
  std::string long_;
  char short_ = 0;
  std::string value_name_;
  std::string help_;
  std::string long_help_;
  bool required_ = false;
  std::optional<std::string> default_;
  std::string env_;
  bool hide_env_value_ = false;
  bool global_ = false;
  bool hidden_ = false;
  std::optional<char> delimiter_;
  ValueParser parser_;
  std::vector<std::string> possible_;
  std::vector<std::string> hidden_aliases_;
  std::vector<std::string> aliases_;
  std::vector<std::string> conflicts_;
  std::vector<std::string> requires_;
  std::vector<std::string> required_unless_;
  std::string group_;
  bool trailing_ = false;
  bool last_ = false;
  std::optional<std::string> default_missing_;
};

class Command;

// A command's subcommands in their order of declaration, each built as it
// is reached (see Command::subcommand with a builder).
class Subcommands {
 public:
  // One subcommand: every name it answers to, and the command built or how
  // to build it. A lazy slot is built once, under its flag, so lookups
  // from several threads are safe.
  struct Slot {
    Slot() = default;
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&&) noexcept = default;
    // A copy of a slot already built is a built one.
    Slot(const Slot& other);
    Slot& operator=(const Slot& other);
    ~Slot();

    std::vector<std::string> names;
    std::function<Command()> build;
    std::unique_ptr<std::once_flag> once;  // a lazy slot's
    mutable std::unique_ptr<Command> built;

    bool answers_to(std::string_view name) const;
    Command& get() const;
  };
  class iterator {
   public:
    using value_type = Command;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(const Slot* at) : at_(at) {}
    const Command& operator*() const;
    const Command* operator->() const { return &**this; }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    iterator operator++(int) {
      iterator was = *this;
      ++at_;
      return was;
    }
    bool operator==(const iterator&) const = default;

   private:
    const Slot* at_ = nullptr;
  };

  explicit Subcommands(const std::vector<Slot>& slots) : slots_(&slots) {}
  iterator begin() const;
  iterator end() const;
  std::size_t size() const { return slots_->size(); }
  bool empty() const { return slots_->empty(); }
  const Command& operator[](std::size_t i) const;

 private:
  const std::vector<Slot>* slots_;
};

class Command {
 public:
  Command() = default;
  Command(std::string name, std::string about);
  Command(const Command&);
  Command& operator=(const Command&);
  Command(Command&&) noexcept;
  Command& operator=(Command&&) noexcept;
  ~Command();

  Command& about(std::string text);
  Command& long_about(std::string text);
  Command& version(std::string v);
  Command& alias(std::string name);         // shown in help
  Command& hidden_alias(std::string name);  // accepted, never shown
  Command& hidden();
  Command& arg(Arg a);
  Command& subcommand(Command c);
  // A subcommand built only once something reaches it: the parser when the
  // command line names it, a lookup by one of its names, or the help and
  // the tree, which list them all. A command line then builds the commands
  // it names and no others. `names` are every name the built command
  // answers to, its own first, then its aliases, shown or hidden; a built
  // command whose names differ is a fault of the table (std::logic_error).
  Command& subcommand(std::vector<std::string> names, std::function<Command()> build);
  // Requires a subcommand; given nothing at all, prints help as a usage error.
  Command& subcommand_required();
  // The manual's page that covers the command (a path under docs/): its
  // help ends with it, and so does the help of every subcommand below it
  // that names none of its own.
  Command& manual(std::string page);

  const std::string& name() const { return name_; }
  const std::string& about_text() const { return about_; }
  const std::string& long_about_text() const { return long_about_.empty() ? about_ : long_about_; }
  const std::string& version_text() const { return version_; }
  const std::vector<std::string>& aliases() const { return aliases_; }
  const std::vector<std::string>& hidden_aliases() const { return hidden_aliases_; }
  bool is_hidden() const { return hidden_; }
  const std::vector<Arg>& args() const { return args_; }
  // Every subcommand, each built as the walk reaches it.
  Subcommands subcommands() const;
  bool has_subcommands() const;
  // Whether a subcommand answers to the name, without building it.
  bool has_subcommand(std::string_view name) const;
  bool requires_subcommand() const { return sub_required_; }
  const std::string& manual_page() const { return manual_; }

  const Command* find_subcommand(std::string_view name) const;
  Command* find_subcommand(std::string_view name);
  const Arg* find_arg(std::string_view id) const;

 private:
  std::string name_;
  std::string about_;
  std::string long_about_;
  std::string version_;
  std::vector<std::string> aliases_;
  std::vector<std::string> hidden_aliases_;
  bool hidden_ = false;
  std::vector<Arg> args_;
  std::vector<Subcommands::Slot> subs_;
  bool sub_required_ = false;
  std::string manual_;
};

enum class Source { CommandLine, Env, Default };

// The parsed arguments of one command level.
class Matches {
 public:
  bool flag(std::string_view id) const;
  std::optional<std::string> get(std::string_view id) const;
  std::vector<std::string> list(std::string_view id) const;
  bool contains(std::string_view id) const;
  std::optional<Source> source(std::string_view id) const;

  // The chosen subcommand's name and matches.
  const std::string* sub_name() const { return sub_ ? &sub_->first : nullptr; }
  const Matches* sub_matches() const { return sub_ ? sub_->second.get() : nullptr; }

  // Used by the parser.
  void set(const std::string& id, std::vector<std::string> values, Source src);
  void append(const std::string& id, std::string value);
  void set_sub(std::string name, std::unique_ptr<Matches> m);
  Matches* sub_matches_mut() { return sub_ ? sub_->second.get() : nullptr; }

 private:
  struct Entry {
    std::vector<std::string> values;
    Source source = Source::CommandLine;
  };
  std::map<std::string, Entry, std::less<>> values_;
  std::unique_ptr<std::pair<std::string, std::unique_ptr<Matches>>> sub_;
};

enum class ErrorKind {
  DisplayHelp,     // -h / --help: stdout, status 0
  DisplayVersion,  // -V / --version: stdout, status 0
  HelpAsUsage,     // nothing given to a group: help on stderr, status 2
  UnknownArgument,
  InvalidSubcommand,
  MissingSubcommand,
  MissingRequired,
  MissingValue,
  InvalidValue,
  InvalidUtf8,
  ArgumentConflict,  // given twice
  UnexpectedValue,   // a value for a flag
};

// What the parser stops with: an exit status and the text to print.
struct ParseError {
  ErrorKind kind;
  std::string text;  // the whole output, ending in a newline
  bool to_stdout() const { return kind == ErrorKind::DisplayHelp || kind == ErrorKind::DisplayVersion; }
  int exit_code() const { return to_stdout() ? 0 : 2; }
};

// Parses argv (argv[0] is the program name). Throws ParseError.
//
// Every command that groups subcommands also takes `help [COMMAND]...`, as
// git, docker and kubectl do: the long help of the command named by the
// words after it (`kyv help stack deploy`, `kyv stack help deploy`), on
// stdout with status 0; `help --json` prints that command's tree instead.
// `getenv` is injectable for tests.
Matches parse(const Command& root, const std::vector<std::string>& argv,
              const std::function<std::optional<std::string>(const std::string&)>& getenv = {});

// Help text of a command given by its path of names from the root.
std::string render_help(const Command& root, const std::vector<std::string>& path, bool long_help,
                        const std::function<std::optional<std::string>(const std::string&)>& getenv = {});

// The command at `path` (names from the root, the root's included) and
// everything below it as JSON: each command's name, about texts, usage,
// manual page, arguments (with their defaults, environment variables and
// relations; one the help leaves out is marked `hidden`) and subcommands.
// Hidden commands are left out.
std::string tree_json(const Command& root, const std::vector<std::string>& path);

// A usage error of a reader run after parsing ("the following required
// argument was not provided: service"), formatted like the parser's own.
ParseError usage_error(const Command& root, ErrorKind kind, const std::string& message);

}  // namespace kyv::args
