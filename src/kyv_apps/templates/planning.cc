#include "kyv_apps/templates/planning.h"

#include <algorithm>

#include <fmt/format.h>

#include "kyv_apps/templates/generate.h"
#include "kyv_core/error.h"
#include "kyv_core/ingress/domain.h"
#include "kyv_core/json_parse.h"
#include "kyv_core/org.h"
#include "kyv_core/record/json.h"
#include "kyv_core/secrets.h"
#include "kyv_core/text.h"

namespace kyv_apps::templates::planning {

using kyv_core::error::Error;

namespace {

constexpr std::int64_t kTenYears = 315360000;

bool any_secret(const std::vector<Seg>& segs) {
  return std::any_of(segs.begin(), segs.end(), [](const Seg& s) { return s.secret; });
}

bool valid_secret_name(std::string_view name) {
  try {
    kyv_core::secrets::validate_name(name);
    return true;
  } catch (const Error&) {
    return false;
  }
}

std::size_t clamp_size(const std::optional<std::uint32_t>& given, std::size_t lo, std::size_t hi, std::size_t dflt) {
  if (!given) return dflt;
  return std::clamp<std::size_t>(*given, lo, hi);
}

// The JWT claims: the payload as written (with "iat" and "exp" where it
// has none), or the default claims.
Json jwt_payload(const Variable& v, const Renderer& r, const std::string& label) {
  const std::int64_t now = generate::now_secs();
  if (!v.jwt->payload) return Json{{"iss", "kyv"}, {"iat", now}, {"exp", now + kTenYears}};
  const std::string text = concat(r.render(*v.jwt->payload, label));
  // The text holds secret values: a failure names only its position.
  Json payload;
  if (auto deep = kyv_core::record::json::too_deep(text)) {
    throw Error::invalid(fmt::format("{}: the payload is not JSON: at byte {}", label, *deep));
  }
  try {
    payload = kyv_core::json_parse::parse(text);
  } catch (const Json::parse_error& e) {
    throw Error::invalid(fmt::format("{}: the payload is not JSON: at byte {}", label, e.byte));
  } catch (const kyv_core::json_parse::TooManyValues& e) {
    throw Error::invalid(fmt::format("{}: the payload holds more than {} values", label, e.limit()));
  }
  if (!payload.is_object()) throw Error::invalid(fmt::format("{}: the payload must be a JSON object", label));
  if (!payload.contains("iat")) payload["iat"] = now;
  if (!payload.contains("exp")) payload["exp"] = now + kTenYears;
  return payload;
}

std::string generate_value(const Variable& v, const Renderer& r, const Facts& facts, const std::string& label) {
  switch (v.type) {
    case VarKind::Password: return generate::from_alphabet(generate::kPasswordAlphabet, clamp_size(v.length, 8, 256, 32));
    case VarKind::Username: return generate::from_alphabet(generate::kUserAlphabet, clamp_size(v.length, 3, 64, 8));
    case VarKind::Base64: return generate::base64(clamp_size(v.bytes, 8, 512, 32));
    case VarKind::Hex: return generate::hex(clamp_size(v.bytes, 4, 512, 32));
    case VarKind::Uuid: return generate::uuid();
    case VarKind::Port: {
      std::optional<std::uint16_t> port = facts.free_port ? facts.free_port() : std::nullopt;
      if (!port) throw Error::invalid(fmt::format("{}: no free port found", label));
      return std::to_string(*port);
    }
    case VarKind::Timestamp: {
      std::int64_t secs = generate::now_secs();
      if (v.at) {
        auto parsed = generate::parse_date(r.plain(*v.at, label));
        if (!parsed) throw Error::invalid(fmt::format("{}: at: a date like 2030-01-01T00:00:00Z", label));
        secs = *parsed;
      }
      if (v.unit == "ms") {
        std::int64_t ms = 0;
        if (__builtin_mul_overflow(secs, std::int64_t{1000}, &ms)) {
          throw Error::invalid(fmt::format("{}: at: a date like 2030-01-01T00:00:00Z", label));
        }
        secs = ms;
      }
      return std::to_string(secs);
    }
    case VarKind::Jwt: {
      auto key = r.vars.find(v.jwt->secret);
      if (key == r.vars.end() || !key->second.value) {
        throw Error::invalid(fmt::format("{}: no value for {}", label, v.jwt->secret));
      }
      return generate::jwt(*key->second.value, jwt_payload(v, r, label));
    }
    default:
      return {};
  }
}

}  // namespace

void check_values(const Template& t, const Params& params) {
  for (const auto& [name, text] : params.values) {
    auto v = std::find_if(t.variables.begin(), t.variables.end(), [&](const Variable& x) { return x.name == name; });
    if (v == t.variables.end()) throw Error::invalid(fmt::format("{}: template {} has no such variable", name, t.id));
    if (v->value) throw Error::invalid(fmt::format("{} is computed; it cannot be set", name));
  }
}

std::map<std::string, std::string> app_names(const Template& t, const Params& params) {
  std::optional<std::string> main = t.main;
  if (!main && t.apps.size() == 1) main = t.apps.front().name;
  std::map<std::string, std::string> out;
  std::set<std::string> taken;
  for (const auto& a : t.apps) {
    std::string deployed = app_name(params.name, a.name, main && *main == a.name);
    if (!taken.insert(deployed).second) {
      throw Error::invalid(
          fmt::format("template {}: two apps would both be named {}; pick another name", t.id, params.name));
    }
    out[a.name] = std::move(deployed);
  }
  return out;
}

DomainUses domain_uses(const Template& t) {
  DomainUses out;
  for (const auto& a : t.apps) {
    for (const auto& d : a.domains) {
      auto host = d.find("host");
      if (host == d.end() || !host->is_string()) continue;
      auto parts = parse_expr(host->get_ref<const std::string&>());
      if (!parts || parts->size() != 1 || parts->front().kind != Part::Kind::Var) continue;
      auto& list = out[parts->front().text];
      if (std::find(list.begin(), list.end(), a.name) == list.end()) list.push_back(a.name);
    }
  }
  return out;
}

std::vector<PlannedVar> resolve_vars(const Template& t, Renderer& r, const Facts& facts, const DomainUses& uses,
                                     Out& out) {
  std::vector<PlannedVar> planned;
  const Params& params = *r.params;
  for (const Variable* vp : t.var_order()) {
    const Variable& v = *vp;
    std::optional<std::string> given;
    if (auto g = params.values.find(v.name); g != params.values.end() && !g->second.empty()) {
      if (auto m = validate_input(v, g->second)) throw Error::invalid(fmt::format("{}: {}", v.name, *m));
      given = g->second;
    }
    const std::string label = fmt::format("variable {}", v.name);
    bool secret = v.secret.value_or(v.type == VarKind::Password || v.type == VarKind::Base64 ||
                                    v.type == VarKind::Hex || v.type == VarKind::Jwt);
    bool generated_host = false;
    std::optional<std::string> value;
    std::string source;

    if (v.value) {
      auto segs = r.render(*v.value, label);
      if (any_secret(segs)) secret = true;
      value = concat(segs);
      source = "computed";
    } else if (v.type == VarKind::Domain) {
      if (given && *given != "auto") {
        value = given;
        source = "given";
      } else if (std::string d = v.default_value ? r.plain(*v.default_value, label) : std::string();
                 !d.empty() && d != "auto") {
        value = std::move(d);
        source = "default";
      } else {
        source = "generated";
        generated_host = true;
        std::string app;
        if (auto u = uses.find(v.name); u != uses.end() && !u->second.empty()) app = u->second.front();
        else if (t.main) app = *t.main;
        else app = t.apps.front().name;
        const std::string& deployed = r.apps.at(app);
        if (!facts.public_ip) {
          out.notes.push_back(fmt::format(
              "{}: a generated hostname needs a public address (kyv serve --ingress-public-ip); until then the "
              "domain is not served",
              v.name));
        } else {
          value = kyv_core::ingress::domain::auto_host(kyv_core::org::OrgId::parse(params.org), r.stack, deployed,
                                                       *facts.public_ip);
        }
      }
    } else if (given) {
      value = given;
      source = "given";
    } else if (!is_generated(v.type)) {
      source = "default";
      if (v.default_value) {
        auto segs = r.render(*v.default_value, label);
        if (any_secret(segs)) secret = true;
        value = concat(segs);
      } else if (v.required == false) {
        value = std::string();
      } else {
        throw Error::invalid(fmt::format("{} is required{}", v.name,
                                         v.description.empty() ? std::string() : fmt::format(" ({})", v.description)));
      }
    } else {
      source = "generated";
      value = generate_value(v, r, facts, label);
    }

    if (source == "default" && v.default_value && value) {
      if (auto m = validate_input(v, *value)) throw Error::invalid(fmt::format("{} default: {}", v.name, *m));
    }
    if (secret) {
      std::string name = fmt::format("tpl.{}.{}", params.name, v.name);
      if (!valid_secret_name(name)) {
        throw Error::invalid(fmt::format("secret name {}: 1-128 characters of [A-Za-z0-9_.-], not starting with '.'",
                                         kyv_core::text::quote(name)));
      }
      out.secrets.push_back(PlannedSecret{name, fmt::format("variable {}", v.name), value.value_or("")});
    }
    planned.push_back(PlannedVar{v.name, secret ? std::nullopt : value, secret, source});
    r.vars[v.name] = Resolved{std::move(value), secret, generated_host};
  }
  return planned;
}

Json secret_ref(std::string_view instance, std::string_view var) {
  return Json{{"secret", fmt::format("tpl.{}.{}", instance, var)}};
}

std::string shell_line(std::vector<std::vector<Seg>>&& words, std::set<std::string>& used) {
  std::string line = "exec";
  for (auto& word : words) {
    std::string token;
    for (auto& s : word) {
      if (s.secret) {
        token += fmt::format("\"${{{}}}\"", secret_env_name(s.name));
        used.insert(s.name);
      } else if (!s.value.empty()) {
        token += sh_single(s.value);
      }
    }
    line += ' ';
    line += token.empty() ? std::string("''") : token;
  }
  return line;
}

std::optional<std::vector<std::string>> app_command(const AppTemplate& app, const Renderer& r, const Facts& facts,
                                                    std::set<std::string>& used) {
  if (!app.command && !app.args) return std::nullopt;
  const std::string label = fmt::format("app {} command", app.name);
  std::vector<std::string> words = argv(app.command ? *app.command : *app.args, label);
  if (!app.command) {
    const std::string image = r.plain(app.image, fmt::format("app {} image", app.name));
    std::optional<std::vector<std::string>> entry;
    try {
      if (!facts.entrypoint) throw Error::invalid("no entrypoint lookup");
      entry = facts.entrypoint(image);
    } catch (const Error& e) {
      throw Error::invalid(fmt::format("app {}: args need the image's entrypoint, and reading {} failed: {}", app.name,
                                       image, e.message()));
    }
    if (entry) words.insert(words.begin(), entry->begin(), entry->end());
  }
  std::vector<std::vector<Seg>> rendered;
  rendered.reserve(words.size());
  for (const auto& w : words) rendered.push_back(r.render(w, label));
  if (std::none_of(rendered.begin(), rendered.end(), [](const auto& w) { return any_secret(w); })) {
    std::vector<std::string> out;
    for (const auto& w : rendered) out.push_back(concat(w));
    return out;
  }
  return std::vector<std::string>{"/bin/sh", "-c", shell_line(std::move(rendered), used)};
}

namespace {

Json plan_test(const Json& test, const Renderer& r, const std::string& label, std::set<std::string>& used) {
  std::vector<std::string> words;
  bool shell = false;
  std::optional<std::string> marker;
  if (test.is_string()) {
    words.push_back(test.get<std::string>());
    shell = true;
  } else if (test.is_array()) {
    words = argv(test, "healthcheck test");
    if (!test.empty() && test.front().is_string()) {
      const std::string& first = test.front().get_ref<const std::string&>();
      if (first == "CMD-SHELL" || first == "CMD" || first == "NONE") {
        marker = first;
        shell = first == "CMD-SHELL";
        words.erase(words.begin());
      }
    }
  }
  std::vector<std::vector<Seg>> rendered;
  for (const auto& w : words) rendered.push_back(r.render(w, label));
  if (std::any_of(rendered.begin(), rendered.end(), [](const auto& w) { return any_secret(w); })) {
    if (shell) {
      std::string line;
      for (std::size_t i = 0; i < rendered.size(); ++i) {
        if (i) line += ' ';
        for (const auto& s : rendered[i]) {
          if (s.secret) {
            line += fmt::format("${{{}}}", secret_env_name(s.name));
            used.insert(s.name);
          } else {
            line += s.value;
          }
        }
      }
      return Json::array({"CMD-SHELL", line});
    }
    return Json::array({"CMD-SHELL", shell_line(std::move(rendered), used)});
  }
  if (test.is_string()) return concat(rendered.front());
  Json out = Json::array();
  if (marker) out.push_back(*marker);
  for (const auto& w : rendered) out.push_back(concat(w));
  return out;
}

}  // namespace

std::optional<Json> healthcheck_test(const AppTemplate& app, const Renderer& r, std::set<std::string>& used) {
  if (!app.healthcheck) return std::nullopt;
  if (!app.healthcheck->is_object()) return *app.healthcheck;
  const std::string label = fmt::format("app {} healthcheck", app.name);
  Json copy = *app.healthcheck;
  if (auto t = copy.find("test"); t != copy.end()) *t = plan_test(*t, r, label, used);
  for (auto it = copy.begin(); it != copy.end(); ++it) {
    if (it.key() != "test" && it->is_string()) *it = r.plain(it->get_ref<const std::string&>(), label);
  }
  return copy;
}

}  // namespace kyv_apps::templates::planning
