// The compose source of a stack: which variables it needs, delivering the
// stack environment's secret variables as secrets, and the stack's own
// domains merged into (and recovered from) its services. Works on values
// handed to it; reads and writes no file.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_core/record/node.h"
#include "kyv_core/spec/compose.h"
#include "kyv_core/spec/domain.h"

namespace kyv_core::stack::source {

using record::node::Node;
using Domains = std::map<std::string, std::vector<spec::DomainSpec>>;

// Every service's `environment` and `exec.env`, in service then key order.
std::vector<Node*> env_blocks(Node& doc);
std::vector<const Node*> env_blocks(const Node& doc);
// Every string of the value, depth first, a mapping's keys before values.
void walk_strings(const Node& value, const std::function<void(const std::string&)>& f);
// The variables the document references, and bare KEY entries of list
// environments.
std::set<std::string> referenced_vars(const Node& doc);
// Environment values that are exactly a secret variable become
// `{secret: env.NAME}`, with `env.NAME` declared as the external org
// secret NAME; any other use of a secret variable is refused. Whether the
// document changed.
bool deliver_secret_vars(Node& doc, const std::map<std::string, std::string>& secret_vars,
                         const std::function<std::optional<std::string>(std::string_view)>& lookup);
// Appends the stack's domains to its services; a host in both the file and
// the stack, or given twice, is refused.
void merge_domains(spec::ComposeFile& file, const Domains& stack_domains);
// The file's own domains: each service's list less the stack's.
Domains file_domains(const spec::ComposeFile& file, const Domains& stack_domains);

}  // namespace kyv_core::stack::source
