#include "kyv_server/server/ssh_config.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/os.h"
#include "kyv_core/text.h"

namespace kyv_server::server::ssh_config {

using kyv_core::error::Error;

namespace {

// Any Unicode white space, in UTF-8.
bool has_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return true;
    std::string_view rest = s.substr(i);
    for (std::string_view w : {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
                               "\xe2\x81\x9f", "\xe3\x80\x80"}) {
      if (rest.starts_with(w)) return true;
    }
    if (rest.size() >= 3 && rest[0] == '\xe2' && rest[1] == '\x80' && static_cast<unsigned char>(rest[2]) >= 0x80 &&
        static_cast<unsigned char>(rest[2]) <= 0x8a) {
      return true;
    }
  }
  return false;
}

bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(s[i + 1]) >= 0x80) {
      return true;  // C1 controls
    }
  }
  return false;
}

bool plain_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

// ssh expands "%" tokens in ProxyCommand and IdentityFile.
std::string percent_doubled(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

constexpr std::string_view kKeyTypes[] = {
    "ssh-ed25519",
    "ssh-rsa",
    "ssh-dss",
    "ecdsa-sha2-nistp256",
    "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp521",
    "sk-ssh-ed25519@openssh.com",
    "sk-ecdsa-sha2-nistp256@openssh.com",
};

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

std::string alias(const HostEntry& e) { return fmt::format("{}.{}.kyv", e.name, e.org); }

std::string word(std::string_view text) {
  if (text.empty()) return "\"\"";
  if (!has_space(text) && text.find_first_of("\"#'\\") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string sh_word(std::string_view text) {
  bool safe = !text.empty();
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("/._-+:@,=").find(c) != std::string_view::npos;
    safe = safe && ok;
  }
  if (safe) return std::string(text);
  return kyv_core::os::shell_word(text);
}

bool valid_host_key(std::string_view key) {
  std::size_t sp = key.find(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view type = key.substr(0, sp);
  std::string_view data = key.substr(sp + 1);
  bool known = false;
  for (auto t : kKeyTypes) known = known || t == type;
  if (!known || data.empty() || data.size() % 4 != 0) return false;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (c == '=') {
      ++pad;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok || pad) return false;
  }
  return pad <= 2;
}

Rendered render(const HostEntry& entry, const ProxyOptions& opts) {
  for (const std::optional<std::string>& v :
       {std::optional<std::string>(opts.exe), std::optional<std::string>(opts.known_hosts), opts.url, opts.token_file,
        opts.as_email, opts.identity_file}) {
    if (v && has_control(*v)) throw Error::invalid(fmt::format("ssh-config: {} holds a control character", kyv_core::text::quote(*v)));
  }
  Rendered out;
  if (!plain_name(entry.org) || !plain_name(entry.name)) {
    out.warnings.push_back(fmt::format("skipped {}/{}: not a plain instance name", kyv_core::text::quote(entry.org),
                                       kyv_core::text::quote(entry.name)));
    return out;
  }
  if (entry.user.empty() || has_space(entry.user) || has_control(entry.user)) {
    out.warnings.push_back(fmt::format("skipped {}/{}: the user {} holds white space or control characters",
                                       entry.org, entry.name, kyv_core::text::quote(entry.user)));
    return out;
  }
  std::size_t keys = 0;
  for (const auto& k : entry.host_keys) {
    if (valid_host_key(k)) {
      ++keys;
    } else {
      out.warnings.push_back(fmt::format("{}/{}: skipped a host key that is not \"<type> <base64>\": {}", entry.org,
                                         entry.name, kyv_core::text::quote(k)));
    }
  }
  // ProxyCommand runs in the user's shell after ssh's own % expansion.
  auto arg = [](std::string_view v) { return percent_doubled(sh_word(v)); };
  std::string proxy = fmt::format("{} ssh-proxy {}/{}", arg(opts.exe), entry.org, entry.name);
  if (opts.url) proxy += " --url " + arg(*opts.url);
  if (opts.token_file) proxy += " --token-file " + arg(*opts.token_file);
  if (opts.as_email) proxy += " --as " + arg(*opts.as_email);
  std::string a = alias(entry);
  out.text = fmt::format(
      "# {}/{}: kyv ssh-proxy over kyv serve's websocket (kyv ssh-config)\n"
      "Host {}\n"
      "  HostName {}\n"
      "  User {}\n"
      "  ProxyCommand {}\n"
      "  HostKeyAlias {}\n"
      "  UserKnownHostsFile {}\n"
      "  StrictHostKeyChecking {}\n"
      "  ServerAliveInterval 30\n"
      "  ServerAliveCountMax 4\n",
      entry.org, entry.name, a, a, word(entry.user), proxy, a, word(percent_doubled(opts.known_hosts)),
      keys ? "yes" : "accept-new");
  if (opts.identity_file) {
    out.text += fmt::format("  IdentityFile {}\n  IdentitiesOnly yes\n", word(percent_doubled(*opts.identity_file)));
  }
  return out;
}

std::string herdr_line(const HostEntry& entry) {
  return fmt::format("herdr machine add {} --label {}/{}", alias(entry), entry.org, entry.name);
}

std::string update_known_hosts(std::string_view current, const std::vector<HostEntry>& entries) {
  std::vector<std::string> aliases;
  for (const auto& e : entries) aliases.push_back(alias(e));
  std::vector<std::string> lines;
  for (auto& line : split_lines(current)) {
    std::string_view l = line;
    std::size_t start = l.find_first_not_of(" \t");
    bool drop = false;
    if (start != std::string_view::npos) {
      std::string_view field = l.substr(start, l.find_first_of(" \t", start) - start);
      while (!drop) {
        std::size_t comma = field.find(',');
        std::string_view name = field.substr(0, comma);
        for (const auto& a : aliases) drop = drop || name == a;
        if (comma == std::string_view::npos) break;
        field.remove_prefix(comma + 1);
      }
    }
    if (!drop) lines.push_back(std::move(line));
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    for (const auto& k : entries[i].host_keys) {
      // A key from the guest must not add a line or pin another alias.
      if (valid_host_key(k)) lines.push_back(fmt::format("{} {}", aliases[i], k));
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  if (!out.empty()) out += '\n';
  return out;
}

void write_known_hosts(const std::filesystem::path& path, const std::vector<HostEntry>& entries) {
  std::string current;
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      if (in.bad()) throw Error::io(kyv_core::error::IoError::from_errno(errno));
      current = ss.str();
      if (!kyv_core::text::is_utf8(current)) {
        throw Error::invalid(fmt::format("{}: not UTF-8 text", path.string()));
      }
    } else if (errno != ENOENT) {
      throw Error::io(kyv_core::error::IoError::from_errno(errno));
    }
  }
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) throw Error::io(kyv_core::error::IoError::from_errno(ec.value()));
  }
  std::string text = update_known_hosts(current, entries);
  std::filesystem::path tmp = path;
  tmp.replace_extension("kyv-tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) throw Error::io(kyv_core::error::IoError::from_errno(errno));
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) throw Error::io(kyv_core::error::IoError::from_errno(ec.value()));
}

}  // namespace kyv_server::server::ssh_config
