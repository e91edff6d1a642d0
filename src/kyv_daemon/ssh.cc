#include "kyv_daemon/ssh.h"

#include <algorithm>

#include <fmt/format.h>

#include "kyv_core/org/client.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/text.h"
#include "kyv_daemon/context.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_server/auth/error.h"
#include "kyv_server/auth/ssh_keys.h"
#include "kyv_server/auth/superadmin.h"
#include "kyv_server/servers.h"
#include "kyv_server/servers/remote.h"

namespace kyv_daemon::daemon::ssh {

using kyv_core::error::Error;
using Json = nlohmann::json;
namespace auth = kyv_server::auth;
namespace exec = kyv_core::exec;
namespace mcp = kyv_server::server::mcp;
namespace pty = kyv_server::server::terminal;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The whitespace-separated words of a text.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !is_space(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// An identity-store call whose own error becomes Invalid with its text.
template <class F>
auto stored(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const auth::AuthError& e) {
    throw Error::invalid(e.what());
  }
}

const char* const kNoAccount =
    "say whose SSH keys to let in: kyv ssh-proxy --as EMAIL (this caller has no kyv account)";
const char* const kNeedsAccount = "SSH needs a kyv account: sign in with an API token (kyv token create)";

auth::User by_email(const auth::AuthStore& store, std::string_view email) {
  std::optional<auth::User> u;
  try {
    u = stored([&] { return store.user_by_email(email); });
  } catch (const Error& e) {
    throw Error::invalid(e.message());
  }
  if (!u) throw Error::not_found(fmt::format("kyv account {}", email));
  return *u;
}

auth::User by_id(const auth::AuthStore& store, std::int64_t id) {
  try {
    return stored([&] { return store.user(id); });
  } catch (const Error& e) {
    throw Error::invalid(e.message());
  }
}

// An account principal: a principal with an account of its own.
const auth::Principal* account_principal(const Caller& caller) {
  const auto* p = caller.get<Caller::Principal>();
  if (!p || !p->principal || p->principal->user.id < 1) return nullptr;
  return p->principal.get();
}

}  // namespace

std::optional<Login> login_line(std::string_view line) {
  constexpr std::string_view kAccepted = "Accepted publickey for ";
  std::size_t at = line.find(kAccepted);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view after = line.substr(at + kAccepted.size());
  auto ws = words(after);
  if (ws.empty()) return std::nullopt;
  std::size_t ssh2 = after.find(" ssh2: ");
  if (ssh2 == std::string_view::npos) return std::nullopt;
  for (std::string_view w : words(after.substr(ssh2 + 7))) {
    if (!w.starts_with("SHA256:")) continue;
    while (!w.empty() && w.back() == ',') w.remove_suffix(1);
    return Login{std::string(ws.front()), std::string(w)};
  }
  return std::nullopt;
}

bool LoginScan::feed(std::string_view chunk) {
  if (login) return false;
  line.append(chunk);
  for (;;) {
    std::size_t nl = line.find('\n');
    if (nl == std::string::npos) break;
    std::string text = kyv_core::text::lossy_utf8(std::string_view(line).substr(0, nl));
    line.erase(0, nl + 1);
    if (auto l = login_line(text)) {
      login = std::move(l);
      line.clear();
      return true;
    }
  }
  if (line.size() > kTailBytes) line.clear();
  return false;
}

std::string why(std::string_view instance, std::string_view how, std::string_view tail) {
  std::string text = kyv_core::text::lossy_utf8(tail);
  std::vector<std::string> kept;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view raw = std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // A guest's log may carry escape sequences meant for the person's
    // terminal: control characters other than tab go.
    std::string clean;
    for (char c : raw) {
      unsigned char u = static_cast<unsigned char>(c);
      if (c == '\t' || (u >= 0x20 && u != 0x7F)) clean += c;
    }
    std::string_view t = kyv_core::text::trim(clean);
    if (!t.empty()) kept.emplace_back(t);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (kept.size() > 3) kept.erase(kept.begin(), kept.end() - 3);
  if (kept.empty()) return fmt::format("sshd in {} {}", instance, how);
  return fmt::format("sshd in {} {}: {}", instance, how, fmt::join(kept, "; "));
}

