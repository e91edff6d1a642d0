#include "kyv_daemon/kube/files.h"

#include <deque>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/record.h"
#include "kyv_core/record/json.h"
#include "kyv_core/rpc.h"
#include "kyv_core/stack/def.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/text.h"
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/sandbox_tools.h"
#include "kyv_daemon/tool_args.h"

namespace kyv_daemon::daemon::kube::files {

namespace rec = kyv_core::record;
using kyv_core::error::Error;
using kyv_core::text::quote;
using nlohmann::json;

namespace {

bool under(const std::string& path, std::string_view place) {
  return path == place || (path.size() > place.size() && path.starts_with(place) && path[place.size()] == '/');
}

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  if (parts.empty()) return "/";
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out;
}

void refuse(const std::string& path, bool write, const std::vector<std::string>& managed) {
  if (auto why = refuse_path(path, write, managed)) throw Error::forbidden(*why);
}

// Both the path as written and the path the guest resolves it to.
std::string checked(const kyv_core::client::Client& client, const std::string& instance, const std::string& cleaned,
                    std::string_view given, bool write, const std::vector<std::string>& managed) {
  refuse(cleaned, write, managed);
  std::string resolved = resolve(client, instance, cleaned, given);
  refuse(resolved, write, managed);
  return resolved;
}

struct Target {
  std::string org;
  kyv_core::client::Client client;
  kyv_core::sandbox::SandboxInfo info;
  std::string path;  // cleaned
  std::string given;
};

template <class A>
Target first_steps(const Daemon& d, const A& a, const Caller& caller) {
  const OrgId org = arg_org(a.org);
  auto client = d.oc(a.org);
  auto reached = d.reach(caller, client, a.name);
  std::string path = clean_path(a.path);
  std::string given = a.path;
  return Target{org.str(), std::move(client), std::move(reached.second), std::move(path), std::move(given)};
}

}  // namespace

std::string clean_path(std::string_view path) {
  if (path.empty() || path.front() != '/') throw Error::invalid(fmt::format("path {} must be absolute", quote(path)));
  if (path.find('\0') != std::string_view::npos || path.size() > kMaxPath) {
    throw Error::invalid("path: no NUL, at most 4096 characters");
  }
  std::vector<std::string> kept;
  for (auto& c : components(path)) {
    if (c == ".") continue;
    if (c == "..") throw Error::invalid(fmt::format("path {} must not contain ..", quote(path)));
    kept.push_back(std::move(c));
  }
  if (kept.empty()) throw Error::invalid("path names the root directory, not a file");
  return joined(kept);
}

std::optional<std::string> refuse_path(const std::string& path, bool write, const std::vector<std::string>& managed) {
  for (std::string_view place : {"/proc", "/sys", "/dev"}) {
    if (under(path, place)) return fmt::format("{} is a kernel or device file, not a regular one", path);
  }
  if (path == "/run/kyv/token") {
    return fmt::format("{} is the workspace's token: kyv delivers and rotates it (workspace_token_rotate)", path);
  }
  if (!write) return std::nullopt;
  for (std::string_view place : {"/run/kyv", "/run/secrets", "/etc/kyv"}) {
    if (under(path, place)) {
      return fmt::format(
          "{} is where kyv delivers secrets and its own files; change them through secrets, apps or stacks", place);
    }
  }
  for (const auto& m : managed) {
    if (m == path) return fmt::format("{} is delivered by kyv from an org secret; change the secret instead", path);
  }
  return std::nullopt;
}

std::uint32_t parse_mode(const json& mode) {
  const auto bad = [] { return Error::invalid("mode is an octal string like \"0644\""); };
  std::string digits;
  if (mode.is_string()) {
    std::string_view s = kyv_core::text::trim(mode.get_ref<const std::string&>());
    while (s.starts_with("0o")) s.remove_prefix(2);
    if (s.starts_with("+")) s.remove_prefix(1);
    digits = std::string(s);
  } else if (mode.is_number_unsigned() || (mode.is_number_integer() && mode.get<std::int64_t>() >= 0)) {
    digits = std::to_string(mode.get<std::uint64_t>());
  } else {
    throw bad();
  }
  if (digits.empty()) throw bad();
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '7') throw bad();
    v = v * 8 + static_cast<std::uint64_t>(c - '0');
    if (v > 07777) throw bad();
  }
  return static_cast<std::uint32_t>(v);
}

