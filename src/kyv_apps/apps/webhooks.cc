// Forge deliveries turned into deployments, the webhook secret and the
// SSH deploy key of a git app.
#include <algorithm>

#include <fmt/format.h>

#include "kyv_apps/app.h"
#include "kyv_apps/app/git.h"
#include "kyv_apps/apps.h"
#include "kyv_core/error.h"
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

  std::optional<std::string> key;
  for (const char* h : {"x-github-delivery", "x-gitea-delivery", "x-forgejo-delivery", "x-gitlab-event-uuid"}) {
    if (auto id = headers(h)) {
      if (!id->empty() && id->size() <= 200) key = fmt::format("{}/{}/{}", org.str(), name, *id);
      break;
    }
  }
  if (key) {
    std::lock_guard lock(inner_->deliveries_mu);
    if (std::ranges::find(inner_->deliveries, *key) != inner_->deliveries.end()) {
      return {200, {{"ignored", "delivery already received"}}};
    }
    if (inner_->deliveries.size() >= kDeliveries) inner_->deliveries.pop_front();
    inner_->deliveries.push_back(*key);
  }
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
  // A delivery that failed on our side is forgotten again, so the forge's
  // redelivery is processed rather than ignored.
  if (key && result.first >= 500) {
    std::lock_guard lock(inner_->deliveries_mu);
    auto it = std::ranges::find(inner_->deliveries, *key);
    if (it != inner_->deliveries.end()) inner_->deliveries.erase(it);
  }
  return result;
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
