// Records declared for the tests of the record machinery: a restart-policy
// like record with a word list and a custom field reader, nested in a
// deploy-like record with lists and maps.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kyv_core/record.h"

namespace kyv_core::record::sample {

enum class Condition { None, OnFailure, Any };
const WordList<Condition>& word_list(Condition);

enum class Kind2 { Container, VirtualMachine };
const WordList<Kind2>& word_list(Kind2);

// Integer or text, as a custom field reader built on `untagged`.
struct IntOrText {
  static std::optional<std::string> read(const Node& n, Reader& r);
  static Node write(const std::optional<std::string>& v) { return Node::string(*v); }
  static Json schema(Schema& s);
};

struct Policy {
  std::optional<Condition> condition;
  std::optional<std::string> delay;
  std::optional<std::uint32_t> max_attempts;
  std::optional<std::string> window;
  bool operator==(const Policy&) const = default;
  static const Table<Policy>& table();
};

struct Empty {
  bool operator==(const Empty&) const = default;
  static const Table<Empty>& table();
};

struct Deploy {
  std::string image;
  Kind2 type = Kind2::Container;
  std::optional<std::string> mode;
  std::optional<std::uint64_t> replicas;
  std::optional<double> cpus;
  std::optional<bool> privileged;
  std::optional<std::vector<std::string>> profiles;
  std::vector<std::string> command;
  std::map<std::string, std::string> labels;
  std::optional<Policy> restart_policy;
  std::vector<Policy> policies;
  std::map<std::string, Policy> by_name;
  bool operator==(const Deploy&) const = default;
  static const Table<Deploy>& table();
};

// A record with a required key and a file mode read by the octal rule.
struct Secret {
  std::string source;
  std::optional<std::string> mode;
  bool operator==(const Secret&) const = default;
  static const Table<Secret>& table();
};

}  // namespace kyv_core::record::sample
