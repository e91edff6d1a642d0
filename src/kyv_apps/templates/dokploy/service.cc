/*
 * Turns one docker-compose service of a blueprint into an AppTemplate, step by step. translate
 * drives the work: it first sorts the service's keys into accepted, refused and noted ones, then
 * lets one helper per topic (image, command line, healthcheck, ports, limits, domains) read its
 * part of the YAML node and hand back a value. Problems are not thrown but recorded on the shared
 * Tx, and most steps carry on after a refusal, so one run can report several. Text from the
 * compose file goes through interpolate, mostly by way of the ToExpr callback, which also gathers
 * unset variable names in the Acc shared between calls. Host names are rewritten last, because
 * that step edits the values the earlier ones filled in.
 */
#include "kyv_apps/templates/dokploy/service.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "kyv_apps/templates/dokploy.h"
#include "kyv_core/flex.h"
#include "kyv_core/text.h"

namespace kyv_apps::templates::dokploy::service {

using shared::yscalar;
using NKind = kyv_core::record::node::Kind;

namespace {

// Accepts a YAML boolean and nothing else: a quoted "true" is a string and yields false, as does a
// null pointer, so the result of find can be passed straight in.
bool is_true(const Node* n) { return n && n->kind == NKind::Bool && n->boolean; }

// Empty both when the key is absent and when yscalar finds no text in its value; a caller that
// must tell the two apart has to call find itself. The text is as written, not yet interpolated.
std::optional<std::string> text_of(const Node& svc, std::string_view key) {
  const Node* n = svc.find(key);
  if (!n) return std::nullopt;
  return yscalar(*n);
}

// Strict decimal parser: one leading '+' is dropped, then every character must be a digit.
// Overflow of T makes from_chars report an error, so for 16 bits "+80" gives 80, while "70000",
// "-1", "8 0" and "" give nothing.
template <typename T>
std::optional<T> unsigned_text(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Narrows unsigned_text to usable ports, 1 to 65535; zero is turned away here because the parser
// itself accepts it.
std::optional<std::uint16_t> port_number(std::string_view s) {
  auto v = unsigned_text<std::uint16_t>(s);
  if (!v || *v == 0) return std::nullopt;
  return v;
}

// A tag on an empty list or map means it does not count as empty, since the tag may change what
// the value stands for. An empty string is not an empty value either.
bool empty_value(const Node& n) {
  return n.is_null() || (n.is_seq() && n.items.empty() && !shared::tagged(n)) ||
         (n.is_map() && n.entries.empty() && !shared::tagged(n));
}

// Changes A to Z alone and ignores the locale, so bytes of UTF-8 sequences pass through untouched.
std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  // Blank input has to leave here: with b at npos the substr below would throw out_of_range.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Returns a view into the argument, which must outlive the result. A path made of slashes alone,
// such as "/", comes back empty.
std::string_view strip_trailing_slash(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

// ---- keys ----

void check_keys(std::string_view name, const Node& svc, Tx& tx) {
  // Keys that pass without a message: those that other functions here read and judge themselves,
  // such as image or ports, and some that none of them reads, such as tty or expose. A key belongs
  // in one of the three tables, as this one is consulted first and hides an entry in the others.
  static const std::set<std::string, std::less<>> accepted = {
      "image", "exclude_from_hc", "restart", "logging", "tty", "stdin_open", "pull_policy", "expose",
      "networks", "labels", "environment", "env_file", "volumes", "ports", "command", "entrypoint",
      "healthcheck", "depends_on", "user", "working_dir", "deploy", "mem_limit", "cpus", "links",
      "network_mode", "scale", "profiles", "develop", "annotations", "attach"};
  // Which values of a refused key are harmless enough to pass. False wants a literal boolean
  // false, Empty a null or an untagged empty list or map, Namespace an empty text, "private" or
  // "shareable"; Never lets no value through.
  enum class Test { False, Empty, Namespace, Never };
  struct Refused {
    const char* desc;
    Test test;
  };
  // Keys whose effect cannot be carried over, with the wording that follows the service name in
  // the refusal. Spelling out a default is fine: "privileged: false" or "cap_add: []" passes
  // without a message, while "pid: host" is refused.
  static const std::map<std::string, Refused, std::less<>> refused = {
      {"privileged", {"privileged mode", Test::False}},
      {"cap_add", {"added capabilities", Test::Empty}},
      {"devices", {"host devices", Test::Empty}},
      {"sysctls", {"sysctls", Test::Empty}},
      {"extra_hosts", {"extra_hosts (host-gateway reaches the host)", Test::Empty}},
      {"dns", {"custom DNS servers", Test::Empty}},
      {"dns_search", {"custom DNS search domains", Test::Empty}},
      {"pid", {"the host's process namespace", Test::Namespace}},
      {"ipc", {"a shared IPC namespace", Test::Namespace}},
      {"uts", {"the host's UTS namespace", Test::Namespace}},
      {"cgroup", {"a cgroup namespace mode", Test::Namespace}},
      {"userns_mode", {"a user-namespace mode", Test::Namespace}},
      {"device_cgroup_rules", {"device cgroup rules", Test::Never}},
      {"gpus", {"GPUs", Test::Never}},
      {"cgroup_parent", {"a cgroup parent", Test::Never}},
      {"runtime", {"another container runtime", Test::Never}},
      {"volumes_from", {"volumes_from", Test::Never}},
      {"build", {"an image built from source (use an app with a git source)", Test::Never}},
      {"extends", {"extends", Test::Never}},
      {"secrets", {"compose secrets", Test::Never}},
      {"configs", {"compose configs", Test::Never}},
      {"post_start", {"lifecycle hooks", Test::Never}},
      {"pre_stop", {"lifecycle hooks", Test::Never}},
      {"isolation", {"an isolation technology", Test::Never}},
  };
  // Keys that are dropped with an explanation, whatever their value. They produce a note rather
  // than a refusal, so the text should tell the user what happens instead.
  static const std::map<std::string, const char*, std::less<>> noted = {
      {"ulimits", "ulimits are not applied (incus defaults)"},
      {"shm_size", "shm_size is not applied"},
      {"tmpfs", "tmpfs mounts are not made; the paths are on the root filesystem"},
      {"stop_signal", "stop_signal is not applied"},
      {"stop_grace_period", "stop_grace_period is not applied"},
      {"read_only", "a read-only root filesystem is not applied"},
      {"cap_drop", "dropped capabilities are not applied (it runs as an unprivileged incus container)"},
      {"security_opt", "security_opt is not applied (it runs as an unprivileged incus container)"},
      {"init", "init is not applied"},
      {"platform", "platform is ignored; the host's architecture is pulled"},
      {"hostname", "its hostname is not set; apps reach it as <app>.<stack>"},
      {"domainname", "domainname is not set"},
      {"container_name", "container_name is ignored"},
      {"mem_reservation", "mem_reservation is not applied"},
      {"memswap_limit", "memswap_limit is not applied"},
      {"pids_limit", "pids_limit is not applied"},
      {"cpu_shares", "cpu_shares is not applied"},
      {"cpuset", "cpuset is not applied"},
      {"oom_kill_disable", "oom_kill_disable is not applied"},
      {"oom_score_adj", "oom_score_adj is not applied"},
      {"storage_opt", "storage_opt is not applied"},
      {"blkio_config", "blkio_config is not applied"},
      {"mac_address", "mac_address is not applied"},
  };
  for (const auto& e : svc.entries) {
    std::string key = yscalar(e.key).value_or("");
    // Compose extension fields carry no meaning for the service itself, so they are skipped before
    // any table is consulted and leave no note.
    if (key.size() >= 2 && key.starts_with("x-")) continue;
    if (accepted.contains(key)) continue;
    if (auto r = refused.find(key); r != refused.end()) {
      const Node& v = e.value;
      bool pass = false;
      switch (r->second.test) {
        case Test::False: pass = v.kind == NKind::Bool && !v.boolean; break;
        // With a tag, null is the one value that passes; a tagged empty list is refused like a
        // filled one.
        case Test::Empty: pass = shared::tagged(v) ? v.is_null() : empty_value(v); break;
        case Test::Namespace: {
          auto t = yscalar(v);
          // A value without scalar text, such as a list, leaves t empty and is refused, as are
          // "host" and references like "service:db".
          pass = t && (t->empty() || *t == "private" || *t == "shareable");
          break;
        }
        case Test::Never: break;
      }
      if (!pass) tx.refuse(fmt::format("{}: {}", name, r->second.desc));
      continue;
    }
    if (auto n = noted.find(key); n != noted.end()) {
      tx.note(fmt::format("{}: {}", name, n->second));
      continue;
    }
    // Unknown keys are noted and not refused, so a compose key missing from the tables does not
    // stop a blueprint from being translated.
    tx.note(fmt::format("{}: compose key {} is ignored", name, key));
  }
}

std::optional<std::string> image(std::string_view name, const Node& svc, const ToExpr& to_expr, Tx& tx) {
  auto text = text_of(svc, "image");
  if (!text) {
    // A service with a build key has already been refused by check_keys, so this stays quiet to
    // avoid a second message for the same cause. It relies on check_keys having run first. In both
    // cases the empty result makes translate give up on the service.
    if (!svc.find("build")) tx.refuse(fmt::format("{}: no image", name));
    return std::nullopt;
  }
  return shared::image_ref(to_expr(*text, tx));
}

std::optional<std::string> user(std::string_view name, const Node& svc, const ToExpr& to_expr, Tx& tx) {
  auto text = text_of(svc, "user");
  if (!text) return std::nullopt;
  // The checks below see the interpolated text. "root", "root:" and "root:root" all become "0";
  // "1000", "1000:" and "1000:1000" are returned unchanged. Mixed forms such as "root:0" are
  // refused, and so is a value in which a ${...} expression is still present, because it is not a
  // number.
  std::string t = to_expr(*text, tx);
  auto colon = t.find(':');
  std::string_view u = std::string_view(t).substr(0, colon);
  // Stays empty when there is no colon, which differs from an empty group after one ("1000:");
  // both are allowed.
  std::optional<std::string_view> g;
  if (colon != std::string::npos) g = std::string_view(t).substr(colon + 1);
  if (u == "root" && (!g || g->empty() || *g == "root")) return "0";
  if (unsigned_text<std::uint32_t>(u) && (!g || g->empty() || unsigned_text<std::uint32_t>(*g))) return t;
  tx.refuse(fmt::format("{}: user {} is a name; an OCI image's user must be numeric here", name,
                        kyv_core::text::quote(t)));
  return std::nullopt;
}

std::pair<std::optional<Json>, std::optional<Json>> command_line(std::string_view name, const Node& svc,
                                                                 const ToExpr& to_expr, Tx& tx) {
  // The result is a pair of command and args. With an entrypoint, both word lists are joined into
  // the first half, so ["/init"] and ["run"] become the command ["/init", "run"]. With a command
  // alone the words go into the second half, leaving the entrypoint to the image.
  const Node* ep = svc.find("entrypoint");
  const Node* cmd = svc.find("command");
  std::optional<std::vector<std::string>> ep_words, cmd_words;
  // An empty entrypoint string clears the image's entrypoint, as [] does.
  if (ep) ep_words = ep->is_string() && !shared::tagged(*ep) && trim(ep->text).empty()
                         ? std::optional<std::vector<std::string>>(std::vector<std::string>{})
                         : shared::words(*ep);
  if (cmd) cmd_words = shared::words(*cmd);
  // A missing key leaves its word list empty as well, so the pointer has to be tested too;
  // otherwise a service without a command would be reported as unparsable.
  if ((ep && !ep_words) || (cmd && !cmd_words)) {
    tx.refuse(fmt::format("{}: command/entrypoint does not parse", name));
    return {};
  }
  if (ep) {
    Json list = Json::array();
    // Splitting comes before interpolation, so a variable whose value contains spaces stays within
    // one word.
    for (const auto& w : *ep_words) list.push_back(to_expr(w, tx));
    if (cmd)
      for (const auto& w : *cmd_words) list.push_back(to_expr(w, tx));
    // An empty joined list is returned as no command at all, not as an empty array.
    if (list.empty()) return {};
    return {std::move(list), std::nullopt};
  }
  if (cmd) {
    Json list = Json::array();
    for (const auto& w : *cmd_words) list.push_back(to_expr(w, tx));
    return {std::nullopt, std::move(list)};
  }
  return {};
}

std::optional<Json> healthcheck(const Node& svc, const ToExpr& to_expr, Tx& tx) {
  const Node* hc = svc.find("healthcheck");
  // Nothing is returned for a healthcheck that is absent, not a map, switched off or without a
  // usable test. Being switched off is checked in two spellings: "disable: true" and a test list
  // that starts with NONE.
  if (!hc || !hc->is_map()) return std::nullopt;
  bool disable = is_true(hc->find("disable"));
  const Node* test = hc->find("test");
  if (test && test->is_seq() && !test->items.empty() && yscalar(test->items[0]) == "NONE") return std::nullopt;
  if (disable) return std::nullopt;
  Json out = Json::object();
  // The string and list forms of a test stay distinct in the output, as a JSON string or array,
  // because compose treats a string as a shell command and a list as an explicit form.
  if (test && test->is_string() && !shared::tagged(*test)) {
    out["test"] = to_expr(test->text, tx);
  } else if (test && test->is_seq() && !shared::tagged(*test)) {
    Json list = Json::array();
    for (const auto& item : test->items)
      if (auto t = yscalar(item)) list.push_back(to_expr(*t, tx));
    out["test"] = std::move(list);
  }
  for (const char* key : {"interval", "timeout", "start_period", "start_interval"})
    if (const Node* n = hc->find(key))
      if (auto t = yscalar(*n)) out[key] = to_expr(*t, tx);
  // Taken over when it is a plain non-negative integer; a quoted number is a string node and is
  // left out.
  if (const Node* r = hc->find("retries"); r && r->kind == NKind::Int && !r->negative) out["retries"] = r->uint;
  // Intervals and retries mean nothing without something to run, so a healthcheck that sets only
  // those is dropped as a whole.
  if (!out.contains("test")) return std::nullopt;
  return out;
}

bool keeps_running(std::string_view name, const Node& svc, bool note_missing_restart, Tx& tx) {
  // The result is false for scale 0 alone. The refusals here still lead to true, so translate goes
  // on and can report further problems of the same service. network_mode is compared as written,
  // before interpolation, so an expression in it is refused.
  if (auto nm = text_of(svc, "network_mode"); nm && !nm->empty() && *nm != "default" && *nm != "bridge")
    tx.refuse(fmt::format("{}: network_mode {}", name, *nm));
  if (auto r = text_of(svc, "restart")) {
    if (*r == "no" || *r == "\"no\"")
      tx.refuse(fmt::format("{}: restart \"no\" (a one-shot job; apps are kept running)", name));
    else if (*r == "on-failure")
      tx.note(fmt::format("{}: restart on-failure becomes always (apps are kept running)", name));
  } else if (note_missing_restart) {
    tx.note(fmt::format("{}: no restart policy; kyv keeps it running", name));
  }
  // A missing scale compares unequal to "0" here, because an empty optional differs from any
  // value.
  if (text_of(svc, "scale") == "0") {
    tx.note(fmt::format("{}: scale 0; it is not deployed", name));
    return false;
  }
  return true;
}

std::vector<std::string> dependencies(const std::map<std::string, std::string>& service_apps, std::string_view name,
                                      std::string_view own_app, const Node& svc, Tx& tx) {
  // Names are collected from depends_on and links first and resolved to app names in a second
  // pass, so both sources share the same lookup and duplicate check.
  std::vector<std::string> names;
  if (const Node* d = svc.find("depends_on")) {
    if (d->is_seq()) {
      for (const auto& item : d->items)
        if (auto t = yscalar(item)) names.push_back(*t);
    } else if (d->is_map()) {
      for (const auto& e : d->entries) {
        std::string dep = yscalar(e.key).value_or("");
        // Apps are kept running, so waiting for another service to finish could not be honoured.
        // The name is still collected after the refusal.
        if (e.value.is_map() && text_of(e.value, "condition") == "service_completed_successfully")
          tx.refuse(fmt::format("{}: waits for {} to complete (a one-shot job)", name, dep));
        names.push_back(dep);
      }
    }
  }
  if (const Node* l = svc.find("links"); l && l->is_seq()) {
    tx.note(fmt::format("{}: links become dependencies; names resolve as <app>.<stack>", name));
    // A link may carry an alias after a colon: "db:database" depends on "db". Without a colon find
    // gives npos and the whole text is kept.
    for (const auto& item : l->items)
      if (auto t = yscalar(item)) names.push_back(t->substr(0, t->find(':')));
  }
  std::vector<std::string> out;
  for (const auto& n : names) {
    auto it = service_apps.find(n);
    if (it == service_apps.end()) {
      tx.note(fmt::format("{}: depends on {}, which is not deployed", name, n));
      continue;
    }
    // Comparison is by app name, not service name, so a service listed in both depends_on and
    // links counts once. A dependency on the app itself is dropped. The order of first mention is
    // kept.
    if (it->second == own_app || std::find(out.begin(), out.end(), it->second) != out.end()) continue;
    out.push_back(it->second);
  }
  return out;
}

std::set<std::string> rewrite_service_names(const std::vector<std::pair<std::string, std::string>>& all_hosts,
                                            std::string_view own_app, AppTemplate& app) {
  // The app's own host is left out, so references to itself inside its settings are not rewritten.
  std::vector<std::pair<std::string, std::string>> hosts;
  for (const auto& h : all_hosts)
    if (h.second != own_app) hosts.push_back(h);
  std::set<std::string> used;
  // Rewrites one text and adds the host names it replaced to the returned set. The whole flag is
  // passed on to rewrite_hosts; for environment values it depends on the variable's name,
  // elsewhere it is false.
  auto rw = [&](const std::string& text, bool whole) {
    auto r = shared::rewrite_hosts(text, hosts, whole);
    used.insert(r.used.begin(), r.used.end());
    return r.text;
  };
  for (auto& [key, value] : app.env) value = rw(value, shared::hostish_key(key));
  auto list = [&](Json& v) {
    if (!v.is_array()) return;
    // Command, args and test lists are built from interpolated strings; anything else found here
    // would be replaced by an empty string.
    for (auto& item : v) item = item.is_string() ? Json(rw(item.get<std::string>(), false)) : Json("");
  };
  if (app.command) list(*app.command);
  if (app.args) list(*app.args);
  if (app.healthcheck && app.healthcheck->is_object() && app.healthcheck->contains("test")) {
    auto& t = (*app.healthcheck)["test"];
    if (t.is_string())
      t = rw(t.get<std::string>(), false);
    else
      list(t);
  }
  for (auto& f : app.files) f.content = rw(f.content, false);
  return used;
}

// ---- volumes, ports, limits ----

std::optional<ParsedVolume> parse_volume(std::string_view name, const Node& entry, const ToExpr& to_expr, Tx& tx) {
  // Reads the short and the long form into one ParsedVolume. The kind it sets is provisional:
  // "anon" has no source, "bind" was asked for explicitly, and "auto" leaves it to translate to
  // judge by the source's first character. An empty result means the entry was already reported,
  // so the caller can just skip it.
  if (entry.is_string() && !shared::tagged(entry)) {
    // Interpolation comes before the split, so colons that a variable's value brings in act as
    // separators too. "data:/var/lib:ro" yields the source data, the target /var/lib and
    // read-only.
    std::string t = to_expr(entry.text, tx);
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
      auto c = t.find(':', from);
      parts.push_back(t.substr(from, c == std::string::npos ? std::string::npos : c - from));
      if (c == std::string::npos) break;
      from = c + 1;
    }
    ParsedVolume v;
    if (parts.size() == 1) {
      v.target = parts[0];
      v.kind = "anon";
    } else if (parts.size() <= 3) {
      v.source = parts[0];
      v.target = parts[1];
      v.kind = "auto";
      if (parts.size() == 3) {
        std::string_view opts = parts[2];
        std::size_t p = 0;
        for (;;) {
          auto c = opts.find(',', p);
          // Of the comma-separated options only "ro" has an effect: "z,ro" is read-only, and "z"
          // changes nothing.
          if (opts.substr(p, c == std::string_view::npos ? std::string_view::npos : c - p) == "ro") v.read_only = true;
          if (c == std::string_view::npos) break;
          p = c + 1;
        }
      }
    } else {
      tx.refuse(fmt::format("{}: volume {} does not parse", name, kyv_core::text::quote(t)));
      return std::nullopt;
    }
    return v;
  }
  if (entry.is_map() && !shared::tagged(entry)) {
    // The long form counts as a volume when it names no type.
    std::string type = "volume";
    if (const Node* t = entry.find("type"))
      if (auto s = yscalar(*t)) type = *s;
    ParsedVolume v;
    if (auto s = text_of(entry, "source")) v.source = to_expr(*s, tx);
    if (auto s = text_of(entry, "target")) v.target = to_expr(*s, tx);
    v.read_only = is_true(entry.find("read_only"));
    if (type == "bind" || type == "volume") {
      // A missing source wins over the type, so even a bind without one is treated as anonymous.
      v.kind = v.source.empty() ? "anon" : type == "bind" ? "bind" : "auto";
      return v;
    }
    // The data of a tmpfs can live on the root filesystem, so a note is enough; other types have
    // no counterpart and are refused. Both end with an empty result.
    if (type == "tmpfs")
      tx.note(fmt::format("{}: tmpfs {} is not made; it is on the root filesystem", name, v.target));
    else
      tx.refuse(fmt::format("{}: a {} mount", name, type));
    return std::nullopt;
  }
  tx.refuse(fmt::format("{}: a volume entry does not parse", name));
  return std::nullopt;
}

bool valid_port_text(std::string_view s) {
  // A port is either a number from 1 to 65535 or one expression such as "${PORT}", whose value is
  // not known yet. Counting '$' rules out "${A}${B}", which begins and ends just like a single
  // expression. A range such as "80-90" matches neither.
  if (port_number(s)) return true;
  return s.starts_with("${") && s.ends_with("}") && std::count(s.begin(), s.end(), '$') == 1;
}

std::vector<std::string> ports(std::string_view name, const Node& svc, const ToExpr& to_expr, Tx& tx) {
  std::vector<std::string> out;
  const Node* list = svc.find("ports");
  if (!list || !list->is_seq()) return out;
  for (const auto& entry : list->items) {
    std::optional<std::string> host;
    std::string container, protocol = "tcp";
    if (entry.is_map() && !shared::tagged(entry)) {
      if (auto p = text_of(entry, "published")) host = to_expr(*p, tx);
      container = text_of(entry, "target").value_or("");
      if (auto p = text_of(entry, "protocol")) protocol = *p;
    } else {
      std::string t = to_expr(yscalar(entry).value_or(""), tx);
      // The protocol suffix is cut off first, so that what follows the last colon is the bare
      // container port.
      auto slash = t.find('/');
      if (slash != std::string::npos) {
        protocol = t.substr(slash + 1);
        t.resize(slash);
      }
      auto colon = t.rfind(':');
      if (colon == std::string::npos) {
        container = t;
      } else {
        container = t.substr(colon + 1);
        std::string rest = t.substr(0, colon);
        auto c2 = rest.rfind(':');
        host = c2 == std::string::npos ? rest : rest.substr(c2 + 1);
      }
    }
    // Tested before the protocol, so "53/udp" without a host port earns a note and not the refusal
    // that a published UDP port gets.
    if (!host || host->empty()) {
      tx.note(fmt::format("{}: port {} without a host port is not published (docker would pick a random one)", name,
                          container));
      continue;
    }
    if (protocol == "tcp") {
      if (valid_port_text(*host) && valid_port_text(container)) {
        tx.note(fmt::format("{}: port {}:{} is published on 127.0.0.1 only (kyv's default)", name, *host, container));
        out.push_back(fmt::format("127.0.0.1:{}:{}", *host, container));
      } else {
        tx.refuse(fmt::format("{}: port {}:{} (ranges are not supported)", name, *host, container));
      }
    } else {
      tx.refuse(fmt::format("{0}: a published {1} port ({2}/{1})", name, protocol, container));
    }
  }
  return out;
}

ServiceLimits resources(std::string_view name, const Node& svc, const ToExpr& to_expr, Tx& tx) {
  ServiceLimits out;
  if (const Node* d = svc.find("deploy"); d && d->is_map()) {
    // The range check precedes the narrowing cast, which would otherwise wrap large counts. A
    // negative, oversized or non-integer value leaves replicas at its default.
    if (const Node* r = d->find("replicas"); r && r->kind == NKind::Int && !r->negative &&
                                               r->uint <= std::numeric_limits<std::uint32_t>::max())
      out.replicas = static_cast<std::uint32_t>(r->uint);
    if (text_of(*d, "mode") == "global") tx.note(fmt::format("{}: deploy mode global runs one replica", name));
    if (const Node* res = d->find("resources"); res && res->is_map())
      if (const Node* lim = res->find("limits"); lim && lim->is_map()) {
        if (auto c = text_of(*lim, "cpus")) out.cpus = to_expr(*c, tx);
        if (auto m = text_of(*lim, "memory")) out.memory = to_expr(*m, tx);
      }
    for (const auto& e : d->entries) {
      auto key = yscalar(e.key);
      if (!key || *key == "mode" || *key == "replicas" || *key == "resources") continue;
      tx.note(fmt::format("{}: deploy.{} is ignored", name, *key));
    }
  }
  // The service-level keys are read after deploy.resources.limits and so override them when both
  // are given.
  if (auto c = text_of(svc, "cpus")) out.cpus = to_expr(*c, tx);
  if (auto m = text_of(svc, "mem_limit")) out.memory = to_expr(*m, tx);
  // An expression has no value yet and cannot be rounded, so it is kept as text. A plain number
  // must be used up entirely by the parser and be above zero: "1.5" passes, while "0", "2x" and ""
  // are refused and leave no limit.
  if (out.cpus && out.cpus->find("${") == std::string::npos) {
    const std::string& t = *out.cpus;
    double v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    bool ok = !t.empty() && ec == std::errc() && p == t.data() + t.size() && v > 0;
    if (!t.empty() && t[0] == '+') ok = false;
    if (!ok) {
      tx.refuse(fmt::format("{}: cpus {}", name, t));
      out.cpus.reset();
    } else {
      double up = std::ceil(v);
      // Converting a double beyond the 64-bit range is undefined behaviour, so large values are
      // clamped first. This also covers "inf", which from_chars accepts.
      std::uint64_t n = up >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                      : static_cast<std::uint64_t>(up);
      // The note appears when rounding changed the number: "2" stays "2" without one, "0.5"
      // becomes "1" with one. The tiny tolerance stands in for an exact comparison of doubles.
      if (std::fabs(static_cast<double>(n) - v) > 2.220446049250313e-16)
        tx.note(fmt::format("{}: cpus {} is rounded up to {} (kyv pins whole CPUs)", name, t, n));
      out.cpus = std::to_string(n);
    }
  }
  if (out.memory) {
    // Brings plain sizes into one spelling by lowering the case and dropping the trailing b:
    // "512MB" becomes "512m", and "1g" stays as it is.
    std::string m = lower_ascii(trim(*out.memory));
    while (!m.empty() && m.back() == 'b') m.pop_back();
    out.memory = m;
  }
  return out;
}

// ---- Traefik label domains ----

namespace {

// What a router rule comes down to: at least one host whenever traefik_rule returns it, and at
// most one path, which applies to all of the hosts.
struct Rule {
  std::vector<std::string> hosts;
  std::optional<std::string> path;
};

// Understands only host and path matchers joined by &&. Host(`a`, `b`) && PathPrefix(`/api`) gives
// the hosts a and b with the path /api. Alternatives, negation and other matchers return nothing,
// since a list of domains cannot express them and a partial reading would route differently.
std::optional<Rule> traefik_rule(std::string_view rule) {
  if (rule.find("||") != std::string_view::npos || rule.find('!') != std::string_view::npos) return std::nullopt;
  Rule out;
  std::size_t from = 0;
  for (;;) {
    auto amp = rule.find("&&", from);
    // Parentheses are stripped from both ends, the matcher's own closing one included: (Host(`a`))
    // leaves Host(`a`, which is then split at its first opening parenthesis. An empty piece, as
    // after a trailing &&, has none and rejects the rule.
    std::string part = trim(rule.substr(from, amp == std::string_view::npos ? std::string_view::npos : amp - from));
    while (!part.empty() && part.front() == '(') part.erase(0, 1);
    while (!part.empty() && part.back() == ')') part.pop_back();
    part = trim(part);
    auto open = part.find('(');
    if (open == std::string::npos) return std::nullopt;
    std::string fn = trim(std::string_view(part).substr(0, open));
    std::string args = part.substr(open + 1);
    while (!args.empty() && args.back() == ')') args.pop_back();
    std::vector<std::string> list;
    std::size_t p = 0;
    for (;;) {
      auto c = args.find(',', p);
      // Quotes of all three styles are removed from both ends, and arguments left empty are not
      // added.
      std::string a = trim(std::string_view(args).substr(p, c == std::string::npos ? std::string::npos : c - p));
      auto q = [](char ch) { return ch == '"' || ch == '\'' || ch == '`'; };
      while (!a.empty() && q(a.front())) a.erase(0, 1);
      while (!a.empty() && q(a.back())) a.pop_back();
      if (!a.empty()) list.push_back(a);
      if (c == std::string::npos) break;
      p = c + 1;
    }
    if (fn == "Host") {
      out.hosts.insert(out.hosts.end(), list.begin(), list.end());
    } else if (fn == "PathPrefix" || fn == "Path") {
      // Two paths in a conjunction cannot be held by one domain, so a second matcher or a second
      // argument rejects the rule. Path and PathPrefix end up the same.
      if (list.size() != 1 || out.path) return std::nullopt;
      out.path = list[0];
    } else {
      return std::nullopt;
    }
    if (amp == std::string_view::npos) break;
    from = amp + 2;
  }
  if (out.hosts.empty()) return std::nullopt;
  return out;
}

}  // namespace

ServiceDomains domains(const std::vector<DomainEntry>& entries, const shared::VarTable& table, std::string_view name,
                       const Node& svc, const std::map<std::string, std::string>& env, std::set<std::string>& unset,
                       Tx& tx) {
  // Domains come from two sources: the Traefik labels first, then the blueprint's own entries for
  // this service. That order matters, because the first of two equal domains is kept and the first
  // domain overall sets the app's port.
  std::vector<std::pair<std::string, std::string>> labels;
  if (const Node* l = svc.find("labels")) {
    for (auto& [k, v] : shared::pairs(*l)) {
      auto r = interpolate(v.value_or(""), env, unset);
      if (!r) tx.refuse(fmt::format("{}: {}", name, r.error()));
      // A label that fails to interpolate keeps its key with an empty value, so the later lookups
      // still see that it exists.
      labels.emplace_back(k, r ? *r : std::string());
    }
  }
  bool enabled = true;
  for (const auto& [k, v] : labels)
    if (k == "traefik.enable") {
      // The first traefik.enable label decides, and just the exact text "false" switches routing
      // off.
      enabled = v != "false";
      break;
    }
  // A router may name a service or middleware whose labels come later, so one pass over the labels
  // collects all three before any router is resolved. Being a set, routers are visited in name
  // order and not in label order, which affects which domain comes first.
  std::set<std::string> routers;
  std::map<std::string, std::uint16_t> service_ports;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> middlewares;
  bool foreign = false;
  // Splits at the first dot, so the option may contain dots itself: "web.loadbalancer.server.port"
  // gives "web" and "loadbalancer.server.port". The numbers passed to substr below are the lengths
  // of the prefixes just tested and must change along with them.
  auto named = [](std::string_view rest) -> std::optional<std::pair<std::string, std::string>> {
    auto dot = rest.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    return std::make_pair(std::string(rest.substr(0, dot)), std::string(rest.substr(dot + 1)));
  };
  for (const auto& [k, v] : labels) {
    if (!k.starts_with("traefik.")) {
      foreign = true;
      continue;
    }
    std::string_view key = k;
    if (key.starts_with("traefik.tcp.") || key.starts_with("traefik.udp.")) {
      tx.refuse(fmt::format("{}: Traefik TCP/UDP routing ({})", name, k));
    } else if (key.starts_with("traefik.http.routers.")) {
      if (auto n = named(key.substr(21))) routers.insert(n->first);
    } else if (key.starts_with("traefik.http.services.")) {
      // A port that is not a 16-bit number leaves no entry, so a router that depends on it is
      // refused further down.
      if (auto n = named(key.substr(22)); n && n->second == "loadbalancer.server.port")
        if (auto p = unsigned_text<std::uint16_t>(v)) service_ports[n->first] = *p;
    } else if (key.starts_with("traefik.http.middlewares.")) {
      if (auto n = named(key.substr(25))) middlewares[n->first].emplace_back(n->second, v);
    }
  }
  ServiceDomains out;
  std::vector<Json> found;
  if (enabled) {
    auto label = [&](const std::string& router, const char* what) -> std::optional<std::string> {
      std::string want = fmt::format("traefik.http.routers.{}.{}", router, what);
      for (const auto& [k, v] : labels)
        if (k == want) return v;
      return std::nullopt;
    };
    for (const auto& router : routers) {
      auto rule_text = label(router, "rule");
      if (!rule_text) continue;
      auto rule = traefik_rule(*rule_text);
      if (!rule) {
        tx.refuse(fmt::format("{}: Traefik rule {} is more than Host(...) && PathPrefix(...)", name, *rule_text));
        continue;
      }
      std::optional<std::uint16_t> port;
      // The router's own service wins if its port is known. Otherwise a single known port is used,
      // as there is nothing to choose between; with several or none the router is refused.
      if (auto s = label(router, "service"); s && service_ports.contains(*s))
        port = service_ports.at(*s);
      else if (service_ports.size() == 1)
        port = service_ports.begin()->second;
      if (!port) {
        tx.refuse(fmt::format("{}: Traefik router {} has no loadbalancer.server.port to send to", name, router));
        continue;
      }
      // HTTPS is assumed unless all entrypoints are "web" and the router's tls label is not
      // "true". So "web" alone gives plain HTTP, while "web,websecure" or no entrypoints label
      // keeps HTTPS.
      bool https = true;
      if (auto ep = label(router, "entrypoints"); ep && !ep->empty()) {
        bool all_web = true;
        std::size_t p = 0;
        for (;;) {
          auto c = ep->find(',', p);
          if (trim(std::string_view(*ep).substr(p, c == std::string::npos ? std::string::npos : c - p)) != "web")
            all_web = false;
          if (c == std::string::npos) break;
          p = c + 1;
        }
        if (all_web) https = label(router, "tls") == "true";
      }
      bool strip = false;
      if (auto mw = label(router, "middlewares")) {
        std::size_t p = 0;
        for (;;) {
          auto c = mw->find(',', p);
          std::string m = trim(std::string_view(*mw).substr(p, c == std::string::npos ? std::string::npos : c - p));
          // Drops the provider suffix, so "strip@docker" is looked up as "strip".
          m = m.substr(0, m.find('@'));
          if (!m.empty()) {
            auto it = middlewares.find(m);
            if (it == middlewares.end()) {
              tx.refuse(fmt::format("{}: Traefik middleware {} is defined elsewhere", name, m));
            } else {
              // front is valid because a middleware enters the map together with its first option.
              // The type is that option's first segment, lowered since labels vary in case:
              // "stripPrefix.prefixes" gives "stripprefix".
              const std::string& first = it->second.front().first;
              std::string type = lower_ascii(first.substr(0, first.find('.')));
              if (type == "stripprefix")
                strip = true;
              else if (type == "redirectscheme")
                tx.note(fmt::format("{}: Traefik redirectscheme is kyv's default for an https domain", name));
              else
                tx.refuse(fmt::format("{}: Traefik middleware {} ({})", name, m, type));
            }
          }
          if (c == std::string::npos) break;
          p = c + 1;
        }
      }
      for (const auto& host : rule->hosts) {
        Json d = Json::object();
        d["host"] = host;
        d["port"] = *port;
        if (rule->path) d["path"] = *rule->path;
        // Only departures from the defaults are written: https when it is off and strip_prefix
        // when it is on.
        if (!https) d["https"] = false;
        if (strip) d["strip_prefix"] = true;
        found.push_back(std::move(d));
      }
    }
    if (!found.empty()) tx.note(fmt::format("{}: Traefik labels are mapped to domains", name));
  }
  if (foreign) tx.note(fmt::format("{}: its labels are not applied", name));
  for (const auto& e : entries) {
    if (e.service != name) continue;
    Json d = Json::object();
    d["host"] = tx.expr(e.host, "domain", table);
    d["port"] = e.port;
    // The root path is left out so that such an entry equals a label domain without a path in the
    // duplicate check below.
    if (e.path != "/") d["path"] = e.path;
    found.push_back(std::move(d));
  }
  // Two domains are the same if host and path agree, with null standing for no path; port and
  // HTTPS do not count. A blueprint entry that repeats a label's host and path is therefore
  // dropped, and the label's port stays.
  std::vector<std::pair<Json, Json>> seen;
  for (auto& d : found) {
    std::pair<Json, Json> key{d["host"], d.contains("path") ? d["path"] : Json()};
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    out.domains.push_back(std::move(d));
  }
  if (!out.domains.empty()) out.port = out.domains.front()["port"].get<std::uint16_t>();
  return out;
}

}  // namespace kyv_apps::templates::dokploy::service

namespace kyv_apps::templates::dokploy::service {

// Returns nothing if the service has no image or is scaled to 0; other problems are left on tx and
// a template is still returned. acc is written to as well: unset variable names and, per volume,
// the services that use it.
std::optional<AppTemplate> translate(const ServiceInputs& in, Acc& acc, const std::string& name, std::string app_name,
                                     const Node& svc, Tx& tx) {
  // The callback handed to the helpers. A text that cannot be interpolated is refused and replaced
  // by an empty string, so they need no error path of their own. It captures by reference and must
  // not outlive this call.
  ToExpr to_expr = [&](std::string_view text, Tx& t) {
    auto r = interpolate(text, in.env, acc.unset);
    if (r) return *r;
    t.refuse(fmt::format("{}: {}", name, r.error()));
    return std::string();
  };
  // Comes before the early returns, so that a service without an image or with scale 0 still has
  // its keys reported.
  check_keys(name, svc, tx);
  auto img = image(name, svc, to_expr, tx);
  if (!img) return std::nullopt;
  if (!keeps_running(name, svc, true, tx)) return std::nullopt;
  AppTemplate app;
  // app_name is empty from here on; later steps have to use app.name.
  app.name = std::move(app_name);
  app.image = *img;

  // Handled before environment, whose assignments then overwrite variables of the same name, as
  // compose gives environment precedence over env_file.
  if (const Node* ef = svc.find("env_file")) {
    std::vector<std::string> paths;
    if (ef->is_string() && !shared::tagged(*ef)) {
      paths.push_back(ef->text);
    } else if (ef->is_seq()) {
      for (const auto& item : ef->items) {
        if (item.is_map()) {
          if (auto p = text_of(item, "path")) paths.push_back(*p);
        } else if (auto p = yscalar(item)) {
          paths.push_back(*p);
        }
      }
    }
    for (const auto& p : paths) {
      if (p == ".env" || p == "./.env") {
        // at throws for an unknown name, so every name in env_order must also be a key of env.
        for (const auto& k : in.env_order) app.env[k] = in.env.at(k);
      } else {
        tx.refuse(fmt::format("{}: env_file {} (only Dokploy's .env exists)", name, p));
      }
    }
  }
  if (const Node* env = svc.find("environment"); env && (env->is_seq() || env->is_map())) {
    for (auto& [k, v] : shared::pairs(*env)) {
      // A variable listed without a value takes it from the blueprint's environment. If that has
      // none either, it is left out entirely, which is not the same as being set to an empty
      // string.
      if (!v) {
        auto it = in.env.find(k);
        if (it == in.env.end()) {
          tx.note(fmt::format("{}: environment {} has no value (it is left out, as docker does)", name, k));
          continue;
        }
        app.env[k] = it->second;
        continue;
      }
      auto r = interpolate(*v, in.env, acc.unset);
      if (!r) tx.refuse(fmt::format("{}: {}", name, r.error()));
      app.env[k] = r ? *r : std::string();
    }
  }

  if (const Node* vols = svc.find("volumes"); vols && vols->is_seq()) {
    // Numbers this service's anonymous volumes in list order: anon-1, anon-2 and so on. Adding one
    // ahead of others in the compose file shifts the names that follow.
    int anon = 0;
    for (const auto& entry : vols->items) {
      auto v = parse_volume(name, entry, to_expr, tx);
      if (!v) continue;
      // A target with a '$' still in it is refused, because it cannot be known here whether it
      // becomes a valid path.
      if (v->target.empty() || v->target.find('$') != std::string::npos || !v->target.starts_with('/')) {
        tx.refuse(fmt::format("{}: mount target {} is not an absolute path", name, kyv_core::text::quote(v->target)));
        continue;
      }
      std::string suffix = v->read_only ? ":ro" : "";
      const std::string& src = v->source;
      enum class Class { Named, Anon, Bind } cls;
      // A source starting with '.', '/' or '~' is a path, so the "auto" kind turns into a bind:
      // "./data" is one, while "data" is a named volume. An explicit bind stays a bind even with a
      // plain name.
      if (!src.empty() && (src[0] == '.' || src[0] == '/' || src[0] == '~'))
        cls = v->kind == "anon" ? Class::Anon : Class::Bind;
      else
        cls = v->kind == "anon" ? Class::Anon : v->kind == "bind" ? Class::Bind : Class::Named;
      if (cls == Class::Named) {
        // Users are recorded under the raw source here, but under "files/" or "./" plus the
        // cleaned name for volumes made from binds. The prefixes keep apart volumes of different
        // origin that end up with the same name.
        acc.volume_users[src].insert(name);
        if (!in.volumes.find(src)) tx.note(fmt::format("{}: volume {} is not declared at the top level", name, src));
        app.volumes.push_back(fmt::format("{}:{}{}", shared::key_name(src), v->target, suffix));
        continue;
      }
      if (cls == Class::Anon) {
        std::string vol = fmt::format("anon-{}", ++anon);
        tx.note(fmt::format("{}: anonymous volume {} becomes the named volume {}", name, v->target, vol));
        app.volumes.push_back(fmt::format("{}:{}{}", vol, v->target, suffix));
        continue;
      }
      std::string_view prefix;
      // Paths below the blueprint's files directory can be filled from in.files. The prefix is cut
      // off before the lookup, since the names there are relative to that directory.
      for (std::string_view p : {"../files/", "./files/", "files/"})
        if (std::string_view(src).starts_with(p)) {
          prefix = p;
          break;
        }
      if (!prefix.empty()) {
        std::string rel(strip_trailing_slash(std::string_view(src).substr(prefix.size())));
        std::string target(strip_trailing_slash(v->target));
        bool any = false;
        for (const auto& [path, content] : in.files) {
          // An exact match mounts one file at the target. Otherwise the source is taken as a
          // directory: "../files/conf/" on "/etc/app" turns the entry "conf/a.ini" into
          // "/etc/app/a.ini". The slash added to rel keeps "conf" from matching "config/a.ini".
          if (path == rel) {
            app.files.push_back(FileTemplate{v->target, content, std::nullopt});
            any = true;
          } else if (path.starts_with(rel + "/")) {
            app.files.push_back(FileTemplate{target + "/" + path.substr(rel.size() + 1), content, std::nullopt});
            any = true;
          }
        }
        // Neither a file nor a directory with content was found, so the mount becomes a volume in
        // order to keep the path persistent.
        if (!any) {
          std::string key = shared::key_name(rel);
          acc.volume_users["files/" + key].insert(name);
          tx.note(fmt::format("{}: {} (no content given) becomes the named volume {}", name, src, key));
          app.volumes.push_back(fmt::format("{}:{}{}", key, v->target, suffix));
        }
        continue;
      }
      std::string_view bare = strip_trailing_slash(src);
      // Checked ahead of the general cases so that the socket gets its own message wherever it is
      // located.
      if (src.find("docker.sock") != std::string::npos) {
        tx.refuse(fmt::format("{}: the docker socket ({})", name, src));
      } else if (bare == "/etc/timezone" || bare == "/usr/share/zoneinfo" || bare == "/etc/localtime") {
        tx.note(fmt::format("{}: the host's {} is not mounted; the app keeps its image's time zone (set TZ)", name,
                            src));
      } else if (src.empty() || (src[0] != '/' && src[0] != '~')) {
        // A relative path has no host directory behind it, so it becomes a volume named after what
        // remains once leading "./" and "../" steps are removed: "../../data" is named after
        // "data".
        std::string_view rest = src;
        while (rest.starts_with("./")) rest.remove_prefix(2);
        while (rest.starts_with("../")) rest.remove_prefix(3);
        std::string key = shared::key_name(rest);
        acc.volume_users["./" + key].insert(name);
        tx.note(fmt::format("{}: bind {} becomes the named volume {} (it starts as a copy of the image's {})", name,
                            src, key, v->target));
        app.volumes.push_back(fmt::format("{}:{}{}", key, v->target, suffix));
      } else {
        // What is left are absolute paths and those under "~", which point into the host's own
        // filesystem.
        tx.refuse(fmt::format("{}: host path {}", name, src));
      }
    }
  }

  app.ports = ports(name, svc, to_expr, tx);
  auto [command, args] = command_line(name, svc, to_expr, tx);
  app.command = std::move(command);
  app.args = std::move(args);
  app.healthcheck = healthcheck(svc, to_expr, tx);
  app.depends_on = dependencies(in.names.service_apps, name, app.name, svc, tx);
  app.user = user(name, svc, to_expr, tx);
  if (auto wd = text_of(svc, "working_dir")) {
    auto r = interpolate(*wd, in.env, acc.unset);
    if (!r) tx.refuse(fmt::format("{}: {}", name, r.error()));
    app.working_dir = r ? *r : std::string();
  }
  auto limits = resources(name, svc, to_expr, tx);
  app.replicas = limits.replicas;
  // Set when at least one limit exists, so an app without limits has no resources entry at all.
  if (limits.cpus || limits.memory) app.resources = app::Resources{limits.cpus, limits.memory};
  auto d = domains(in.domains, in.table, name, svc, in.env, acc.unset, tx);
  app.domains = std::move(d.domains);
  app.port = d.port;
  // Has to follow every step that fills the environment, command, args, healthcheck or files,
  // because it rewrites them in place; text added later would keep the compose service names.
  auto used = rewrite_service_names(in.names.hosts, app.name, app);
  if (!used.empty()) {
    std::string joined;
    for (const auto& u : used) joined += (joined.empty() ? "" : ", ") + u;
    tx.note(fmt::format("{}: references to {} are rewritten to kyv's service names (<app>.<stack>); names an image "
                        "uses by default are not",
                        name, joined));
  }
  return app;
}

}  // namespace kyv_apps::templates::dokploy::service