std::string resolve(const kyv_core::client::Client& client, const std::string& instance, const std::string& path,
                    std::string_view given) {
  std::vector<std::string> done;
  std::deque<std::string> todo;
  for (auto& c : components(path)) todo.push_back(std::move(c));
  int links = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == ".") continue;
    if (c == "..") {
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(c);
    auto info = client.file_info(instance, joined(done));
    if (!info) {
      // Missing: what follows cannot be a link; the rest is appended.
      for (auto& rest : todo) {
        if (rest == "..") {
          if (!done.empty()) done.pop_back();
        } else if (rest != ".") {
          done.push_back(std::move(rest));
        }
      }
      break;
    }
    if (info->type != "symlink") continue;
    if (++links > kMaxLinks) {
      throw Error::invalid(fmt::format("path {} has too many levels of symbolic links", quote(given)));
    }
    auto target = client.read_file_capped(instance, joined(done), 4096);
    done.pop_back();
    if (!target) continue;
    const std::string& text = target->bytes;
    if (!text.empty() && text.front() == '/') done.clear();
    auto parts = components(text);
    todo.insert(todo.begin(), parts.begin(), parts.end());
  }
  return joined(done);
}

std::vector<std::string> managed_for(const Daemon& d, const OrgId& org, const kyv_core::sandbox::SandboxInfo& info) {
  const auto labels = labels_of(info);
  auto stack = stack_label(labels);
  auto service = labels.find("kyv.service");
  if (!stack || service == labels.end()) return {};
  std::optional<AppInfo> app;
  try {
    app = d.apps->get(org, service->second);
  } catch (const Error&) {
    app.reset();
  }
  std::optional<kyv_core::stack::StackDef> def;
  const kyv_core::spec::SandboxSpec* spec = nullptr;
  if (d.controller) {
    try {
      def = d.controller->definition(kyv_core::stack::qualified(org, *stack));
      spec = &def->service(service->second);
    } catch (const Error&) {
      spec = nullptr;
    }
  }
  return managed_files(app ? &*app : nullptr, spec);
}

void make_parents(const kyv_core::client::Client& client, const std::string& instance, const std::string& path,
                  std::uint32_t uid, std::uint32_t gid) {
  auto parts = components(path);
  parts.pop_back();
  std::vector<std::string> missing;
  while (!parts.empty()) {
    const std::string dir = joined(parts);
    if (client.file_info(instance, dir)) break;
    missing.push_back(dir);
    parts.pop_back();
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) client.make_dir(instance, *it, uid, gid, 0755);
}

json instance_file_read(const DaemonRef& d, const ReadArgs& a, const Caller& caller) {
  auto t = first_steps(*d, a, caller);
  refuse(t.path, false, {});
  const std::string encoding = a.encoding.value_or("auto");
  if (encoding != "auto" && encoding != "utf8" && encoding != "base64") {
    throw Error::invalid("encoding is auto, utf8 or base64");
  }
  const std::string resolved = checked(t.client, a.name, t.path, t.given, false, {});
  d->workspaces->mark_active(fmt::format("kyv-{}", t.org), a.name);
  const auto missing = [&] { return Error::not_found(fmt::format("{} in {}", t.path, a.name)); };
  auto info = t.client.file_info(a.name, resolved);
  if (!info) throw missing();
  if (info->type == "directory") throw Error::invalid(fmt::format("{} is a directory, not a file", t.path));
  const auto too_big = [&](std::uint64_t size) {
    return Error::invalid(fmt::format(
        "{} is {} bytes; instance_file_read returns at most {} MiB (instance_exec with head, tail or split reads a part)",
        t.path, size, 4));
  };
  if (info->size && *info->size > kMaxRead) throw too_big(*info->size);
  auto file = t.client.read_file_capped(a.name, resolved, kMaxRead + 1);
  if (!file) throw missing();
  if (file->size > kMaxRead) throw too_big(file->size);
  const bool text = kyv_core::text::is_utf8(file->bytes) && file->bytes.find('\0') == std::string::npos;
  if (encoding == "utf8" && !text) {
    throw Error::invalid(fmt::format("{} is not UTF-8 text; ask for encoding base64", t.path));
  }
  json out = {{"instance", a.name}, {"path", t.path}, {"size", file->bytes.size()}};
  if (text && encoding != "base64") {
    out["content"] = std::move(file->bytes);
    out["encoding"] = "utf8";
  } else {
    out["content"] = kyv_core::rpc::b64_encode(file->bytes);
    out["encoding"] = "base64";
  }
  return out;
}