const std::string& bootstrap_script() {
  static const std::string script =
      "d=\n"
      "for c in \"$(command -v sshd 2>/dev/null)\" /usr/sbin/sshd /usr/bin/sshd /sbin/sshd /usr/local/sbin/sshd; do\n"
      "  if [ -n \"$c\" ] && [ -f \"$c\" ] && [ -x \"$c\" ]; then d=$c; break; fi\n"
      "done\n"
      "if [ -z \"$d\" ]; then\n"
      "  echo \"kyv: there is no sshd in this instance: install OpenSSH's server (apt install openssh-server, apk add "
      "openssh-server, dnf install openssh-server); it need not run\" >&2\n"
      "  exit 69\n"
      "fi\n"
      "mkdir -p /run/sshd /run/kyv-ssh && chmod 0755 /run/sshd && chmod 0711 /run/kyv-ssh || exit 1\n"
      "ls /etc/ssh/ssh_host_*_key >/dev/null 2>&1 || ssh-keygen -A >&2 || exit 1\n"
      "find /run/kyv-ssh -type f -mmin +5 -delete 2>/dev/null\n"
      "f=$(mktemp /run/kyv-ssh/keys.XXXXXXXX) || exit 1\n"
      "printf '%s\\n' \"$KYV_SSH_KEYS\" >\"$f\" && chmod 0644 \"$f\" || exit 1\n"
      "unset KYV_SSH_KEYS\n"
      "(sleep 120; rm -f \"$f\") </dev/null >/dev/null 2>&1 &\n"
      "exec \"$d\" -i -e -o LogLevel=INFO -o \"AuthorizedKeysFile=$f\" -o AuthorizedKeysCommand=none "
      "-o AuthorizedPrincipalsFile=none -o AuthenticationMethods=publickey -o PubkeyAuthentication=yes "
      "-o PasswordAuthentication=no -o KbdInteractiveAuthentication=no -o HostbasedAuthentication=no "
      "-o LoginGraceTime=60\n";
  return script;
}

std::optional<std::string> revalidate(const auth::AuthStore& store, const Grant& grant,
                                      const std::optional<std::string>& fingerprint) {
  auth::User user;
  try {
    user = stored([&] { return store.user(grant.user_id); });
  } catch (const Error&) {
    return "the kyv account that opened this session is gone";
  }
  if (user.disabled) return "the kyv account that opened this session was disabled";
  if (fingerprint) {
    bool has = false;
    try {
      has = stored([&] { return store.has_ssh_key(grant.user_id, *fingerprint); });
    } catch (const Error&) {
      has = false;
    }
    if (!has) return fmt::format("the SSH key that opened this session ({}) was removed from the account", *fingerprint);
  }
  if (!grant.kind) return std::nullopt;
  if (const auto* s = grant.kind->get<auth::PrincipalKind::Session>()) {
    std::vector<auth::Session> sessions;
    try {
      sessions = stored([&] { return store.list_sessions(grant.user_id); });
    } catch (const Error&) {
      sessions.clear();
    }
    bool live = std::any_of(sessions.begin(), sessions.end(), [&](const auth::Session& x) { return x.id == s->id; });
    if (!live) return "the sign-in that opened this session ended";
  } else if (const auto* t = grant.kind->get<auth::PrincipalKind::ApiToken>()) {
    std::optional<auth::ApiToken> token;
    try {
      token = stored([&] { return store.api_token(t->id); });
    } catch (const Error&) {
      return "the API token that opened this session was revoked";
    }
    if (token->expires_at && *token->expires_at <= store.now()) return "the API token that opened this session expired";
  }
  if (user.platform_admin) return std::nullopt;
  std::vector<auth::Membership> ms;
  try {
    ms = stored([&] { return store.memberships(grant.user_id); });
  } catch (const Error&) {
    ms.clear();
  }
  bool member = std::any_of(ms.begin(), ms.end(),
                            [&](const auth::Membership& m) { return m.org == grant.org && m.role >= auth::Role::Member; });
  if (!member) {
    return fmt::format("{} may no longer exec in org {} (removed, or now a viewer)", user.email, grant.org.str());
  }
  return std::nullopt;
}

auth::User account_for(const auth::AuthStore& store, const Caller& caller, const std::optional<std::string>& as) {
  if (const auto* p = account_principal(caller)) {
    if (as && !iequals(*as, p->user.email)) {
      throw Error::forbidden(fmt::format("as={}: you may only use your own SSH keys ({})", *as, p->user.email));
    }
    return by_id(store, p->user.id);
  }
  if (const auto* s = caller.get<Caller::Superadmin>()) {
    if (as) return by_email(store, *as);
    if (s->superadmin && s->superadmin->principal.user.id >= 1) return by_id(store, s->superadmin->principal.user.id);
    throw Error::invalid(kNoAccount);
  }
  if (caller.get<Caller::Local>()) {
    if (as) return by_email(store, *as);
    throw Error::invalid(kNoAccount);
  }
  throw Error::forbidden(kNeedsAccount);
}

