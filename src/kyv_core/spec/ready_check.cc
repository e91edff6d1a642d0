/*
 * Reads, writes and prints readiness checks, each a kind with at most one payload: `arg` for a
 * user or path, `argv` for a command. A word gives a kind without payload, a map is probed for the
 * known keys in turn, and what fits no form ends in one general message. Writing gives the forms
 * that reading accepts, whereas the text from fmt is for display: read would refuse
 * `user_exists(app)`.
 */
#include "kyv_core/spec/ready_check.h"

#include <fmt/format.h>

#include "kyv_core/flex.h"

namespace kyv_core::spec {

std::string ReadyCheck::fmt() const {
  switch (kind) {
    case Kind::Running: return "running";
    case Kind::Agent: return "agent";
    case Kind::DefaultRoute: return "default_route";
    case Kind::UserExists: return ::fmt::format("user_exists({})", arg);
    case Kind::PathWritable: return ::fmt::format("path_writable({})", arg);
    // Joined without quoting, so the argument lists ["a b"] and ["a", "b"] both show as command(a
    // b).
    case Kind::Command: return ::fmt::format("command({})", ::fmt::join(argv, " "));
  }
  // Reached only when kind holds a value outside the enum.
  return "running";
}

}  // namespace kyv_core::spec

namespace kyv_core::record {

namespace {

using K = spec::ReadyCheck::Kind;

constexpr std::string_view kGeneral =
    "expected running, agent, default_route, {user_exists: USER}, {path_writable: PATH} or {command: [ARGV...]}";

// The value of the one `key` entry of a map form; other keys are skipped,
// and a repeated one makes the form fail.
const Node* only_entry(const Node& n, std::string_view key) {
  const Node* found = nullptr;
  for (const auto& e : n.entries) {
    if (!e.key.is_string() || e.key.text != key) continue;
    if (found) return nullptr;
    // Points into n, so the result is usable only as long as the node lives.
    found = &e.value;
  }
  return found;
}

}  // namespace

spec::ReadyCheck Codec<spec::ReadyCheck>::read(const Node& n, Reader& r) {
  if (n.is_string()) {
    if (n.text == "running") return {K::Running, {}, {}};
    if (n.text == "agent") return {K::Agent, {}, {}};
    if (n.text == "default_route") return {K::DefaultRoute, {}, {}};
    // A bare `user_exists` ends here as well, because that check needs a value.
    r.fail(n, ::fmt::format("unknown readiness check {} (running, agent, default_route, user_exists, "
                            "path_writable, command)",
                            message::quoted(n.text)));
  }
  if (n.is_map()) {
    // The order of these probes decides when a map has several known keys. A value of the wrong
    // type does not fail at once but moves on to the next probe, so {user_exists: [a],
    // path_writable: /srv} reads as the path check.
    if (const Node* v = only_entry(n, "user_exists"); v && v->is_string()) return {K::UserExists, v->text, {}};
    if (const Node* v = only_entry(n, "path_writable"); v && v->is_string()) return {K::PathWritable, v->text, {}};
    if (const Node* v = only_entry(n, "command"); v && v->is_seq()) {
      spec::ReadyCheck out{K::Command, {}, {}};
      Reader inner = r.buffered();
      bool all_scalars = true;
      for (const auto& item : v->items) {
        // Items may be any scalar and are kept as text, so [sleep, 5] becomes "sleep" and "5".
        if (auto s = try_read<flex::Scalar>(item, inner)) {
          out.argv.push_back(std::move(*s).into_string());
        } else {
          // One nested list or map discards the whole command and leads to the general message. An
          // empty list passes and gives an empty argv.
          all_scalars = false;
          break;
        }
      }
      if (all_scalars) return out;
    }
  }
  r.fail(n, std::string(kGeneral));
}

Node Codec<spec::ReadyCheck>::write(const spec::ReadyCheck& c) {
  // Used by the kinds with a payload only; the plain words return before anything is added.
  Node m = Node::map();
  switch (c.kind) {
    case K::Running: return Node::string("running");
    case K::Agent: return Node::string("agent");
    case K::DefaultRoute: return Node::string("default_route");
    case K::UserExists: m.add("user_exists", Node::string(c.arg)); break;
    case K::PathWritable: m.add("path_writable", Node::string(c.arg)); break;
    case K::Command: m.add("command", Codec<std::vector<std::string>>::write(c.argv)); break;
  }
  return m;
}

Json Codec<spec::ReadyCheck>::schema(Schema& s) {
  return s.ref("ReadyCheck", [](Schema&) {
    auto word = [](const char* w, const char* d) {
      return Json{{"type", "string"}, {"const", w}, {"description", d}};
    };
    // The schema admits exactly one key, while read skips over unknown ones.
    auto one_key = [](const char* key, Json value, const char* d) {
      return Json{{"type", "object"},
                  {"properties", Json{{key, std::move(value)}}},
                  {"required", Json::array({key})},
                  {"additionalProperties", false},
                  {"description", d}};
    };
    Json d = Json::object();
    d["description"] =
        "A readiness check. \"Running\" alone is not ready: networking comes up a beat\nafter the instance does.";
    d["oneOf"] = Json::array({
        word("running", "The instance reports Running."),
        word("agent", "The incus agent answers exec (VMs; always true for a container once running)."),
        word("default_route", "The guest has a default route (IPv4 or IPv6)."),
        one_key("user_exists", Json{{"type", "string"}}, "`getent passwd <user>` succeeds in the guest."),
        one_key("path_writable", Json{{"type", "string"}}, "The path is writable by the service's `user` (else root)."),
        one_key("command", Json{{"type", "array"}, {"items", Json{{"type", "string"}}}},
                "This argv exits 0 in the guest (run as root)."),
    });
    return d;
  });
}

}  // namespace kyv_core::record
