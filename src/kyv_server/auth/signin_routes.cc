// The browser sign-in routes of the accounts API: provider sign-in (start
// and callback of the authorization-code flow), passkey sign-in and the
// passkey registration ceremony of a signed-in user.
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/text.h"
#include "kyv_server/auth/bodies.h"
#include "kyv_server/auth/http.h"
#include "kyv_server/auth/routes.h"
#include "kyv_server/auth/secret.h"
#include "kyv_server/auth/signature.h"

namespace kyv_server::auth::http {

using server::http::Request;
using server::http::Response;
using nlohmann::json;
using namespace external;
using auth::external::ExternalOutcome;
using auth::external::Passkey;

namespace {

constexpr std::string_view kNoRelyingParty = "passkeys need KYV_PUBLIC_URL (https, or http://localhost)";
// One text for an unknown challenge, one of the other ceremony and, in registration, one made for
// another user.
constexpr std::string_view kChallengeGone = "the challenge is unknown, used or expired; start again";

void log_line(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stderr); }

// The raw 32 digest bytes as a string, the form in which a Flow keeps its cookie hash.
std::string digest_text(std::string_view s) {
  const auto d = secret::hash_token(s);
  return std::string(secret::digest_view(d));
}

// The first match wins. A name present without a value gives an empty string, not nullopt, so
// callers test for empty where it matters.
std::optional<std::string> query_value(const oauth::Pairs& q, std::string_view name) {
  for (const auto& [k, v] : q) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// These codes end up in the redirect's query, so the page that reads them depends on the exact
// words. A refusal brings its own code, and a kind without a case here becomes "internal".
std::string fail_code(const AuthError& e) {
  using K = AuthError::Kind;
  switch (e.kind()) {
    case K::InvalidToken: return "invalid_invitation";
    case K::RateLimited: return "rate_limited";
    case K::Forbidden: return "forbidden";
    case K::NotFound: return "unknown_provider";
    case K::Conflict: return "conflict";
    case K::Invalid: return "invalid_request";
    case K::Refused: return e.code();
    default: return "internal";
  }
}

// The descriptor list for both allowCredentials at sign-in and excludeCredentials at registration.
json credentials(const std::vector<Passkey>& keys) {
  json out = json::array();
  for (const auto& k : keys) out.push_back(json{{"id", k.credential_id}, {"transports", k.transports}, {"type", "public-key"}});
  return out;
}

webauthn::Result<std::string> decoded(std::string_view text) { return webauthn::unb64(text); }

}  // namespace

// The error answer of the GET routes, where the browser is navigating and needs a page to land on.
// `flow` is null when the attempt failed before a flow was found.
Response AuthApi::fail(const Flow* flow, const AuthError& e) const {
  const std::string code = fail_code(e);
  using K = AuthError::Kind;
  const K k = e.kind();
  // Logged here because the redirect carries only a short code, which does not tell what went
  // wrong.
  if (k == K::InvalidCredentials || k == K::Internal || k == K::PasskeyRejected || k == K::Db) {
    log_line(fmt::format("kyv serve: external sign-in: {}\n", e.message()));
  }
  std::string target;
  // Three targets. Without a flow, or with the default next, it is the login page with the code
  // alone. A linking user goes back to the page they came from: "/settings?tab=1" becomes
  // "/settings?tab=1&error=conflict". Otherwise the login page also gets `next`, form-encoded
  // because it may itself contain '?' or '&'.
  if (!flow || (!flow->link_user && flow->next == "/")) {
    target = fmt::format("{}?error={}", "/login", code);
  } else if (flow->link_user) {
    target = fmt::format("{}{}error={}", flow->next, flow->next.find('?') != std::string::npos ? "&" : "?", code);
  } else {
    target = fmt::format("{}?{}", "/login", oauth::form({{"error", code}, {"next", flow->next}}));
  }
  // Internal and database messages stay in the log; the body gets a fixed text instead.
  const std::string message = k == K::Internal || k == K::Db ? "internal error" : e.message();
  Response r = Response::json(303, json{{"error", code}, {"message", message}});
  r.add_header("Location", target);
  return r;
}

// Used both for the authorize URL and for the code exchange, because OAuth requires the two values
// to be identical. Trailing slashes are dropped from the base so that the path does not begin with
// two. Without a public URL the result is a bare path.
std::string AuthApi::redirect_uri(std::string_view provider) const {
  std::string_view base = config_.public_url ? std::string_view(*config_.public_url) : std::string_view();
  while (base.ends_with('/')) base.remove_suffix(1);
  return fmt::format("{}{}oauth/{}/callback", base, "/api/v1/auth/", provider);
}

// The reference points at an object owned by providers_. An unknown id throws NotFound, which
// fail_code turns into "unknown_provider".
const oauth::Provider& AuthApi::provider(std::string_view id) const {
  for (const auto& p : providers_) {
    if (p->id() == id) return *p;
  }
  throw AuthError::not_found(fmt::format("sign-in provider {}", id));
}

Response AuthApi::providers_list() const {
  json list = json::array();
  for (const auto& p : providers_) {
    list.push_back(json{{"id", p->id()},
                        {"kind", p->kind_name()},
                        {"label", p->label()},
                        {"start", fmt::format("/api/v1/auth/oauth/{}/start", p->id())}});
  }
  // "passkeys" follows rp_, the same condition on which the passkey routes refuse to work.
  return Response::json(200, json{{"open_signup", config_.open_signup},
                                  {"passkeys", rp_.has_value()},
                                  {"password", true},
                                  {"providers", list}});
}

// Common to both start routes. It throws on a bad request and leaves the form of the answer to the
// caller: a redirect for GET, the usual error for POST. The flow is stored only at the end, so a
// refused start leaves nothing behind.
AuthApi::Begun AuthApi::oauth_begin(const Request& req, std::string_view provider_id,
                                    const std::optional<std::string>& next, const std::optional<std::string>& invite,
                                    const std::optional<std::string>& intent) const {
  take_attempt(req);
  const oauth::Provider& p = provider(provider_id);
  Flow flow;
  flow.provider = p.id();
  // The value later goes into a Location header, so only what safe_next returns is kept. Absent
  // and empty both leave the flow's default.
  if (next && !next->empty()) {
    auto ok = safe_next(*next);
    if (!ok) {
      throw AuthError::invalid(
          fmt::format("next {} must be a path on this site, like /orgs/default", kyv_core::text::quote(*next)));
    }
    flow.next = *ok;
  }
  if (invite && !invite->empty()) {
    // Only the form is tested here. The invitation itself is handed to external_sign_in once the
    // provider has answered.
    if (!secret::has_shape(secret::TokenKind::Invitation, *invite)) throw AuthError::invalid_token("invitation");
    flow.invite = *invite;
  }
  // Linking needs a signed-in caller already at this point, and the user's id is kept in the flow
  // so that the callback can compare it. An absent or empty intent means login.
  if (intent && *intent == "link") {
    auto caller = principal(req);
    if (!caller) throw AuthError::forbidden("sign in before linking a provider");
    flow.link_user = session_only(*caller, "link a provider");
  } else if (intent && !intent->empty() && *intent != "login") {
    throw AuthError::invalid(fmt::format("intent {}: login or link", kyv_core::text::quote(*intent)));
  }
  // Each value has its own job: `state` travels through the provider and finds the flow again, the
  // cookie ties the flow to this browser, the nonce ties the provider's identity answer to this
  // request, and the PKCE verifier ties the code to whoever started. The flow keeps only a digest
  // of the cookie.
  const std::string cookie_value = random_b64();
  const std::string state = random_b64();
  flow.nonce = random_b64();
  const oauth::Pkce pair = oauth::pkce();
  flow.verifier = pair.verifier;
  flow.cookie_hash = digest_text(cookie_value);
  auto url = p.authorize_url(redirect_uri(p.id()), state, flow.nonce, pair.challenge);
  // The cause goes to the log, while the user gets a general refusal.
  if (!url) {
    log_line(fmt::format("kyv serve: sign-in with {}: {}\n", p.id(), url.error()));
    throw AuthError::refused("provider_unavailable", fmt::format("{} sign-in is unavailable right now", p.label()));
  }
  flows_.insert(state, store_->now() + kFlowSecs, std::move(flow), store_->now());
  // Lax because the provider sends the browser back by a top-level navigation from another site,
  // on which a Strict cookie would be held back. The path limits it to these routes, and its
  // lifetime equals the flow's. Secure is left out on plain loopback HTTP, where a browser may
  // refuse to keep such a cookie.
  const std::string cookie = fmt::format("{}={}; Path={}; HttpOnly; SameSite=Lax; Max-Age={}{}", "kyv_oauth",
                                         cookie_value, "/api/v1/auth/oauth/", kFlowSecs,
                                         plain_loopback_http(req) ? "" : "; Secure");
  return Begun{*url, cookie};
}

Response AuthApi::oauth_start_get(const Request& req, std::string_view provider_id) const {
  const auto q = oauth::parse_query(req.query.value_or(""));
  try {
    auto b = oauth_begin(req, provider_id, query_value(q, "next"), query_value(q, "invite"), query_value(q, "intent"));
    Response r;
    r.status = 303;
    r.add_header("Location", b.url);
    r.add_header("Set-Cookie", b.cookie);
    return r;
  } catch (const AuthError& e) {
    return fail(nullptr, e);
  }
}

// For a script that follows the URL itself. Errors are not caught here, unlike in the GET route,
// and the cookie still has to reach the browser for the callback to succeed.
Response AuthApi::oauth_start_post(const Request& req, std::string_view provider_id) const {
  auto b = body_or_empty<OauthStartBody>(req.body);
  auto begun = oauth_begin(req, provider_id, b.next, b.invite, b.intent);
  return Response::json(200, json{{"url", begun.url}}).header("Set-Cookie", begun.cookie);
}

// Second half of the flow that oauth_begin stored. The order matters: find the flow by state,
// prove that this browser began it, read the provider's answer, exchange the code, and only then
// change accounts or sessions.
Response AuthApi::oauth_callback(const Request& req, std::string_view provider_id) const {
  try {
    // Caught separately because no flow is known yet, so the answer can only go to the login page.
    take_attempt(req);
  } catch (const AuthError& e) {
    return fail(nullptr, e);
  }
  const auto q = oauth::parse_query(req.query.value_or(""));
  const std::int64_t now = store_->now();
  const auto state = query_value(q, "state");
  std::optional<Flow> flow = state ? flows_.take(*state, now) : std::nullopt;
  if (!flow) {
    return fail(nullptr, AuthError::refused("state_invalid", "this sign-in link is unknown or has expired; start again"));
  }
  // From here on a failure is reported with the flow, so the user returns to where they started or
  // keeps their `next`.
  try {
    const auto c = cookie(req, "kyv_oauth");
    // Knowing the state is not enough: the cookie must hash to the stored digest. The provider in
    // the path must also be the one the flow began with, so a flow cannot be finished at another
    // provider's callback.
    if (!c || !signature::equal_ct(digest_text(*c), flow->cookie_hash) || flow->provider != provider_id) {
      throw AuthError::refused("state_mismatch", "this sign-in was started in another browser; start again");
    }
    // Looked at before the code, since a refusal comes without one. The provider's own words go
    // quoted into the log and not into the redirect.
    if (auto err = query_value(q, "error")) {
      log_line(fmt::format("kyv serve: sign-in with {}: the provider answered {}\n", provider_id,
                           kyv_core::text::quote(*err)));
      throw AuthError::refused("provider_denied", "the provider did not sign you in");
    }
    const auto code = query_value(q, "code");
    if (!code || code->empty()) throw AuthError::refused("provider_error", "the provider sent no code");
    const oauth::Provider& p = provider(provider_id);
    // Takes the same redirect URI as the start, and the verifier and nonce kept in the flow.
    auto identity = p.exchange(*code, redirect_uri(p.id()), flow->verifier, flow->nonce);
    if (!identity) {
      log_line(fmt::format("kyv serve: sign-in with {}: {}\n", p.id(), identity.error()));
      throw AuthError::refused("provider_error", "the provider's answer could not be verified");
    }
    if (flow->link_user) {
      // Time has passed at the provider and the browser may have signed out or changed user, so
      // the caller is looked up again. It must be a session, not another kind of credential, and
      // the same user who started.
      auto caller = principal(req);
      if (!caller || !caller->kind.get<PrincipalKind::Session>() || caller->user.id != *flow->link_user) {
        throw AuthError::forbidden("sign in again to link a provider");
      }
      store_->link_identity(*flow->link_user, *identity);
      note_user(*flow->link_user);
      Response r;
      r.status = 303;
      r.add_header("Location", flow->next);
      // Linking ends here without a new session, because the user already has one.
      return r;
    }
    // Finds or creates the user for this identity; the invitation and the open_signup setting go
    // along for that decision.
    auto [user, outcome] = store_->external_sign_in(*identity, flow->invite, config_.open_signup);
    if (outcome == ExternalOutcome::Created) {
      log_line(fmt::format("kyv serve: {} signed up with {}\n", user.email, p.id()));
    }
    const NewSession s = store_->start_session(user.id, meta(req));
    note_user(user.id);
    Response r;
    r.status = 303;
    r.add_header("Location", flow->next);
    // The cookie's lifetime is what remains until the hard limit; the idle limit is enforced on
    // the server alone.
    r.add_header("Set-Cookie", session_cookie(req, s.secret, s.session.expires_at - store_->now()));
    return r;
  } catch (const AuthError& e) {
    return fail(&*flow, e);
  }
}

Response AuthApi::passkey_login_options(const Request& req) const {
  if (!rp_) throw AuthError::invalid(std::string(kNoRelyingParty));
  take_attempt(req);
  auto b = body_or_empty<PasskeyOptionsBody>(req.body);
  LoginChallenge ch;
  std::vector<Passkey> allowed;
  // The email is optional. Without one, or with one that matches no user, the list stays empty and
  // the challenge is bound to nobody, so the browser offers whichever passkeys it holds for this
  // site.
  if (b.email && !kyv_core::text::trim(*b.email).empty()) {
    if (auto u = store_->user_by_email(*b.email)) {
      allowed = store_->list_passkeys(u->id);
      ch.user_id = u->id;
    }
  }
  const std::string raw = random_raw(32);
  // The encoded text is both the challenge sent out and the key of the pending entry. The verify
  // routes decode what the client returns and encode it again to find that entry.
  const std::string key = webauthn::b64(raw);
  const std::int64_t now = store_->now();
  challenges_.insert(key, now + kChallengeSecs, Challenge{ch}, now);
  return Response::json(200, json{{"publicKey",
                                   {{"allowCredentials", credentials(allowed)},
                                    {"challenge", key},
                                    {"rpId", rp_->id},
                                    {"timeout", kChallengeSecs * 1000},
                                    {"userVerification", "required"}}}});
}

// Decodes the input, takes the pending challenge, finds the stored passkey and checks the
// signature against it. A session starts only after all of that has passed.
Response AuthApi::passkey_login_verify(const Request& req) const {
  if (!rp_) throw AuthError::invalid(std::string(kNoRelyingParty));
  take_attempt(req);
  auto b = body<PasskeyLoginBody>(req.body);
  const auto& cred = b.credential;
  // Either field will do; `id` wins when both are sent, and with neither the empty error leads to
  // the refusal below.
  const std::optional<std::string>& id_text = cred.id ? cred.id : cred.raw_id;
  auto cred_id = id_text ? decoded(*id_text) : webauthn::Result<std::string>(std::unexpected(std::string()));
  if (!cred_id) throw AuthError::passkey_rejected("the credential has no id");
  auto client_data = decoded(cred.response.client_data_json);
  if (!client_data) throw AuthError::passkey_rejected("clientDataJSON is not base64url");
  auto auth_data = decoded(cred.response.authenticator_data);
  if (!auth_data) throw AuthError::passkey_rejected("authenticatorData is not base64url");
  auto sig = decoded(cred.response.signature);
  if (!sig) throw AuthError::passkey_rejected("signature is not base64url");
  auto challenge = webauthn::client_challenge(*client_data);
  if (!challenge) throw AuthError::passkey_rejected("clientDataJSON has no challenge");
  auto pending = challenges_.take(webauthn::b64(*challenge), store_->now());
  // The pending entry may belong to a registration; get_if then gives null, so a challenge issued
  // for one ceremony does not serve the other. `login` points into `pending`, which must stay
  // alive.
  const auto* login = pending ? std::get_if<LoginChallenge>(&pending->form) : nullptr;
  if (!login) throw AuthError::passkey_rejected(std::string(kChallengeGone));
  auto stored = store_->passkey_by_credential(*cred_id);
  if (!stored) throw AuthError::passkey_rejected("this passkey is not registered here");
  const Passkey& pk = stored->passkey;
  // Applies only when the options request named a known user; an unbound challenge accepts a
  // passkey of any account.
  if (login->user_id && *login->user_id != pk.user_id) {
    throw AuthError::passkey_rejected("this passkey belongs to another account");
  }
  // Authenticators may leave the handle out, so it is compared only when sent.
  if (cred.response.user_handle && !cred.response.user_handle->empty()) {
    auto handle = decoded(*cred.response.user_handle);
    if (!handle) throw AuthError::passkey_rejected("userHandle is not base64url");
    if (!signature::equal_ct(*handle, stored->user_handle)) {
      throw AuthError::passkey_rejected("the user handle does not match the passkey");
    }
  }
  // Returns the authenticator's new signature counter on success, judged against the count stored
  // from the last use.
  auto count = webauthn::verify_assertion(*rp_, *challenge, stored->public_key, pk.sign_count, *client_data, *auth_data,
                                          *sig, true);
  if (!count) {
    log_line(fmt::format("kyv serve: passkey {} of user {}: {}\n", pk.id, pk.user_id, count.error()));
    throw AuthError::passkey_rejected(count.error());
  }
  // Tested after the signature, so only someone who holds the passkey learns that the account is
  // disabled.
  const User u = store_->user(pk.user_id);
  if (u.disabled) throw AuthError::passkey_rejected("this account is disabled");
  // Takes the count read earlier as well as the new one. It runs before the session starts, so if
  // it throws, no session is created.
  store_->use_passkey(pk.id, pk.sign_count, *count);
  return session_response(req, 200, store_->start_session(u.id, meta(req)));
}

Response AuthApi::passkey_register_options(const Request&, const Principal& p) const {
  if (!rp_) throw AuthError::invalid(std::string(kNoRelyingParty));
  const std::int64_t user_id = session_only(p, "add a passkey");
  std::string handle;
  // One user keeps one handle across all their passkeys. A user without one gets 16 random bytes,
  // which live only in the pending challenge until verification stores them with the passkey.
  if (auto h = store_->passkey_user_handle(user_id)) {
    handle = *h;
  } else {
    handle = random_raw(16);
  }
  const std::string raw = random_raw(32);
  const auto existing = store_->list_passkeys(user_id);
  const std::string key = webauthn::b64(raw);
  const std::int64_t now = store_->now();
  challenges_.insert(key, now + kChallengeSecs, Challenge{RegistrationChallenge{user_id, handle}}, now);
  const std::string display = p.user.name.empty() ? p.user.email : p.user.name;
  json params = json::array();
  // COSE algorithm numbers in order of preference: ES256, EdDSA and RS256.
  for (int alg : {-7, -8, -257}) params.push_back(json{{"alg", alg}, {"type", "public-key"}});
  return Response::json(
      200, json{{"publicKey",
                 {{"attestation", "none"},
                  {"authenticatorSelection", {{"residentKey", "preferred"}, {"userVerification", "required"}}},
                  {"challenge", key},
                  {"excludeCredentials", credentials(existing)},
                  {"pubKeyCredParams", params},
                  {"rp", {{"id", rp_->id}, {"name", rp_->name}}},
                  {"timeout", kChallengeSecs * 1000},
                  {"user", {{"displayName", display}, {"id", webauthn::b64(handle)}, {"name", p.user.email}}}}}});
}

// The counterpart of passkey_register_options, with the same session requirement. The user is
// compared with the one in the challenge, so a challenge issued to one user cannot add a passkey
// to another.
Response AuthApi::passkey_register_verify(const Request& req, const Principal& p) const {
  if (!rp_) throw AuthError::invalid(std::string(kNoRelyingParty));
  const std::int64_t user_id = session_only(p, "add a passkey");
  auto b = body<PasskeyRegisterBody>(req.body);
  const auto& resp = b.credential.response;
  auto client_data = decoded(resp.client_data_json);
  if (!client_data) throw AuthError::passkey_rejected(fmt::format("clientDataJSON: {}", client_data.error()));
  auto attestation = decoded(resp.attestation_object);
  if (!attestation) throw AuthError::passkey_rejected(fmt::format("attestationObject: {}", attestation.error()));
  auto challenge = webauthn::client_challenge(*client_data);
  if (!challenge) throw AuthError::passkey_rejected("clientDataJSON has no challenge");
  auto pending = challenges_.take(webauthn::b64(*challenge), store_->now());
  const auto* reg = pending ? std::get_if<RegistrationChallenge>(&pending->form) : nullptr;
  if (!reg || reg->user_id != user_id) throw AuthError::passkey_rejected(std::string(kChallengeGone));
  auto verified = webauthn::verify_registration(*rp_, *challenge, *client_data, *attestation, true);
  if (!verified) throw AuthError::passkey_rejected(verified.error());
  // A missing or blank name becomes "Passkey"; any other is passed on untrimmed.
  const std::string name =
      b.name && !kyv_core::text::trim(*b.name).empty() ? *b.name : std::string("Passkey");
  // The handle comes from the pending challenge, not from the request, so the client cannot choose
  // it.
  const Passkey added = store_->add_passkey(user_id, reg->user_handle, *verified, name, resp.transports);
  return Response::json(201, json{{"passkey", ops::plain(added.to_json())}});
}

}  // namespace kyv_server::auth::http
