// Forge deliveries turned into deployments, the webhook secret and the
// SSH deploy key of a git app.
#include <algorithm>
#include <cctype>
#include <map>

#include <fmt/format.h>

#include "kyv_apps/app.h"
#include "kyv_apps/app/git.h"
#include "kyv_apps/apps.h"
#include "kyv_apps/apps/files.h"
#include "kyv_core/error.h"
#include "kyv_core/json_parse.h"
#include "kyv_core/secrets.h"
#include "kyv_core/text.h"

namespace kyv_apps::apps {

namespace {

using kyv_core::error::Error;
using nlohmann::json;
namespace wh = app::webhook;

std::pair<std::uint16_t, json> unauthorized() {
  return {401, {{"error", "unauthorized"}, {"message", "invalid signature"}}};
}

std::string trimmed(std::string_view s) {
  auto ws = [](char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// A delivery id kept on disk: 1 to 200 visible ASCII characters.
bool delivery_id_ok(std::string_view id) {
  return !id.empty() && id.size() <= 200 &&
         std::ranges::all_of(id, [](char c) { return c > ' ' && c < 0x7f; });
}

// The app's remembered delivery ids, oldest first; none when unread.
std::vector<std::string> read_ids(const fs::path& file) {
  std::vector<std::string> out;
  std::optional<std::string> text;
  try {
    text = files::read(file);
  } catch (const Error&) {
    text.reset();  // unreadable: the pushes' own check still holds
  }
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (delivery_id_ok(line)) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

void write_ids(const fs::path& file, const std::vector<std::string>& ids) {
  std::string text;
  for (const auto& id : ids) {
    text += id;
    text += '\n';
  }
  app::write_atomic(file, text);
}

// The (ref, commit) a webhook push asked a deployment for, from its
// requested text "REF SHA[: MESSAGE]"; none for other deployments.
std::optional<std::pair<std::string, std::string>> pushed_of(const Deployment& d) {
  if (d.trigger != Trigger::Webhook || !d.requested) return std::nullopt;
  std::string_view r = *d.requested;
  const auto sp = r.find(' ');
  if (sp == std::string_view::npos || sp == 0) return std::nullopt;
  std::string_view ref = r.substr(0, sp);
  if (ref.find(':') != std::string_view::npos) return std::nullopt;
  std::string_view rest = r.substr(sp + 1);
  std::string_view sha = rest.substr(0, rest.find(':'));
  if (sha.empty() || !std::ranges::all_of(sha, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  return std::pair<std::string, std::string>{std::string(ref), std::string(sha)};
}

// The commit each followed ref was last seen at (apps/<app>/pushed): the
// one an accepted push moved it to, or the one a deployment fetched.
using Seen = std::map<std::string, std::string>;

Seen read_seen(const fs::path& file) {
  Seen out;
  std::optional<std::string> text;
  try {
    text = files::read(file);
  } catch (const Error&) {
    text.reset();  // unreadable: every ref's next push is a first one
  }
  if (!text) return out;
  const json v = kyv_core::json_parse::parse_or_discarded(*text);
  if (!v.is_object()) return out;
  for (const auto& [ref, sha] : v.items()) {
    if (sha.is_string()) out.emplace(ref, sha.get<std::string>());
  }
  return out;
}

void write_seen(const fs::path& file, const Seen& seen) {
  app::write_atomic(file, json(seen).dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::pair<std::uint16_t, json> Apps::webhook(std::string_view org_name, std::string_view name,
                                             const wh::Headers& headers, const std::optional<std::string>& token,
                                             std::string_view body) const {
  if (!OrgId::valid(org_name)) return unauthorized();
  OrgId org = OrgId::parse(org_name);
  app::App rec;
  std::string secret;
  try {
    app::validate_app_name(name);
    rec = get(org, name);
    if (!inner_->secrets) return unauthorized();
    secret = trimmed(inner_->secrets->get(org.str(), fmt::format("app.{}.webhook", name)).value);
  } catch (const Error&) {
    return unauthorized();
  }
  auto verified = wh::verify(secret, headers, token, body);
  if (const auto* refusal = std::get_if<wh::Refusal>(&verified)) {
    if (*refusal == wh::Refusal::NothingPresented) {
      return {401,
              {{"error", "unauthorized"},
               {"message", "sign the request (X-Hub-Signature-256, X-Gitea-Signature, X-Gitlab-Token) or pass ?token="}}};
    }
    return unauthorized();
  }
  const wh::Provider provider = std::get<wh::Provider>(verified);

  // The delivery id, which every signing forge sends: one seen before (in
  // the app's last 1,000, kept across restarts) is answered, never run
  // again. A signed delivery without one is refused, so that a captured
  // body cannot be replayed under new or missing ids.
  std::optional<std::string> id;
  for (const char* h : {"x-github-delivery", "x-gitea-delivery", "x-forgejo-delivery", "x-gitlab-event-uuid"}) {
    if (auto v = headers(h)) {
      if (delivery_id_ok(*v)) id = *v;
      break;
    }
  }
  if (!id && provider != wh::Provider::Generic) {
    return {400,
            {{"error", "bad_request"},
             {"message",
              "a signed delivery carries its id (X-GitHub-Delivery, X-Gitea-Delivery, X-Forgejo-Delivery or "
              "X-Gitlab-Event-UUID): this one has none"}}};
  }
  const fs::path seen = app_dir(inner_->root, org, name) / "deliveries";
  if (id) {
    std::lock_guard lock(inner_->deliveries_mu);
    auto ids = read_ids(seen);
    if (std::ranges::find(ids, *id) != ids.end()) return {200, {{"ignored", "delivery already received"}}};
    ids.push_back(*id);
    if (ids.size() > kDeliveries) ids.erase(ids.begin(), ids.end() - kDeliveries);
    try {
      write_ids(seen, ids);
    } catch (const Error& e) {
      return {500, {{"error", "deploy"}, {"message", fmt::format("remember the delivery: {}", e.message())}}};
    }
  }
  const fs::path pushed = app_dir(inner_->root, org, name) / "pushed";
  // What this delivery moved its ref's record from, so that a push that
  // could not be queued leaves it as it was: (ref, commit before or none).
  std::optional<std::pair<std::string, std::optional<std::string>>> moved;
  const std::string by = "webhook:" + lower(wh::debug_name(provider));
  auto queue = [&](std::optional<std::string> requested) -> std::pair<std::uint16_t, json> {
    try {
      Deployment d = enqueue(org, name, Trigger::Webhook, by, std::move(requested), std::nullopt);
      return {202, {{"deployment", d.id}, {"status", word_list(d.status).word(d.status)}}};
    } catch (const Error& e) {
      return {500, {{"error", "deploy"}, {"message", e.message()}}};
    }
  };
  auto answer = [&]() -> std::pair<std::uint16_t, json> {
    auto ev = wh::event(provider, headers, body);
    if (std::holds_alternative<wh::Ping>(ev)) return {200, {{"ok", true}, {"ping", true}}};
    if (const auto* push = std::get_if<wh::Push>(&ev)) {
      if (push->deleted) return {200, {{"ignored", fmt::format("{} was deleted", push->ref)}}};
      if (const auto* git = rec.spec.source.git(); git && !git->matches_push(push->ref)) {
        return {200, {{"ignored", fmt::format("{} is not {}", push->ref, git->ref)}}};
      }
      // A push of what runs or waits to run already starts nothing: a
      // replayed delivery cannot queue build after build.
      if (push->sha) {
        if (auto already = same_push(org, rec, push->ref, *push->sha)) return *already;
      }
      // A push must continue from the commit its ref was last seen at: one
      // that does not (a captured body sent again under a new id, an older
      // commit or a failed one) is answered and starts nothing. A forced
      // push rewrote the ref, and a first one has nothing to continue from.
      if (push->sha) {
        const auto* git = rec.spec.source.git();
        const std::string key = git ? git->ref : push->ref;
        const std::string sha = lower(*push->sha);
        std::lock_guard lock(inner_->deliveries_mu);
        Seen seen = read_seen(pushed);
        std::optional<std::string> was;
        if (auto it = seen.find(key); it != seen.end()) was = it->second;
        // A `before` of zeros says the push made the ref: a first push.
        const bool made_ref = push->before && push->before->find_first_not_of('0') == std::string::npos;
        if (was && !push->forced && (sha == *was || (push->before && !made_ref && *push->before != *was))) {
          return {200, {{"ignored", fmt::format("stale push: the ref is at {}", *was)}}};
        }
        seen[key] = sha;
        try {
          write_seen(pushed, seen);
        } catch (const Error& e) {
          return {500, {{"error", "deploy"}, {"message", fmt::format("remember the push: {}", e.message())}}};
        }
        moved.emplace(key, was);
      }
      std::string requested = push->ref;
      if (push->sha) requested = fmt::format("{} {}", requested, *push->sha);
      if (push->message) requested = fmt::format("{}: {}", requested, *push->message);
      return queue(std::move(requested));
    }
    if (std::holds_alternative<wh::Deploy>(ev)) return queue(std::nullopt);
    if (const auto* pr = std::get_if<wh::PullRequest>(&ev)) {
      PreviewWebhook handler;
      {
        std::lock_guard lock(inner_->preview_mu);
        handler = inner_->preview_webhook;
      }
      if (!handler) return {200, {{"ignored", "previews are not set up"}}};
      return handler(org, rec, provider, by, *pr);
    }
    return {200, {{"ignored", fmt::format("event {}", std::get<wh::Ignored>(ev).reason)}}};
  };

  auto result = answer();
  // A push that could not be queued leaves its ref where it was seen, so
  // the forge's redelivery still continues from there.
  if (moved && result.first >= 500) {
    std::lock_guard lock(inner_->deliveries_mu);
    Seen seen = read_seen(pushed);
    if (moved->second) {
      seen[moved->first] = *moved->second;
    } else {
      seen.erase(moved->first);
    }
    try {
      write_seen(pushed, seen);
    } catch (const Error&) {
      // kept as moved: the forge's redelivery is then answered as stale
    }
  }
  // A delivery that failed on our side is forgotten again, so the forge's
  // redelivery is processed rather than ignored.
  if (id && result.first >= 500) {
    std::lock_guard lock(inner_->deliveries_mu);
    auto ids = read_ids(seen);
    if (auto it = std::ranges::find(ids, *id); it != ids.end()) {
      ids.erase(it);
      try {
        write_ids(seen, ids);
      } catch (const Error&) {
        // remembered still: the forge's redelivery is ignored
      }
    }
  }
  return result;
}

std::optional<std::pair<std::uint16_t, json>> Apps::same_push(const OrgId& org, const app::App& rec,
                                                             std::string_view ref, std::string_view sha) const {
  std::vector<Deployment> all;
  try {
    all = deployments(org, rec.spec.name);
  } catch (const Error&) {
    return std::nullopt;
  }
  for (const auto& d : all) {
    if (is_final(d.status)) continue;
    if (auto pushed = pushed_of(d); pushed && pushed->first == ref && pushed->second == sha) {
      return std::pair<std::uint16_t, json>{200, {{"deployment", d.id}, {"ignored", "already queued"}}};
    }
  }
  if (!rec.current) return std::nullopt;
  for (const auto& d : all) {
    if (d.id != *rec.current) continue;
    const auto pushed = pushed_of(d);
    const bool same = d.commit ? d.commit->sha == sha && (!pushed || pushed->first == ref)
                               : pushed && pushed->first == ref && pushed->second == sha;
    if (same) return std::pair<std::uint16_t, json>{200, {{"deployment", d.id}, {"ignored", "already deployed"}}};
  }
  return std::nullopt;
}

void Apps::ref_seen_at(const OrgId& org, std::string_view name, const std::string& ref, const std::string& sha) const {
  const fs::path pushed = app_dir(inner_->root, org, name) / "pushed";
  std::lock_guard lock(inner_->deliveries_mu);
  Seen seen = read_seen(pushed);
  seen[ref] = lower(sha);
  write_seen(pushed, seen);
}

std::string Apps::webhook_secret(const OrgId& org, std::string_view name, bool rotate) const {
  get(org, name);
  if (!inner_->secrets) throw Error::invalid("no secrets store for the app's webhook secret");
  const std::string key = fmt::format("app.{}.webhook", name);
  if (!rotate) {
    std::optional<std::string> value;
    try {
      value = inner_->secrets->get(org.str(), key).value;
    } catch (const Error&) {
      value.reset();
    }
    if (value) {
      if (!kyv_core::text::is_utf8(*value)) throw Error::invalid("webhook secret is not text");
      return *value;
    }
  }
  std::string fresh = app::git::random_hex(32);
  inner_->secrets->set(org.str(), key, fresh);
  return fresh;
}

std::string Apps::deploy_key(const OrgId& org, std::string_view name) const {
  app::App rec = get(org, name);
  const auto* git = rec.spec.source.git();
  if (!git) throw Error::invalid(fmt::format("app {} has no git source", name));
  if (app::git::transport(git->url) != app::git::GitTransport::Ssh) {
    throw Error::invalid(fmt::format("a deploy key needs an SSH URL; {} is not one (git@host:owner/repo)", git->url));
  }
  if (!inner_->secrets) throw Error::invalid("no secrets store for the deploy key");
  fs::path work = apps_dir(inner_->root, org);
  std::error_code ec;
  fs::create_directories(work, ec);
  auto key = app::git::generate_deploy_key(work, fmt::format("kyv-deploy-{}-{}", org.str(), name));
  const std::string secret = fmt::format("app.{}.deploy-key", name);
  inner_->secrets->set(org.str(), secret, key.private_key);
  // A token left beside the key would be used instead of it.
  update(org, name,
         json{{"source", {{"git", {{"auth", {{"token_secret", nullptr}, {"username", nullptr}, {"ssh_key_secret", secret}}}}}}}});
  return key.public_key;
}

void Apps::set_forge_access(app::forge::ForgeAccess access) const {
  std::lock_guard lock(inner_->forge_mu);
  inner_->forge = std::move(access);
}

app::forge::ForgeAccess Apps::forge_access() const {
  std::lock_guard lock(inner_->forge_mu);
  return inner_->forge;
}

void Apps::set_preview_webhook(PreviewWebhook handler) const {
  std::lock_guard lock(inner_->preview_mu);
  inner_->preview_webhook = std::move(handler);
}

void Apps::install_previews() const {
  // Weakly held: the handler lives in the service it calls.
  std::weak_ptr<Inner> weak = inner_;
  set_preview_webhook([weak](const OrgId& org, const app::App& a, app::webhook::Provider provider,
                             const std::string& by, const app::webhook::PullRequest& pr) {
    auto inner = weak.lock();
    if (!inner) return std::pair<std::uint16_t, nlohmann::json>{503, {{"error", "kyv serve is stopping"}}};
    return Apps(inner).preview_webhook(org, a, provider, by, pr);
  });
}

}  // namespace kyv_apps::apps
