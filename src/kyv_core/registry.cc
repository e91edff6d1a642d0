/*
 * Pushes, lists and resolves app images in an org's part of a local container registry, and keeps
 * a JSON index of push times beside it. The address and CA come from settings on the kyv-system
 * project: info reads them, Registry::open builds the https remote from them, and Registry::shared
 * hands out the installed instance or opens one. References are checked by ImageRef::parse, then
 * joined with the org into an org/app repository name. The remote decides which tags exist; the
 * index only adds times to them and is replaced whole after a push.
 */
#include "kyv_core/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "kyv_core/client.h"
#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/net.h"
#include "kyv_core/process.h"
#include "kyv_core/stack/store.h"
#include "kyv_core/text.h"

namespace kyv_core::registry {

namespace {

// Spelled-out ASCII ranges keep the answer independent of the locale and well defined for negative
// char values, which the isalnum family does not accept.
bool alnum_lower(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool alnum(char c) { return alnum_lower(c) || (c >= 'A' && c <= 'Z'); }

}  // namespace

// The emptiness test must come before s[0] is read. No '/', ':' or '@' can pass, which is what
// lets ImageRef::parse and Registry::list split names on those characters. "web-1.2" passes; "Web"
// and "-web" do not.
bool valid_app(std::string_view s) {
  if (s.empty() || s.size() > 128 || !alnum_lower(s[0])) return false;
  for (char c : s) {
    if (!(alnum_lower(c) || c == '.' || c == '_' || c == '-')) return false;
  }
  return true;
}

// Wider than valid_app: capitals are allowed and the first character may be '_', but not '-' or
// '.'.
bool valid_tag(std::string_view s) {
  if (s.empty() || s.size() > 128 || s[0] == '-' || s[0] == '.') return false;
  for (char c : s) {
    if (!(alnum(c) || c == '_' || c == '.' || c == '-')) return false;
  }
  return true;
}

namespace {

bool valid_digest(std::string_view s) { return oci::valid_digest(s); }

}  // namespace

client::Client host(const client::Client& client) { return client.in_project("default"); }

// Changes a copy, so the caller's client stays in its own project.
client::Client sys(const client::Client& client) {
  client::Client out = client;
  out.project = "kyv-system";
  return out;
}

// Gives nothing unless both settings are there: an address without its CA counts the same as no
// registry at all. A setting that is not a string is treated as absent.
std::optional<Info> info(const client::Client& client) {
  std::optional<client::Json> project = host(client).get_opt("/1.0/projects/kyv-system");
  if (!project || !project->is_object()) return std::nullopt;
  // value() throws on anything but an object, hence the test above. It returns a copy, whose life
  // this reference extends to the end of the function.
  const client::Json& config = project->value("config", client::Json::object());
  if (!config.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> std::string {
    auto it = config.find(key);
    if (it == config.end() || !it->is_string()) return "";
    return it->get<std::string>();
  };
  Info out{text("user.kyv.registry.addr"), text("user.kyv.registry.ca")};
  if (out.addr.empty() || out.ca.empty()) return std::nullopt;
  return out;
}

// Takes the text without a "registry:" prefix; "registry:web" would be read here as app "registry"
// with tag "web". In "web:v1@sha256:..." the part before '@' is "web:v1", giving app "web" and tag
// "v1". A missing tag or digest stays unset, and the default "latest" is filled in later, by
// pull_alias and Registry::resolve.
ImageRef ImageRef::parse(std::string_view text) {
  auto fail = [&](std::string_view reason) {
    return error::Error::invalid(fmt::format(
        "registry image {}: {} (want registry:APP[:TAG][@sha256:DIGEST], the app's image in this org)",
        text::quote(text), reason));
  };
  ImageRef out;
  // Split at '@' before looking for ':', because the digest has a colon of its own:
  // "web@sha256:..." would otherwise yield a tag. When there is no '@', substr(0, npos) keeps the
  // whole text.
  std::size_t at = text.find('@');
  std::string_view name = text.substr(0, at);
  if (at != std::string_view::npos) {
    std::string_view digest = text.substr(at + 1);
    if (!valid_digest(digest)) throw fail("the digest must be sha256: and 64 hex digits");
    out.digest = std::string(digest);
  }
  std::size_t colon = name.find(':');
  std::string_view app = name.substr(0, colon);
  // valid_app would refuse a slash too; testing it first gives the user the reason that fits.
  if (app.find('/') != std::string_view::npos) {
    throw fail("images are named by app alone; the org is implied and other orgs' images cannot be named");
  }
  if (!valid_app(app)) throw fail("the app is [a-z0-9][a-z0-9._-]*");
  if (colon != std::string_view::npos) {
    std::string_view tag = name.substr(colon + 1);
    if (!valid_tag(tag)) throw fail("bad tag");
    out.tag = std::string(tag);
  }
  out.app = std::string(app);
  return out;
}

// Keeps the tag, so render still shows it beside the digest. The digest is not checked here as it
// is in parse.
ImageRef ImageRef::pinned(std::string_view digest) const {
  ImageRef out = *this;
  out.digest = std::string(digest);
  return out;
}

std::string ImageRef::render() const {
  std::string out = app;
  if (tag) out += ":" + *tag;
  if (digest) out += "@" + *digest;
  return out;
}

// A digest wins and the tag is dropped: app "web" in org "acme" gives "acme/web:latest" with
// neither set, "acme/web:v1" with tag v1, and "acme/web@sha256:..." once pinned.
std::string ImageRef::pull_alias(std::string_view org) const {
  std::string out = fmt::format("{}/{}", org, app);
  if (digest) return out + "@" + *digest;
  return out + ":" + tag.value_or("latest");
}

// ---------------------------------------------------------------------------
// The service

using error::Error;
using Json = nlohmann::json;

namespace {

constexpr auto kRemoteTimeout = std::chrono::seconds(600);
constexpr auto kWaitLimit = std::chrono::seconds(60);
constexpr auto kWaitStep = std::chrono::milliseconds(500);
constexpr auto kProbeTimeout = std::chrono::seconds(5);

// Guards g_shared, which install fills and Registry::shared reads.
std::mutex g_shared_mu;
std::shared_ptr<Registry> g_shared;

std::uint64_t now_secs() { return static_cast<std::uint64_t>(clock::system().unix_seconds()); }

// The index as the file holds it; nothing when the text is no index.
std::optional<PushIndex> parse_index_text(std::string_view text) {
  Json j;
  try {
    j = Json::parse(text);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  if (!j.is_object()) return std::nullopt;
  PushIndex out;
  auto repos = j.find("repos");
  if (repos == j.end()) return out;
  if (!repos->is_object()) return std::nullopt;
  for (const auto& [repo, tags] : repos->items()) {
    if (!tags.is_object()) return std::nullopt;
    auto& m = out.repos[repo];
    for (const auto& [tag, pair] : tags.items()) {
      // One misfit entry refuses the whole text, for example a time of -5 or 1.5. The caller then
      // sets the file aside instead of silently losing that entry at the next save.
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_number_unsigned()) {
        if (!(pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_number_integer() &&
              pair[1].get<std::int64_t>() >= 0)) {
          return std::nullopt;
        }
      }
      m[tag] = {pair[0].get<std::string>(), pair[1].get<std::uint64_t>()};
    }
  }
  return out;
}

void write_file_synced(const std::filesystem::path& path, std::string_view data) {
  // A leftover temporary file from a crash is replaced, never reused.
  (void)::unlink(path.c_str());
  fd::UniqueFd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!f) throw Error::last_os_error();
  // write may take only part of the data, so the loop drops what was written and goes on with the
  // rest. A zero return is made an error since it would otherwise repeat without end.
  while (!data.empty()) {
    ssize_t n = ::write(f.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error::last_os_error();
    if (n == 0) throw Error::io(error::IoError::custom(error::IoKind::WriteZero, "failed to write whole buffer"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data must be on disk before save_index renames the file into place; otherwise a crash
  // could leave the final name on incomplete contents.
  if (::fsync(f.get()) != 0) throw Error::last_os_error();
}

}  // namespace

std::string PushIndex::dump() const {
  Json repos_json = Json::object();
  for (const auto& [repo, tags] : repos) {
    Json t = Json::object();
    for (const auto& [tag, pair] : tags) t[tag] = Json::array({pair.first, pair.second});
    repos_json[repo] = std::move(t);
  }
  Json top = {{"repos", std::move(repos_json)}};
  // The replace handler turns invalid UTF-8 into replacement characters, where the default would
  // throw.
  return top.dump(2, ' ', false, Json::error_handler_t::replace);
}

// A braced list whose items are all pairs starting with a string becomes a JSON object in
// nlohmann, not an array of arrays.
Json TagInfo::to_json() const { return {{"tag", tag}, {"digest", digest}, {"pushed_at", pushed_at}}; }

Json RepoInfo::to_json() const {
  Json t = Json::array();
  for (const auto& tag : tags) t.push_back(tag.to_json());
  return {{"repo", repo}, {"org", org}, {"app", app}, {"tags", std::move(t)}};
}

Json GcReport::to_json() const {
  return {{"deleted", deleted}, {"kept", kept}, {"dry_run", dry_run}, {"collect", collect}};
}

Registry::Registry(client::Client client, std::string addr, std::string ca, oci::Remote remote,
                   std::optional<std::filesystem::path> dir)
    : client_(std::move(client)),
      addr_(std::move(addr)),
      ca_(std::move(ca)),
      remote_(std::move(remote)),
      dir_(std::move(dir)) {}

// Returns nothing when info finds no settings. Without a state_root the instance has no index
// directory: loads give an empty index, saves do nothing, and list reports each push time as 0.
std::optional<std::shared_ptr<Registry>> Registry::open(
    const client::Client& client, const std::optional<std::filesystem::path>& state_root) {
  auto found = info(client);
  if (!found) return std::nullopt;
  oci::Remote remote = oci::Remote::create(fmt::format("https://{}", found->addr), found->ca, kRemoteTimeout);
  std::optional<std::filesystem::path> dir;
  if (state_root) dir = *state_root / "registry";
  return std::make_shared<Registry>(host(client), found->addr, found->ca, std::move(remote), std::move(dir));
}

void install(std::shared_ptr<Registry> registry) {
  std::lock_guard lock(g_shared_mu);
  // The first instance stays; a later one is ignored, so holders of the shared pointer keep
  // agreeing on one Registry and its lock.
  if (!g_shared) g_shared = std::move(registry);
}

std::shared_ptr<Registry> Registry::shared(const client::Client& client) {
  {
    // Held just for the look-up, so opening a registry below does not block other callers. What is
    // opened there goes to the caller and is not stored in g_shared.
    std::lock_guard lock(g_shared_mu);
    if (g_shared) return g_shared;
  }
  std::filesystem::path root;
  if (auto v = process::env("KYV_SERVE_STATE_DIR")) {
    root = *v;
  } else {
    root = stack::Store::default_dir();
  }
  auto opened = open(client, root);
  if (!opened) {
    throw Error::invalid("no local registry on this host: run `kyv registry setup`, then `sudo kyv host setup`");
  }
  return *opened;
}

PushIndex Registry::load_index() const {
  IndexState state;
  return load_index(state);
}

// The result is empty in every state but Ok, so a caller that must tell "no pushes yet" from
// "times lost" has to look at state. Though const, it may rename the file on disk.
PushIndex Registry::load_index(IndexState& state) const {
  state = IndexState::Missing;
  if (!dir_) return {};
  std::filesystem::path path = *dir_ / "pushes.json";
  std::error_code exists_ec;
  // Only a certain absence counts as Missing. If the check itself fails, for example for lack of
  // permission, control goes on to the open and its warning.
  if (!std::filesystem::exists(path, exists_ec) && !exists_ec) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    state = IndexState::Corrupt;
    std::fprintf(stderr, "kyv: warning: the push index %s cannot be read\n", path.c_str());
    return {};
  }
  std::stringstream buf;
  buf << in.rdbuf();
  if (auto index = parse_index_text(buf.str())) {
    state = IndexState::Ok;
    return *index;
  }
  // Kept for whoever can mend it: push times cannot be had again, and
  // without them retention would judge every tag as old.
  state = IndexState::Corrupt;
  std::filesystem::path aside = *dir_ / fmt::format("pushes.json.corrupt-{}", now_secs());
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec) {
    std::fprintf(stderr, "kyv: warning: the push index %s is corrupt and cannot be moved aside: %s\n",
                 path.c_str(), ec.message().c_str());
  } else {
    std::fprintf(stderr, "kyv: warning: the push index %s is corrupt; moved it to %s and started an empty one\n",
                 path.c_str(), aside.c_str());
  }
  return {};
}

void Registry::save_index(const PushIndex& index) const {
  if (!dir_) return;
  std::filesystem::path path = *dir_ / "pushes.json";
  std::error_code ec;
  std::filesystem::create_directories(*dir_, ec);
  if (ec) throw Error::io(error::IoError::from_errno(ec.value()));
  // In the same directory as the target, so the rename stays on one filesystem and swaps the file
  // in one step. The name is fixed, so writers must not overlap; push holds lock_ while saving.
  std::filesystem::path tmp = *dir_ / "pushes.tmp";
  write_file_synced(tmp, index.dump());
  if (::rename(tmp.c_str(), path.c_str()) != 0) throw Error::last_os_error();
}

std::string Registry::push(const org::OrgId& org, std::string_view app, std::string_view tag,
                           const std::filesystem::path& archive, const oci::Progress& progress) {
  if (!valid_app(app)) {
    throw Error::invalid(fmt::format("app name {}: [a-z0-9][a-z0-9._-]*", text::quote(app)));
  }
  if (!valid_tag(tag)) {
    throw Error::invalid(fmt::format("tag {}: [A-Za-z0-9_][A-Za-z0-9_.-]*", text::quote(tag)));
  }
  oci::Layout layout = oci::Layout::open(archive);
  // Covers the upload as well as the load, change and save of the index, so pushes through this
  // instance cannot overwrite each other's entries.
  std::lock_guard lock(lock_);
  std::string repo = fmt::format("{}/{}", org.str(), app);
  // Upload first: if it throws, the index is untouched. If saving fails afterwards, the image is
  // already in the registry although the caller gets an error.
  std::string digest = remote_.push(layout, repo, tag, progress);
  PushIndex index = load_index();
  index.repos[repo][std::string(tag)] = {digest, now_secs()};
  save_index(index);
  return digest;
}

std::vector<RepoInfo> Registry::list(const std::optional<org::OrgId>& org) const {
  PushIndex index = load_index();
  std::vector<RepoInfo> out;
  for (const std::string& repo : remote_.paged("/v2/_catalog", "repositories", "list repositories")) {
    std::size_t slash = repo.find('/');
    if (slash == std::string::npos) continue;
    std::string repo_org = repo.substr(0, slash);
    if (org && repo_org != org->str()) continue;
    RepoInfo info{repo, repo_org, repo.substr(slash + 1), {}};
    auto recorded = index.repos.find(repo);
    for (const std::string& tag : remote_.tags(repo)) {
      auto digest = remote_.resolve(repo, tag);
      if (!digest) continue;
      std::uint64_t at = 0;
      if (recorded != index.repos.end()) {
        auto it = recorded->second.find(tag);
        // A recorded time counts only for the digest it was recorded with. If the index has v1 as
        // digest A but the registry now resolves v1 to B, the time stays 0, meaning unknown.
        if (it != recorded->second.end() && it->second.first == *digest) at = it->second.second;
      }
      info.tags.push_back(TagInfo{tag, *digest, at});
    }
    if (info.tags.empty()) continue;
    // Newest first, equal times by tag name; tags with unknown time 0 therefore come last.
    std::stable_sort(info.tags.begin(), info.tags.end(), [](const TagInfo& a, const TagInfo& b) {
      if (a.pushed_at != b.pushed_at) return a.pushed_at > b.pushed_at;
      return a.tag < b.tag;
    });
    out.push_back(std::move(info));
  }
  return out;
}

// A digest is preferred to the tag, and "latest" stands in when neither is set. Even a pinned
// digest is looked up, so a reference to an image the registry lacks fails here with not_found.
std::string Registry::resolve(const org::OrgId& org, const ImageRef& ref) const {
  std::string repo = fmt::format("{}/{}", org.str(), ref.app);
  std::string lookup = ref.digest ? *ref.digest : ref.tag.value_or("latest");
  std::string_view sep = ref.digest ? "@" : ":";
  auto digest = remote_.resolve(repo, lookup);
  if (!digest) {
    throw Error::not_found(fmt::format("image registry:{} in org {} (no {}{}{} in the local registry)",
                                       ref.render(), org.str(), repo, sep, lookup));
  }
  return *digest;
}

Json Registry::status_json() const { return {{"addr", addr_}, {"url", fmt::format("https://{}", addr_)}}; }

void wait_up(const Info& info, clock::Clock& clk) {
  auto roots = net::RootStore::from_pem(info.ca);
  if (!roots) throw Error::invalid(fmt::format("registry CA: {}", roots.error()));
  net::HttpOptions options;
  options.tls = net::tls_with_roots(*roots);
  options.allow_private = true;
  options.timeout = kProbeTimeout;
  net::HttpClient http(std::move(options));
  const auto start = clk.now();
  std::string last;
  std::string url = fmt::format("https://{}/v2/", info.addr);
  while (true) {
    // Tested before each probe: the first pass finds almost no time gone, so `last` holds a real
    // answer by the time it is reported. A probe begun just under 60 seconds may stretch the wait
    // by its own 5-second timeout.
    if (clk.now() - start >= kWaitLimit) {
      throw Error::invalid(fmt::format("registry https://{} not answering after {}: {}", info.addr,
                                       error::format_duration(kWaitLimit), last));
    }
    net::HttpRequest req;
    req.method = "GET";
    req.url = url;
    auto answer = http.send(req);
    // Only 200 ends the wait; other statuses and transport errors alike are remembered for the
    // message and tried again after half a second.
    if (answer && answer->status == 200) return;
    if (answer) {
      last = fmt::format("HTTP {} {}", answer->status, answer->reason);
    } else {
      last = answer.error().message;
    }
    clk.sleep_for(kWaitStep);
  }
}

}  // namespace kyv_core::registry