json instance_file_write(const DaemonRef& d, const WriteArgs& a, const Caller& caller) {
  auto t = first_steps(*d, a, caller);
  if (!a.content) throw Error::invalid("content is required (an empty string writes an empty file)");
  std::string bytes;
  const std::string encoding = a.encoding.value_or("utf8");
  if (encoding == "utf8") {
    bytes = *a.content;
  } else if (encoding == "base64") {
    try {
      bytes = kyv_core::rpc::b64_decode(*a.content);
    } catch (const Error& e) {
      throw Error::invalid(fmt::format("content is not base64: {}", e.message()));
    }
  } else {
    throw Error::invalid("encoding is utf8 or base64");
  }
  if (bytes.size() > kMaxWrite) {
    throw Error::invalid(fmt::format("{} bytes is over the {} MiB limit of instance_file_write", bytes.size(), 2));
  }
  const OrgId org = OrgId::parse(t.org);
  const auto managed = managed_for(*d, org, t.info);
  refuse(t.path, true, managed);
  const std::uint32_t mode = a.mode.value_or(0644);
  const std::uint32_t uid = a.uid.value_or(0), gid = a.gid.value_or(0);
  const std::string resolved = checked(t.client, a.name, t.path, t.given, true, managed);
  d->workspaces->mark_active(fmt::format("kyv-{}", t.org), a.name);
  if (a.parents) make_parents(t.client, a.name, resolved, uid, gid);
  t.client.file_request(a.name, resolved, bytes, uid, gid, mode, "file");
  return json{{"bytes", bytes.size()},  {"gid", gid},       {"instance", a.name},
              {"mode", fmt::format("{:04o}", mode)}, {"path", t.path}, {"uid", uid}};
}

namespace {

// A mode is read with the rest, so a wrong one is refused before anything
// is reached.
std::optional<std::uint32_t> read_mode(const rec::Node& n, rec::Reader& r) {
  if (r.is_null(n)) return std::nullopt;
  try {
    return parse_mode(rec::json::to_value(n));
  } catch (const Error&) {
    r.fail(n, "expected an octal string like \"0644\"");
  }
}

// The mode read as above and written as the octal text it reads, so a
// record written is read back with the same mode.
struct ModeCodec {
  std::optional<std::uint32_t> read(const rec::Node& n, rec::Reader& r) const { return read_mode(n, r); }
  rec::Node write(const std::optional<std::uint32_t>& v) const {
    return v ? rec::Codec<std::string>::write(fmt::format("{:04o}", *v)) : rec::Node::null();
  }
  rec::Json schema(rec::Schema&) const { return rec::Json{{"type", "string"}}; }
  bool skip(const std::optional<std::uint32_t>& v) const { return !v; }
};

}  // namespace

const rec::Table<ReadArgs>& ReadArgs::table() {
  static const rec::Table<ReadArgs> t(
      "ReadArgs", {rec::field("name", &ReadArgs::name).require().nonempty().describe("The instance's name."),
                   rec::field("org", &ReadArgs::org),
                   rec::field("path", &ReadArgs::path).require().describe("Absolute path in the instance."),
                   rec::field("encoding", &ReadArgs::encoding)
                       .words({"auto", "utf8", "base64"})
                       .describe("How the content comes back: auto (default) is utf8 for UTF-8 text, base64 for anything else.")});
  return t;
}

const rec::Table<WriteArgs>& WriteArgs::table() {
  static const rec::Table<WriteArgs> t(
      "WriteArgs",
      {rec::field("name", &WriteArgs::name).require().nonempty().describe("The instance's name."),
       rec::field("org", &WriteArgs::org),
       rec::field("path", &WriteArgs::path).require().describe("Absolute path in the instance."),
       rec::field("encoding", &WriteArgs::encoding).words({"utf8", "base64"}).describe("How `content` is written (default utf8)."),
       rec::field("content", &WriteArgs::content).require().describe("The file's whole content, at most 2 MiB once decoded."),
       rec::field("mode", &WriteArgs::mode, ModeCodec{})
           .describe("Octal, e.g. 0644."),
       rec::field("uid", &WriteArgs::uid).describe("The numeric owner (default 0, root)."),
       rec::field("gid", &WriteArgs::gid).describe("The numeric group (default 0, root)."),
       rec::field("parents", &WriteArgs::parents).describe("Create missing directories (default true).")});
  return t;
}

void register_tools(kyv_server::server::mcp::Registry& r, const DaemonRef& d, const tools::Ann&) {
  add(r, d, kInstanceFileRead, "Read a file in an instance",
      "Read one file of an instance, running or stopped (kubectl cp from it, for small files): at most 4 MiB. Text "
      "comes back as `utf8`, anything else as `base64` (or ask with `encoding`). It can hold secrets, so it is for "
      "members and up, and recorded in the audit log. Not the kernel's /proc, /sys, /dev, nor a workspace's token. "
      "For larger files run `head`, `tail` or `split` with instance_exec.",
      &instance_file_read);
  add(r, d, kInstanceFileWrite, "Write a file in an instance",
      "Write one file into an instance, running or stopped, replacing it (kubectl cp into it, for small files): at "
      "most 2 MiB, as utf8 text or base64, owned by uid/gid (default root) with `mode` (default 0644); missing parent "
      "directories are created unless parents=false. Refused: /run/kyv, /run/secrets, /etc/kyv, files kyv delivers "
      "from org secrets (an app's `files`, a stack's secrets), the kernel's /proc, /sys, /dev. The audit log records "
      "the path and size, not the content. Members and up.",
      &instance_file_write);
}

}  // namespace kyv_daemon::daemon::kube::files
