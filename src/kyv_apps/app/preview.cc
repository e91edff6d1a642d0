/*
 * Turns an app's specification into the one a pull request's preview runs, and renders it as a
 * stack of its own. Settings are checked first: validate throws on the first bad one, while
 * preview_spec reports problems as notes and goes on, so a preview can come out with less than was
 * asked for. Its result is what render_preview expects, along with a stack name such as
 * preview_stack gives. Whether the pull request comes from a fork decides which secrets, files and
 * build cache key it gets. Nothing is kept between calls except the two record tables, each built
 * on first use.
 */
#include "kyv_apps/app/preview.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kyv_apps/app/git.h"
#include "kyv_apps/app/records.h"
#include "kyv_apps/app/render.h"
#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/text.h"

namespace kyv_apps::app::preview {

namespace record = kyv_core::record;
using kyv_core::error::Error;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// 1 to 63 letters, digits and '-', no '-' at either end.
bool dns_label(std::string_view l) {
  // The empty test must come first, since front() and back() are undefined on an empty view.
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  return std::all_of(l.begin(), l.end(), [](char c) { return is_alpha(c) || is_digit(c) || c == '-'; });
}

// Handles ASCII only and ignores the locale. The result is a new string, so the argument need not
// outlive the call.
std::string trim_lower(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The lengths are those of a full SHA-1 or SHA-256 object id in hex; abbreviated ids do not count.
bool is_commit_id(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool secret_name_ok(std::string_view n) {
  if (n.empty() || n.size() > 128 || n.front() == '.') return false;
  return std::all_of(n.begin(), n.end(),
                     [](char c) { return is_alpha(c) || is_digit(c) || c == '_' || c == '.' || c == '-'; });
}

}  // namespace

// True for "pr-12" and "shop-pr-12", false for "spr-12" (no '-' before the "pr-"), "pr-" (no
// digits) and "12" (no "pr-" at all).
bool is_pr_suffix(std::string_view name) {
  auto at = name.rfind("pr-");
  std::string_view digits = at == std::string_view::npos ? name : name.substr(at + 3);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) return false;
  // The digits follow the last "pr-", so the name is "pr-N" exactly when
  // that "pr-" starts it, and ends in "-pr-N" when a '-' comes before it.
  if (at == std::string_view::npos) return false;
  return at == 0 || name[at - 1] == '-';
}

std::string preview_tag(std::uint64_t number, std::string_view commit) { return fmt::format("pr-{}-{}", number, commit); }

// Gives the host of one preview, or the reason there is none. "auto" comes back as that word, not
// as a host name. Otherwise the '*' is replaced: "*.Preview.example.com" with app "shop" and
// number 12 gives "shop-pr-12.preview.example.com".
std::expected<std::string, std::string> preview_host(std::string_view domain, std::string_view app,
                                                     std::uint64_t number) {
  // Quoted before trimming and lowercasing, so an error shows the domain as it was written.
  const std::string given = kyv_core::text::quote(domain);
  const std::string d = trim_lower(domain);
  if (d == "auto") return d;
  if (!d.starts_with("*.")) {
    return std::unexpected(fmt::format("domain {}: `auto` or a wildcard suffix like *.preview.example.com", given));
  }
  // A view into d, so d must stay alive and unchanged while suffix is used.
  const std::string_view suffix = std::string_view(d).substr(2);
  bool ok = suffix.find('.') != std::string_view::npos;
  // Checks the suffix label by label and stops at the first bad one. An empty label fails too, so
  // "*.a..b" and "*.example.com." are refused.
  for (std::size_t start = 0; ok;) {
    auto dot = suffix.find('.', start);
    ok = dns_label(suffix.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!ok) return std::unexpected(fmt::format("domain {}: *.<a DNS name with a dot>", given));
  const std::string first = fmt::format("{}-pr-{}", app, number);
  std::string host = fmt::format("{}.{}", first, suffix);
  // The app name and number share one label of at most 63 characters: with "-pr-12" taking 6, the
  // app name can have 57. A suffix that is fine for one app can therefore fail for another.
  if (host.size() > 253 || !dns_label(first)) {
    return std::unexpected(fmt::format("domain {}: {} is not a valid name", given, host));
  }
  return host;
}

// Offers two names, with and without the environment: "acme-prod-pr-12" and "acme-pr-12". Throws
// when pick_stack_name accepts neither, so a caller never gets an empty result to handle.
std::string preview_stack(std::string_view project, std::string_view environment, std::string_view app,
                          std::uint64_t number) {
  std::vector<std::string> candidates{fmt::format("{}-{}-pr-{}", project, environment, number),
                                      fmt::format("{}-pr-{}", project, number)};
  if (auto name = kyv_core::stack::pick_stack_name(candidates, app, 100)) return *name;
  throw Error::invalid(
      fmt::format("app {}: no preview stack name fits for pull request {}; shorten the project name", app, number));
}

// Previews that are not from forks share one key per app ("shop_preview"), while a fork's pull
// request gets its own ("shop_pr-12"), which keeps its cache apart from the shared one and from
// other pull requests.
std::string cache_key(std::string_view app, std::uint64_t number, bool fork) {
  return fork ? fmt::format("{}_pr-{}", app, number) : fmt::format("{}_preview", app);
}

// ---- settings ----

const record::Table<PreviewSettings>& PreviewSettings::table() {
  using S = PreviewSettings;
  static const record::Table<S> t(
      "PreviewSettings",
      {
          record::field("enabled", &S::enabled).keep_empty(),
          record::field("branches", &S::branches),
          record::field("max", &S::max).keep_empty(),
          record::field("env", &S::env).omit_if([](const S& s) { return s.env.vars().empty(); }),
          record::field("inherit_env", &S::inherit_env).omit_if([](const S& s) { return !s.inherit_env; }),
          record::field("domain", &S::domain, kyv_core::flex::opt_string_or_null),
          record::field("port", &S::port),
          record::field("replicas", &S::replicas).keep_empty(),
          record::field("resources", &S::resources),
          record::field("ttl", &S::ttl, kyv_core::flex::opt_string_or_null),
          record::field("forks", &S::forks).omit_if([](const S& s) { return !s.forks; }),
          record::field("fork_secrets", &S::fork_secrets),
          record::field("status", &S::status),
      });
  return t;
}

// Throws at the first problem found. The git source and the port are demanded only when previews
// are enabled; the other checks apply to disabled settings as well.
void PreviewSettings::validate(const AppSpec& spec) const {
  if (enabled && !spec.source.git()) {
    throw Error::invalid("previews: only an app with a git source has pull requests");
  }
  for (const auto& b : branches) {
    git::validate_ref(b);
    // A full commit id is refused even if validate_ref accepts it, because pull requests target
    // branches.
    if (is_commit_id(b)) {
      throw Error::invalid(fmt::format("previews: branch {} is a commit, not a branch", kyv_core::text::quote(b)));
    }
  }
  if (max < 1 || max > 50) throw Error::invalid("previews: max: 1 to 50");
  if (replicas < 1 || replicas > 10) throw Error::invalid("previews: replicas: 1 to 10");
  if (domain) {
    // Tried with the shortest likely label, "x-pr-1", so this tests the domain itself. A real app
    // name that makes the host too long shows up later, as a note from preview_spec.
    auto host = preview_host(*domain, "x", 1);
    if (!host) throw Error::invalid(fmt::format("previews: {}", host.error()));
  }
  if (enabled && !port && !spec.port) {
    throw Error::invalid("previews: set the app's port (or previews.port): a preview is served on it");
  }
  if (ttl) {
    auto d = kyv_core::flex::parse_duration(*ttl);
    if (!d) throw Error::invalid(fmt::format("previews.ttl: {}", d.error()));
    if (d->secs < 600) throw Error::invalid("previews: ttl: at least 10m");
  }
  for (const auto& s : fork_secrets) {
    if (!secret_name_ok(s)) {
      throw Error::invalid(fmt::format("secret name {}: 1-128 characters of [A-Za-z0-9_.-], not starting with '.'",
                                       kyv_core::text::quote(s)));
    }
  }
  if (status) status->validate();
}

// Names the secrets these settings refer to themselves: those of env, sorted and without repeats,
// then the status token's. Secrets inherited from the app are not included, nor are the entries of
// fork_secrets.
std::vector<std::string> PreviewSettings::secret_names() const {
  std::vector<std::string> names = env.secret_names();
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (status) names.push_back(status->token_secret);
  return names;
}

// The base branches that apply: those listed, else the branch the app's git source follows, with
// "refs/heads/" (11 characters) removed. Empty when none are listed and the source is not git.
std::vector<std::string> PreviewSettings::bases(const AppSpec& spec) const {
  if (!branches.empty()) return branches;
  const auto* g = spec.source.git();
  if (!g) return {};
  std::string_view ref = g->ref;
  if (ref.starts_with("refs/heads/")) ref.remove_prefix(11);
  return {std::string(ref)};
}

// Nothing for an unset ttl and also for one that does not parse; validate refuses the latter, so
// on validated settings nothing means unset.
std::optional<std::uint64_t> PreviewSettings::ttl_secs() const {
  if (!ttl) return std::nullopt;
  auto d = kyv_core::flex::parse_duration(*ttl);
  if (!d) return std::nullopt;
  return d->secs;
}

// ---- records ----

const record::Table<Preview>& Preview::table() {
  using P = Preview;
  static const record::Table<P> t(
      "Preview", record::Unknown::Skip,
      {
          record::field("app", &P::app).require(),
          record::field("number", &P::number).require(),
          record::field("stack", &P::stack).require(),
          record::field("provider", &P::provider).require(),
          record::field("fork", &P::fork).require().keep_empty(),
          record::field("title", &P::title).keep_empty(),
          record::field("head_ref", &P::head_ref).keep_empty(),
          record::field("base_ref", &P::base_ref).keep_empty(),
          record::field("head_sha", &P::head_sha),
          record::field("sha", &P::sha),
          record::field("image", &P::image),
          record::field("url", &P::url),
          record::field("created_at", &P::created_at).require().keep_empty(),
          record::field("updated_at", &P::updated_at).require().keep_empty(),
          record::field("next_deployment", &P::next_deployment).require().keep_empty(),
          record::field("current", &P::current),
          record::field("removing", &P::removing).omit_if([](const P& p) { return !p.removing; }),
      });
  return t;
}

// ---- specification and rendering ----

AppSpec preview_spec(const AppSpec& app, const PreviewSettings& settings, std::uint64_t number, bool fork,
                     std::vector<std::string>& notes) {
  // Works on a copy, so whatever is not replaced below carries over from the app, and the app's
  // own specification stays untouched.
  AppSpec out = app;
  auto listed = [&](std::string_view secret) {
    return std::find(settings.fork_secrets.begin(), settings.fork_secrets.end(), secret) !=
           settings.fork_secrets.end();
  };

  env::EnvFile env;
  if (settings.inherit_env) {
    for (const auto& v : app.env.vars()) {
      // An inherited secret is withheld from a fork even when fork_secrets lists it; the list
      // counts only for the previews' own env and for files.
      if (v.secret && fork) {
        notes.push_back(fmt::format("{}: the app's secret {} is withheld from a fork's pull request", v.name, v.value));
        continue;
      }
      env.set(v.name, env::EnvValue{std::string(v.value), v.secret});
    }
  }
  for (const auto& v : settings.env.vars()) {
    if (v.secret && fork && !listed(v.value)) {
      // The name may already hold a value inherited from the app. Without the removal, a fork
      // would run with that value in place of the withheld one.
      env.remove(v.name);
      notes.push_back(
          fmt::format("{}: secret {} is not in fork_secrets; withheld from a fork's pull request", v.name, v.value));
      continue;
    }
    env.set(v.name, env::EnvValue{std::string(v.value), v.secret});
  }
  out.env = std::move(env);

  out.files.clear();
  for (const auto& f : app.files) {
    if (!settings.inherit_env) {
      notes.push_back(fmt::format(
          "{}: the app's file from secret {} is left out (previews take the app's files only with inherit_env)", f.path,
          f.secret));
    } else if (fork && !listed(f.secret)) {
      notes.push_back(fmt::format(
          "{}: the app's file from secret {} is left out; not in fork_secrets, withheld from a fork's pull request",
          f.path, f.secret));
    } else {
      out.files.push_back(f);
    }
  }

  if (!app.ports.empty()) {
    notes.push_back(fmt::format("published ports ({}) are production's; previews are served on their domain only",
                                fmt::join(app.ports, ", ")));
    // A host port can be bound only once, so a preview keeping these could clash with the running
    // app.
    out.ports.clear();
  }
  if (settings.resources) out.resources = settings.resources;
  if (settings.port) out.port = settings.port;
  // Replaced unconditionally, unlike resources and port, which keep the app's values when the
  // settings have none.
  out.replicas = settings.replicas;

  // The app's own domains must go, or the preview would claim the hosts the app is served on. This
  // step comes after the port override because the new domain entry uses the final port.
  out.domains.clear();
  auto host = preview_host(settings.domain.value_or("auto"), app.name, number);
  if (!host) {
    notes.push_back(fmt::format("no domain: {}", host.error()));
  } else if (!out.port) {
    notes.push_back("no domain: the app has no port");
  } else {
    out.domains.push_back(nlohmann::json{{"host", *host}, {"port", *out.port}});
  }
  // The result describes a single preview, so it carries no preview settings of its own.
  out.previews.reset();
  return out;
}

Rendered render_preview(const AppSpec& spec, std::string_view image, std::string_view stack, std::uint64_t number,
                        std::vector<std::string>& notes) {
  Rendered r = render(spec, image, &notes);
  r.service.labels["kyv.preview"] = std::to_string(number);
  // Only the name changes, not the key. With stack "acme-pr-12", the volume under key "data"
  // becomes "acme-pr-12_data", so stacks with different names do not share data.
  for (auto& [key, vol] : r.volumes) vol.name = fmt::format("{}_{}", stack, key);
  return r;
}

}  // namespace kyv_apps::app::preview
