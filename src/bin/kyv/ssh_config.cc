#include "kyv/ssh_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "kyv/ctx.h"
#include "kyv/output.h"
#include "kyv_core/error.h"
#include "kyv_core/text.h"
#include "kyv_daemon/sandbox_args.h"
#include "kyv_daemon/ssh_args.h"
#include "kyv_server/auth/error.h"
#include "kyv_server/auth/ssh_keys.h"
#include "kyv_server/server/ssh/pump.h"
#include "kyv_server/server/ssh/request.h"
#include "kyv_server/server/ssh_config.h"

namespace kyv::ssh {

using args::Arg;
using args::Command;
using kyv_core::error::Error;
using kyv_core::error::IoError;
using nlohmann::json;
namespace sc = kyv_server::server::ssh_config;

namespace {

bool instance_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// The running program, for the ProxyCommand lines.
std::string self_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return "kyv";
  return p.string();
}

std::optional<std::string> default_keys_of(const ConfigArgs& a) {
  // Only a store that exists: writing blocks never creates one.
  std::error_code ec;
  if (!std::filesystem::exists(auth::state_root(a.db.state_dir) / "kyv.db", ec)) return std::nullopt;
  try {
    auto store = auth::open_auth(a.db);
    return host_user(*store, std::nullopt).email;
  } catch (const Error&) {
  } catch (const kyv_server::auth::AuthError&) {
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> process_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

std::pair<kyv_core::org::OrgId, std::string> target(const std::string& text,
                                                    const std::optional<std::string>& default_org) {
  std::string org;
  std::string instance;
  if (auto slash = text.find('/'); slash != std::string::npos) {
    org = text.substr(0, slash);
    instance = text.substr(slash + 1);
  } else {
    org = default_org.value_or("default");
    instance = text;
  }
  auto id = kyv_core::org::OrgId::parse(org);
  bool ok = !instance.empty() && instance.size() <= 64;
  for (char c : instance) ok = ok && instance_char(c);
  if (!ok) {
    throw Error::invalid(fmt::format("{}: want ORG/INSTANCE (lower-case letters, digits, dashes)",
                                     kyv_core::text::quote(text)));
  }
  return {std::move(id), std::move(instance)};
}

kyv_server::auth::User host_user(const kyv_server::auth::AuthStore& store, const std::optional<std::string>& email) {
  try {
    if (email) {
      auto u = store.user_by_email(*email);
      if (!u) throw Error::not_found(fmt::format("user {}", *email));
      return *u;
    }
    std::vector<kyv_server::auth::User> admins;
    for (auto& u : store.list_users()) {
      if (u.platform_admin && !u.disabled) admins.push_back(std::move(u));
    }
    if (admins.size() != 1) {
      throw Error::invalid(fmt::format("{} platform admins: say whose keys with --user EMAIL", admins.size()));
    }
    return admins.front();
  } catch (const kyv_server::auth::AuthError& e) {
    throw Error::invalid(e.message());
  }
}

Command proxy_command() {
  Command c("ssh-proxy",
            "SSH's stdio over kyv serve's websocket to an instance of an org, for ssh's ProxyCommand (`kyv "
            "ssh-config` writes it). Nothing listens in the instance and no port opens anywhere");
  c.arg(Arg::positional("target").required().value_name("TARGET").help("ORG/INSTANCE, or INSTANCE in --org"));
  c.arg(Arg::option("keys_of").long_name("as").value_name("KEYS_OF").help(
      "Whose kyv SSH keys to let in, for the local socket (which has no account of its own)"));
  RemoteArgs::add_to(c);
  return c;
}

int proxy(const std::optional<std::string>& default_org, const std::string& target_text,
          const std::optional<std::string>& keys_of, const RemoteArgs& remote_args, const Getenv& getenv) {
  auto [org, instance] = target(target_text, default_org);
  Remote remote = remote_args.remote(getenv);
  kyv_server::server::ssh::SshRequest request{instance, keys_of, std::nullopt};
  auto ws = remote.websocket(fmt::format("/orgs/{}/api/v1/ssh?{}", org.str(), request.query()));
  kyv_server::server::ssh::pump(ws, 0, 1);
  return 0;
}

Command config_command() {
  Command c("ssh-config",
            "`Host` blocks for ~/.ssh/config (ProxyCommand kyv ssh-proxy, the instance's host key pinned in kyv's "
            "known_hosts), so plain ssh, scp, editors and `herdr machine add` reach an org's instances");
  c.arg(Arg::positional("targets").list().value_name("TARGETS").help(
      "ORG/INSTANCE (or INSTANCE in --org); none: every instance in --org"));
  c.arg(Arg::option("user").value_name("USER").help(
      "The guest user to log in as (default: the instance's first ordinary user, else root)"));
  c.arg(Arg::option("keys_of").long_name("as").value_name("KEYS_OF").help(
      "Whose kyv SSH keys to let in, for the local socket, which has no account of its own (default: the only "
      "platform admin)"));
  c.arg(Arg::option("known_hosts").long_name("known-hosts").value_name("KNOWN_HOSTS").help(
      "The known_hosts file kyv keeps (default: ~/.config/kyv/known_hosts)"));
  c.arg(Arg::option("identity").value_name("IDENTITY").help("An IdentityFile for the blocks (with IdentitiesOnly)"));
  c.arg(Arg::option("kyv").value_name("KYV").help("The kyv binary ProxyCommand runs (default: this one)"));
  c.arg(Arg::option("output").short_name('o').value_name("OUTPUT").help(
      "Write the blocks here instead of stdout (`Include` it from ~/.ssh/config)"));
  RemoteArgs::add_to(c);
  c.arg(auth::auth_db_arg());
  return c;
}

ConfigArgs ConfigArgs::read(const args::Matches& m) {
  ConfigArgs a;
  a.targets = m.list("targets");
  a.user = m.get("user");
  a.keys_of = m.get("keys_of");
  a.known_hosts = m.get("known_hosts");
  a.identity = m.get("identity");
  a.kyv = m.get("kyv");
  a.output = m.get("output");
  a.remote = RemoteArgs::read(m);
  a.db = auth::AuthDb::read(m);
  return a;
}

std::filesystem::path default_known_hosts(const Getenv& getenv) {
  std::filesystem::path base = ".";
  if (auto xdg = getenv("XDG_CONFIG_HOME"); xdg && xdg->starts_with('/')) {
    base = *xdg;
  } else if (auto home = getenv("HOME")) {
    base = std::filesystem::path(*home) / ".config";
  }
  return base / "kyv" / "known_hosts";
}

std::string absolute(const std::string& path) {
  if (path.empty()) return path;
  std::error_code ec;
  auto p = std::filesystem::absolute(path, ec);
  if (ec) return path;
  std::string s = p.string();
  return kyv_core::text::is_utf8(s) ? s : clean(s);
}

void replace_file(const std::string& path, const std::string& text) {
  auto fail = [&](int err) { return Error::invalid(fmt::format("{}: {}", path, IoError::from_errno(err).text)); };
  std::filesystem::path target(path);
  std::filesystem::path tmp = target;
  tmp += fmt::format(".kyv-tmp-{}", ::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw fail(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw fail(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw fail(err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw fail(err);
  }
}

int config(const std::optional<std::string>& default_org, const ConfigArgs& a, const Getenv& getenv,
           const ToolCall& tool_call) {
  Remote remote = a.remote.remote(getenv);
  const auto* url = std::get_if<Remote::Url>(&remote.form);
  ToolCall call = tool_call ? tool_call : ToolCall([&](const std::string& org, const std::string& tool, json args) {
    return remote.call_tool(org, tool, std::move(args));
  });
  // In the org given apart: the arguments carry none.
  auto ask = [&]<class A>(const std::string& org, kyv::Tool<A> tool, const A& args) {
    return call(org, std::string(tool.name), tool_arguments(args));
  };

  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& t : a.targets) {
    auto [org, instance] = target(t, default_org);
    pairs.emplace_back(org.str(), std::move(instance));
  }
  if (a.targets.empty()) {
    std::string org = kyv_core::org::OrgId::parse(default_org.value_or("default")).str();
    json listed = ask(org, kyv_daemon::daemon::kSandboxList, {});
    for (const auto& s : list_of(listed, "sandboxes")) {
      const json& name = member(s, "name");
      const json& status = member(s, "status");
      if (name.is_string() && status.is_string() && status.get<std::string>() == "Running") {
        pairs.emplace_back(org, name.get<std::string>());
      }
    }
    if (pairs.empty()) {
      throw Error::invalid(fmt::format("no running instances in org {}; name one: kyv ssh-config ORG/INSTANCE", org));
    }
  }

  std::optional<std::string> keys_of = a.keys_of;
  if (!keys_of && !url) keys_of = default_keys_of(a);

  std::vector<sc::HostEntry> entries;
  for (const auto& [org, instance] : pairs) {
    json answer = ask(org, kyv_daemon::daemon::ssh::kSshHostKeys, {.name = instance});
    sc::HostEntry e{org, instance, "root", {}};
    for (const auto& k : list_of(answer, "keys")) {
      const json& key = member(k, "key");
      if (!key.is_string()) continue;
      auto parsed = kyv_server::auth::ssh_keys::PublicKey::parse(key.get<std::string>());
      if (parsed) e.host_keys.push_back(parsed->algorithm + " " + parsed->base64);
    }
    if (e.host_keys.empty()) {
      note(fmt::format("kyv: {}/{} has no SSH host keys yet: its first connection makes them and is trusted "
                       "(StrictHostKeyChecking accept-new); run kyv ssh-config again after it to pin them",
                       org, instance));
    }
    if (a.user) {
      e.user = *a.user;
    } else if (const json& u = member(answer, "user"); u.is_string()) {
      e.user = u.get<std::string>();
    }
    entries.push_back(std::move(e));
  }

  std::filesystem::path known = a.known_hosts ? std::filesystem::path(*a.known_hosts) : default_known_hosts(getenv);
  try {
    sc::write_known_hosts(known, entries);
  } catch (const Error& e) {
    std::string why = e.message();
    if (why.starts_with(known.string() + ": ")) throw Error::invalid(why);
    throw Error::invalid(fmt::format("{}: {}", known.string(), why));
  }

  sc::ProxyOptions opts;
  opts.exe = a.kyv ? absolute(*a.kyv) : self_exe();
  opts.known_hosts = absolute(known.string());
  if (url) opts.url = a.remote.url;
  if (a.remote.token_file) opts.token_file = absolute(*a.remote.token_file);
  opts.as_email = keys_of;
  if (a.identity) opts.identity_file = absolute(*a.identity);

  std::string text;
  std::vector<const sc::HostEntry*> written;
  for (const auto& e : entries) {
    sc::Rendered r = sc::render(e, opts);
    for (const auto& w : r.warnings) note("kyv: " + w);
    if (r.text.empty()) continue;
    if (!text.empty()) text += '\n';
    text += r.text;
    written.push_back(&e);
  }

  if (a.output) {
    replace_file(*a.output, text);
    note(fmt::format("wrote {}; add `Include {}` near the top of ~/.ssh/config", *a.output, absolute(*a.output)));
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  if (url && !a.remote.token_file) {
    note("kyv: ProxyCommand reads the token from KYV_TOKEN; it must be set where ssh runs (or pass --token-file)");
  }
  for (const auto* e : written) note(fmt::format("then: ssh {}    or: {}", sc::alias(*e), sc::herdr_line(*e)));
  return 0;
}

}  // namespace kyv::ssh
