/*
 * Turns incusd's text about a reached project limit into an error that gives the limit, its use
 * and a way out. translate picks the limit key out of the text, reads current use from the
 * project's state, takes the requested amount from the refused request or the default profile, and
 * joins them into one message. A read that fails, or JSON of another shape, only shortens the
 * message. Budget::text stands apart and formats amounts it already holds.
 */
#include "kyv_core/org/limits.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "kyv_core/client.h"
#include "kyv_core/org.h"

namespace kyv_core::org::limits {

namespace {

using Json = nlohmann::json;

// The limits an org's settings manage, with how the messages name them.
struct Managed {
  // Compared whole with the result of limit_key. The part after "limits." also names the resource
  // in the project's state.
  std::string_view key;
  std::string_view label;    // "at its {} quota"
  std::string_view setting;  // the org_update tool's argument
  std::string_view relief;   // what the org can do itself
  // True when the state's integers are byte counts, to be shown with units; otherwise they print
  // as plain numbers.
  bool bytes;
};

constexpr std::array<Managed, 4> kManaged = {{
    {"limits.instances", "instances", "instances", "delete a sandbox it no longer needs", false},
    {"limits.cpu", "CPU", "cpus", "give its sandboxes fewer cpus or delete one", false},
    {"limits.memory", "memory", "memory", "give its sandboxes a smaller mem_limit or delete one",
     true},
    {"limits.disk", "disk", "disk", "delete volumes or sandboxes it no longer needs", true},
}};

// Null for a key outside the table, such as "limits.containers"; translate then words its message
// without a quota label.
const Managed* managed(std::string_view key) {
  for (const auto& m : kManaged) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

// The project limit incusd's refusal names: a "limits.*" key when the text
// carries one, else the count it speaks of.
std::optional<std::string> limit_key(std::string_view text) {
  if (auto at = text.find("limits."); at != std::string_view::npos) {
    std::size_t end = at + 7;
    while (end < text.size() && is_key_char(text[end])) ++end;
    // A full stop that ends the sentence counts as a key character, so "limits.cpu." is cut back
    // to "limits.cpu".
    std::string key(text.substr(at, end - at));
    while (key.ends_with('.')) key.pop_back();
    // A bare "limits." is too short to be a key, so the search goes on with the count wordings.
    if (key.size() > 7) return key;
  }
  if (text.find("number of instances") != std::string_view::npos) {
    // The quoted instance type is tested first, because the plain instance count is the fallback
    // for texts that name neither type.
    if (text.find("\"container\"") != std::string_view::npos) return "limits.containers";
    if (text.find("\"virtual-machine\"") != std::string_view::npos) {
      return "limits.virtual-machines";
    }
    return "limits.instances";
  }
  // "number of networks" becomes "limits.networks"; the words double as the key's ending.
  for (std::string_view what : {"networks", "processes", "containers", "virtual-machines"}) {
    if (text.find(fmt::format("number of {}", what)) != std::string_view::npos) {
      return fmt::format("limits.{}", what);
    }
  }
  return std::nullopt;
}

bool is_org_name(std::string_view name) { return OrgId::valid(name); }

std::string bytes_text(std::int64_t n) {
  static constexpr std::array<const char*, 6> kUnits = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  // Negative amounts end here too and print unscaled.
  if (n < 1024) return fmt::format("{}B", n);
  double v = static_cast<double>(n);
  std::size_t u = 0;
  v /= 1024;
  while (v >= 1024 && u + 1 < kUnits.size()) {
    v /= 1024;
    ++u;
  }
  // Two decimals guarantee a point, which stops the stripping of zeros: 2048 goes from "2.00" to
  // "2." to "2KiB", and 1536 gives "1.5KiB".
  std::string s = fmt::format("{:.2f}", v);
  while (s.ends_with('0')) s.pop_back();
  if (s.ends_with('.')) s.pop_back();
  return s + kUnits[u];
}

std::optional<Json> read(const client::Client& c, const std::string& path) {
  try {
    return c.get_opt(path);
  } catch (const error::Error&) {
    return std::nullopt;  // the message goes without what this read would add
  }
}

// Null for a value that is not an object as well as for an absent key, so callers can walk down
// nested JSON without knowing its shape. The pointer leads into v, which has to outlive it.
const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// "{usage} of {limit} allocated" from the project's state.
std::string allocated(const client::Client& c, const std::string& project, std::string_view key,
                      bool bytes) {
  auto state = read(c, fmt::format("/1.0/projects/{}/state", client::encode_query(project)));
  if (!state) return {};
  const Json* res = member(*state, "resources");
  // Dropping the seven characters of "limits." gives the state's name for the resource:
  // "limits.memory" looks up "memory".
  const Json* entry = res ? member(*res, key.substr(7)) : nullptr;
  const Json* usage = entry ? member(*entry, "usage") : nullptr;
  const Json* limit = entry ? member(*entry, "limit") : nullptr;
  if (!usage || !usage->is_number_integer()) return {};
  auto show = [&](std::int64_t n) { return bytes ? bytes_text(n) : std::to_string(n); };
  std::string out = show(usage->get<std::int64_t>());
  // A missing or negative limit is left out, so the text is then just "3 allocated" instead of "3
  // of 5 allocated".
  if (limit && limit->is_number_integer() && limit->get<std::int64_t>() >= 0) {
    out += " of " + show(limit->get<std::int64_t>());
  }
  return out + " allocated";
}

const Json* config_value(const Json& v, std::string_view key) {
  const Json* config = member(v, "config");
  const Json* value = config ? member(*config, key) : nullptr;
  return value && value->is_string() ? value : nullptr;
}

const Json* root_size(const Json& v) {
  const Json* devices = member(v, "devices");
  const Json* root = devices ? member(*devices, "root") : nullptr;
  const Json* size = root ? member(*root, "size") : nullptr;
  return size && size->is_string() ? size : nullptr;
}

// What the refused request asks for, when its body (or, for a new
// instance, the default profile it takes its settings from) says.
std::string needed(const client::Client& c, std::string_view key, const Request& request) {
  // Without a query, find returns npos and substr keeps the whole path.
  std::string_view path = std::string_view(request.path).substr(0, request.path.find('?'));
  bool new_instance = path == "/1.0/instances";
  if (key == "limits.instances") return new_instance ? "1 more" : std::string();
  const Json* value = nullptr;
  if (key == "limits.disk") {
    // For disk, the size of the root device comes first; a body without one may carry the size in
    // its config instead.
    value = root_size(request.body);
    if (!value) {
      const Json* config = member(request.body, "config");
      const Json* size = config ? member(*config, "size") : nullptr;
      if (size && size->is_string()) value = size;
    }
  } else {
    value = config_value(request.body, key);
  }
  if (value) return value->get<std::string>();
  // Only a new instance falls back to the default profile; for other requests an amount missing
  // from the body stays unknown.
  if (!new_instance) return {};
  auto profile = read(c, "/1.0/profiles/default");
  if (!profile) return {};
  const Json* v = key == "limits.disk" ? root_size(*profile) : config_value(*profile, key);
  return v ? v->get<std::string>() : std::string();
}

}  // namespace

std::optional<error::Error> translate(const client::Client& client, std::string_view text,
                                      const Request* request) {
  if (text.find("Reached maximum ") == std::string_view::npos) return std::nullopt;
  // The reads below go through the same client and could be refused the
  // same way; they are never translated again.
  static thread_local bool translating = false;
  if (translating) return std::nullopt;
  // Set only after the check above, and cleared by reset on every way out, exceptions included. A
  // nested call returns before it makes a Reset of its own, so it cannot clear the outer call's
  // flag.
  translating = true;
  struct Reset {
    ~Reset() { translating = false; }
  } reset;
  std::string project = client.project_or_default();
  auto key = limit_key(text);
  // A text whose limit cannot be told still becomes an error, with incusd's wording unchanged.
  if (!key) return error::Error::invalid(std::string(text));

  std::string_view org;
  // org is a view into project, so project must stay unchanged until the message is built. It
  // stays empty for a project that is not named like an org's, which selects the last message
  // below.
  if (project.starts_with("kyv-") && is_org_name(std::string_view(project).substr(4))) {
    org = std::string_view(project).substr(4);
  }
  const Managed* m = managed(*key);
  if (!org.empty() && !m) {
    return error::Error::invalid(
        fmt::format("kyv does not set {}; an operator raises it with `incus project set {} {}=N`",
                    *key, project, *key));
  }

  std::string have = allocated(client, project, *key, m && m->bytes);
  std::string need = request ? needed(client, *key, *request) : std::string();
  // The separator is added only when there is a usage part before it: "3 of 3 allocated; this
  // needs 1 more", or "this needs 1 more" alone.
  if (!need.empty()) need = fmt::format("{}this needs {}", have.empty() ? "" : "; ", need);
  if (have.empty() && need.empty()) have = "all of it in use";

  if (!org.empty()) {
    // m is not null here: an org whose key is outside the table has already returned.
    return error::Error::invalid(fmt::format(
        "org {} is at its {} quota ({}{}): {}, or {}", org, m->label, have, need, m->relief,
        fmt::format("ask a platform admin to raise it (the org_update tool's {})", m->setting)));
  }
  // Projects outside kyv's naming can hit limits outside the table, hence the general advice when
  // m is null.
  return error::Error::invalid(fmt::format(
      "incus project {} is at its {} limit ({}{}): {}, or raise it with `incus project set {} "
      "{}=...`",
      project, *key, have, need, m ? m->relief : std::string_view("free some of what it holds"),
      project, *key));
}

std::string Budget::text(bool bytes) const {
  auto show = [bytes](std::int64_t n) -> std::string {
    if (!bytes) return std::to_string(n);
    static constexpr std::array<const char*, 5> kUnits = {"B", "KiB", "MiB", "GiB", "TiB"};
    // The magnitude is scaled, so a negative amount reads like a positive one.
    const bool negative = n < 0;
    // Converting before negating matters: the lowest int64 value has no positive counterpart in
    // its own type.
    long double v = negative ? -static_cast<long double>(n) : static_cast<long double>(n);
    std::size_t u = 0;
    // Scaling stops at TiB, so larger amounts keep that unit: 2048 TiB stays "2048TiB".
    while (v >= 1024 && u + 1 < kUnits.size()) {
      v /= 1024;
      ++u;
    }
    // Whole values lose the decimal: 1024 gives "1KiB", 1536 gives "1.5KiB". A value just off a
    // whole one keeps it, so 1025 gives "1.0KiB".
    std::string s = v == static_cast<long double>(static_cast<std::uint64_t>(v))
                        ? fmt::format("{}", static_cast<std::uint64_t>(v))
                        : fmt::format("{:.1f}", static_cast<double>(v));
    return (negative ? "-" : "") + s + kUnits[u];
  };
  return fmt::format("{} of {} allocated, {} free", show(allocated), show(limit), show(free));
}

}  // namespace kyv_core::org::limits