SshPty::SshPty(exec::ExecStream stream, std::string target, kyv_core::clock::Clock& clock)
    : stream_(std::move(stream)),
      controller_(stream_.controller()),
      target_(std::move(target)),
      clock_(clock),
      last_check_(clock.now()),
      check_([](const std::optional<std::string>&) { return std::optional<std::string>(); }),
      touch_([](const std::string&) {}) {}

SshPty::~SshPty() = default;

void SshPty::input(std::string_view bytes) { controller_.write_stdin(bytes); }

void SshPty::end_sshd() {
  closed_ = true;
  // sshd sees the end of its input first, then the signal.
  if (controller_.stdin) controller_.stdin->try_send(std::nullopt);
  try {
    controller_.signal(15);
  } catch (const Error&) {
    // It may have ended already.
  }
}

void SshPty::close() {
  if (!closed_) end_sshd();
}

std::optional<Json> SshPty::details() const {
  if (!scan_.login) return std::nullopt;
  return Json{{"ssh_user", scan_.login->user}, {"fingerprint", scan_.login->fingerprint}};
}

std::string SshPty::why(std::string_view how) const { return ssh::why(target_, how, tail_); }

PtyOutput SshPty::output(std::chrono::milliseconds wait) {
  if (closed_) return pty::PtyExited{};
  auto now = clock_.now();
  if (now - last_check_ >= kRecheck) {
    last_check_ = now;
    std::optional<std::string> fp;
    if (scan_.login) fp = scan_.login->fingerprint;
    if (auto reason = check_(fp)) {
      end_sshd();
      return pty::PtyFailed{*reason};
    }
  }
  // sshd's log lines are read here, not handed on: idle means nothing of
  // the session's own is queued.
  auto polled = stream_.events.recv_for(wait);
  while (polled.item) {
    if (polled.item->kind == exec::ExecEvent::Kind::Stdout) return pty::PtyData{std::move(polled.item->bytes)};
    tail_ += polled.item->bytes;
    if (tail_.size() > kTailBytes) tail_.erase(0, tail_.size() - kTailBytes);
    if (scan_.feed(polled.item->bytes)) touch_(scan_.login->fingerprint);
    if (scan_.login && announce_ && !announced_) {
      announced_ = true;
      return pty::PtyControl{
          Json{{"type", "accepted"}, {"user", scan_.login->user}, {"fingerprint", scan_.login->fingerprint}}};
    }
    polled = stream_.events.recv_for(std::chrono::milliseconds(0));
  }
  if (!polled.ended) return pty::PtyIdle{};
  closed_ = true;
  try {
    std::int32_t code = stream_.finish();
    if (code != 0 && !scan_.login) return pty::PtyFailed{why(fmt::format("exited with code {}", code))};
    return pty::PtyExited{code};
  } catch (const Error& e) {
    return pty::PtyFailed{why(fmt::format("failed ({})", e.message()))};
  }
}

std::unique_ptr<SshPty> sshd(const Daemon& d, const Caller& caller, const OrgId& org, std::string_view instance,
                             const std::vector<std::string>& keys) {
  auto client = kyv_core::org::client(d.client, org);
  auto [found, info] = d.reach(caller, client, instance);
  if (info.status != "Running") {
    throw Error::invalid(fmt::format("{} is {}, not running", instance, lower(info.status)));
  }
  exec::ExecOptions o;
  o.cwd = "/";
  o.user = "0:0";
  o.env["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  o.env["KYV_SSH_KEYS"] = fmt::format("{}", fmt::join(keys, "\n"));
  o.stdin = exec::ExecStdin::piped();
  auto sandbox = kyv_core::sandbox::Sandbox::get(client, instance);
  try {
    auto stream = sandbox.exec_stream(std::vector<std::string>{"/bin/sh", "-c", bootstrap_script()}, o);
    return std::make_unique<SshPty>(std::move(stream), std::string(instance), kyv_core::clock::system());
  } catch (const Error& e) {
    throw Error::invalid(fmt::format("cannot start sshd in {}: {}", instance, e.message()));
  }
}

Hook ssh(std::shared_ptr<auth::AuthStore> store, std::shared_ptr<const Daemon> d) {
  return [store = std::move(store), d = std::move(d)](const Caller& caller, const OrgId& org,
                                                       const SshRequest& req) -> std::unique_ptr<Pty> {
    auth::User user = account_for(*store, caller, req.as);
    if (user.disabled) throw Error::forbidden(fmt::format("{} is disabled", user.email));
    std::vector<auth::ssh_keys::SshKey> listed;
    try {
      listed = stored([&] { return store->list_ssh_keys(user.id); });
    } catch (const Error& e) {
      throw Error::invalid(e.message());
    }
    if (listed.empty()) {
      throw Error::invalid(
          fmt::format("{} has no SSH keys: add one with `kyv key add` or on the Account page", user.email));
    }
    std::vector<std::string> keys;
    for (const auto& k : listed) keys.push_back(k.public_key);
    Grant grant{org, std::nullopt, user.id};
    if (const auto* p = account_principal(caller)) grant.kind = p->kind;
    Touch touch = [store, id = user.id](const std::string& fp) {
      try {
        stored([&] { store->touch_ssh_key(id, fp); });
      } catch (const Error&) {
        // A key's last use is bookkeeping; the session goes on.
      }
    };
    // An org placed on another server: sshd runs there, its agent relays
    // the bytes, and the accounts are checked here.
    if (d->servers) {
      if (auto server = d->servers->placement(org)) {
        d->servers->check_protocol(*server, 2);
        auto assertion = kyv_server::servers::wire::Assertion::for_caller(caller);
        if (!assertion) throw Error::forbidden(fmt::format("{} cannot open SSH", caller.text()));
        auto agent = d->servers->client(*server);
        auto remote = kyv_server::servers::client::ssh(agent, *assertion, org, req, keys);
        return std::make_unique<Bridged>(
            std::move(remote), *server,
            [store, grant](const std::optional<std::string>& fp) { return revalidate(*store, grant, fp); },
            std::move(touch));
      }
    }
    auto session = sshd(*d, caller, org, req.instance, keys);
    // An SSH session keeps its instance in use, as a web terminal does.
    auto workspaces = d->workspaces;
    std::string project = org.project();
    std::string instance = req.instance;
    workspaces->mark_active(project, instance);
    session->set_callables(
        [store, grant, workspaces, project, instance](const std::optional<std::string>& fp) {
          auto reason = revalidate(*store, grant, fp);
          if (!reason) workspaces->mark_active(project, instance);
          return reason;
        },
        std::move(touch));
    return session;
  };
}

Hook forwarded(std::shared_ptr<const Daemon> d) {
  return [d = std::move(d)](const Caller& caller, const OrgId& org, const SshRequest& req) -> std::unique_ptr<Pty> {
    if (!req.keys) throw Error::forbidden("SSH to this server comes through its control plane");
    std::vector<std::string> keys;
    for (const auto& line : *req.keys) {
      auto key = auth::ssh_keys::PublicKey::parse(line);
      if (!key) throw Error::invalid(fmt::format("a forwarded SSH key: {}", key.error()));
      keys.push_back(key->algorithm + " " + key->base64);
    }
    auto session = sshd(*d, caller, org, req.instance, keys);
    // The control plane learns which of its person's keys logged in.
    session->set_announce(true);
    return session;
  };
}

Bridged::Bridged(std::unique_ptr<Pty> remote, std::string server, Check check, Touch touch,
                 kyv_core::clock::Clock& clock)
    : remote_(std::move(remote)),
      server_(std::move(server)),
      clock_(clock),
      last_check_(clock.now()),
      check_(std::move(check)),
      touch_(std::move(touch)) {}

PtyOutput Bridged::output(std::chrono::milliseconds wait) {
  auto now = clock_.now();
  if (now - last_check_ >= kRecheck) {
    last_check_ = now;
    std::optional<std::string> fp;
    if (login_) fp = login_->fingerprint;
    if (auto reason = check_(fp)) {
      remote_->close();
      return pty::PtyFailed{*reason};
    }
  }
  PtyOutput out = remote_->output(wait);
  auto* control = std::get_if<pty::PtyControl>(&out);
  if (!control) return out;
  // The agent's notice of the login is for this side alone.
  const Json& v = control->value;
  if (v.is_object()) {
    auto fp = v.find("fingerprint");
    if (fp != v.end() && fp->is_string()) {
      auto user = v.find("user");
      Login login{user != v.end() && user->is_string() ? user->get<std::string>() : std::string(),
                  fp->get<std::string>()};
      touch_(login.fingerprint);
      login_ = std::move(login);
    }
  }
  return pty::PtyIdle{};
}

std::optional<Json> Bridged::details() const {
  Json out{{"server", server_}};
  if (login_) {
    out["ssh_user"] = login_->user;
    out["fingerprint"] = login_->fingerprint;
  }
  return out;
}

std::optional<std::string> first_user(std::string_view passwd) {
  std::optional<exec::GuestUser> best;
  std::size_t start = 0;
  while (start <= passwd.size()) {
    std::size_t nl = passwd.find('\n', start);
    std::string_view line = passwd.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (auto e = exec::parse_passwd(line); e && e->name && e->uid >= 1000 && e->uid <= 59999) {
      bool shell_ok = !e->shell || (!e->shell->ends_with("nologin") && !e->shell->ends_with("false"));
      if (shell_ok && (!best || e->uid < best->uid)) best = e;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (!best) return std::nullopt;
  return best->name;
}

namespace {

constexpr std::size_t kHostKeyMax = 16'384;
constexpr std::size_t kPasswdMax = 1'048'576;

const char* const kHostKeysDescription =
    "An instance's SSH host public keys (from /etc/ssh), for pinning in known_hosts, and the user `kyv ssh-config` "
    "logs in as by default (the first ordinary user, else root). Empty keys: no host keys yet (the first `kyv "
    "ssh-proxy` connection generates them) or no OpenSSH server installed.";

Json host_keys(const Daemon& d, const HostKeysArgs& a, const Caller& caller) {
  const std::optional<std::string>& org_arg = a.org;
  const std::string& name = a.name;
  auto client = d.oc(org_arg);
  // Any instance has host keys (a sandbox, a stack's replica, a
  // workspace): a missing one is named as an instance.
  std::optional<std::pair<kyv_core::sandbox::Sandbox, kyv_core::sandbox::SandboxInfo>> reached;
  try {
    reached.emplace(d.reach(caller, client, name));
  } catch (const Error& e) {
    if (!e.is_not_found()) throw;
    throw Error::not_found(fmt::format("instance {}", name));
  }
  const auto& info = reached->second;
  Json keys = Json::array();
  for (std::string_view path : {"/etc/ssh/ssh_host_ed25519_key.pub", "/etc/ssh/ssh_host_ecdsa_key.pub",
                                "/etc/ssh/ssh_host_rsa_key.pub"}) {
    auto file = client.read_file_capped(name, path, kHostKeyMax + 1);
    if (!file || file->size > kHostKeyMax || file->bytes.size() > kHostKeyMax) continue;
    auto key = auth::ssh_keys::PublicKey::parse(kyv_core::text::trim(kyv_core::text::lossy_utf8(file->bytes)));
    if (!key) continue;
    auto blob = kyv_core::text::base64_decode(key->base64, false, true);
    if (!blob) continue;
    keys.push_back({{"key", key->algorithm + " " + key->base64}, {"fingerprint", auth::ssh_keys::fingerprint_of(*blob)}});
  }
  std::optional<std::string> user;
  std::string org_name = org_arg.value_or("default");
  if (auto w = info.config.find("user.kyv.workspace"); w != info.config.end() && OrgId::valid(org_name)) {
    try {
      if (auto ws = d.workspaces->store().get(OrgId::parse(org_name), w->second)) user = ws->user;
    } catch (const Error&) {
      // Not a workspace after all: the guest's own accounts decide.
    }
  }
  if (!user) {
    auto passwd = client.read_file_capped(name, "/etc/passwd", kPasswdMax + 1);
    if (!passwd || passwd->size > kPasswdMax || passwd->bytes.size() > kPasswdMax) {
      user = "root";
    } else {
      user = first_user(passwd->bytes).value_or("root");
    }
  }
  return {{"name", name}, {"keys", std::move(keys)}, {"user", *user}};
}

}  // namespace

void register_tools(mcp::Registry& r, std::shared_ptr<const Daemon> d) {
  add_tool(r, kSshHostKeys, {"SSH host keys", kHostKeysDescription, Hints::read()},
           [d](const HostKeysArgs& a, const Caller& caller) { return host_keys(*d, a, caller); });
}

}  // namespace kyv_daemon::daemon::ssh
