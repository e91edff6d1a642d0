#include "kyv_core/registry/retention.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/exec.h"
#include "kyv_core/json_parse.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/text.h"

namespace kyv_core::registry {

using error::Error;

namespace {

constexpr std::string_view kKeepPrefix = "kyv-keep-";
constexpr auto kCollectTimeout = std::chrono::seconds(1800);

bool special_tag(std::string_view tag) {
  return (tag.size() >= kKeepPrefix.size() && tag.starts_with(kKeepPrefix)) ||
         preview_tag_number(tag).has_value();
}

// The last 20 lines of the output, joined by "\n".
std::string last_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // A final line end leaves no line after it.
  if (!lines.empty() && lines.back().empty() && !text.empty() && text.back() == '\n') lines.pop_back();
  if (lines.size() > 20) lines.erase(lines.begin(), lines.end() - 20);
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// Whether a fetched manifest is an image index (by its type, else its JSON).
bool index_type(const std::string& media_type, const std::string& bytes) {
  if (media_type == oci::kOciIndex || media_type == oci::kDockerIndex) return true;
  try {
    auto j = json_parse::parse(bytes);
    if (j.is_object() && j.contains("manifests") && j["manifests"].is_array()) return true;
  } catch (const nlohmann::json::exception&) {
  }
  return false;
}

}  // namespace

std::optional<std::uint64_t> preview_tag_number(std::string_view tag) {
  if (!tag.starts_with("pr-")) return std::nullopt;
  std::string_view rest = tag.substr(3);
  std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view digits = rest.substr(0, dash);
  if (digits.empty() || dash + 1 >= rest.size()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string keep_tag(std::string_view digest) {
  return fmt::format("{}{}", kKeepPrefix, digest.substr(7, 12));
}

std::set<std::string> protected_by(const std::vector<DeployedImages>& definitions) {
  std::set<std::string> out;
  for (const DeployedImages& def : definitions) {
    for (const ServiceImage& service : def.services) {
      if (!service.image.starts_with("registry:")) continue;
      std::optional<ImageRef> ref;
      try {
        ref = ImageRef::parse(std::string_view(service.image).substr(9));
      } catch (const Error&) {
        continue;
      }
      std::optional<std::string> digest = ref->digest ? ref->digest : service.pinned;
      if (!digest) continue;
      out.insert(fmt::format("{}/{}@{}", def.org.str(), ref->app, *digest));
    }
  }
  return out;
}

std::vector<std::string> select_deletions(const std::vector<TagInfo>& tags, std::size_t keep,
                                          const std::set<std::string>& protected_digests) {
  std::vector<const TagInfo*> sorted;
  for (const TagInfo& t : tags) sorted.push_back(&t);
  std::stable_sort(sorted.begin(), sorted.end(), [](const TagInfo* a, const TagInfo* b) {
    bool sa = special_tag(a->tag);
    bool sb = special_tag(b->tag);
    if (sa != sb) return !sa;
    if (a->pushed_at != b->pushed_at) return a->pushed_at > b->pushed_at;
    return a->tag > b->tag;
  });
  std::size_t ordinary = static_cast<std::size_t>(
      std::count_if(sorted.begin(), sorted.end(), [](const TagInfo* t) { return !special_tag(t->tag); }));
  std::size_t k = std::min(keep, ordinary);
  std::set<std::string> kept = protected_digests;
  for (std::size_t i = 0; i < k; ++i) kept.insert(sorted[i]->digest);
  std::vector<std::string> out;
  std::set<std::string> chosen;
  for (std::size_t i = k; i < sorted.size(); ++i) {
    const std::string& d = sorted[i]->digest;
    if (kept.contains(d) || chosen.contains(d)) continue;
    chosen.insert(d);
    out.push_back(d);
  }
  return out;
}

std::vector<std::string> Registry::delete_tags(const org::OrgId& org, std::string_view app,
                                               const std::function<bool(const std::string&)>& select,
                                               const std::set<std::string>& keep) {
  std::lock_guard lock(lock_);
  std::string repo = fmt::format("{}/{}", org.str(), app);
  std::map<std::string, std::vector<std::string>> groups;
  for (const std::string& tag : remote_.tags(repo)) {
    if (auto digest = remote_.resolve(repo, tag)) groups[*digest].push_back(tag);
  }
  std::vector<std::string> lines;
  std::set<std::string> deleted;
  for (const auto& [digest, group] : groups) {
    if (keep.contains(digest)) continue;
    bool all = true;
    for (const std::string& tag : group) {
      if (!select(tag)) {
        all = false;
        break;
      }
    }
    if (!all) continue;
    remote_.delete_manifest(repo, digest);
    deleted.insert(digest);
    lines.push_back(fmt::format("{} ({})", digest, fmt::join(group, ", ")));
  }
  if (!deleted.empty()) {
    PushIndex index = load_index();
    if (auto it = index.repos.find(repo); it != index.repos.end()) {
      std::erase_if(it->second, [&](const auto& entry) { return deleted.contains(entry.second.first); });
    }
    save_index(index);
  }
  return lines;
}

GcReport Registry::gc(std::size_t keep, const std::set<std::string>& protected_entries, bool dry_run,
                      const Log& log) {
  std::lock_guard lock(lock_);
  auto say = [&](const std::string& line) {
    if (log) log(line);
  };

  if (!dry_run && dir_) {
    // Push times decide what survives; without them every tag looks old and
    // the newest builds could go. A corrupt index stays beside the new one
    // until someone mends or removes it.
    IndexState state;
    (void)load_index(state);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(*dir_, ec)) {
      std::string name = e.path().filename().string();
      if (state == IndexState::Corrupt || name.starts_with("pushes.json.corrupt-")) {
        throw Error::invalid(fmt::format(
            "the push index in {} was unreadable and is kept as {}: mend it back into pushes.json or "
            "remove it, then collect again (a dry run still reports)",
            dir_->string(), state == IndexState::Corrupt ? "pushes.json.corrupt-*" : name));
      }
    }
  }

  if (!dry_run) {
    for (const std::string& entry : protected_entries) {
      std::size_t at = entry.find('@');
      if (at == std::string::npos) continue;
      std::string repo = entry.substr(0, at);
      std::string digest = entry.substr(at + 1);
      std::string tag = keep_tag(digest);
      if (remote_.resolve(repo, tag) == digest) continue;
      auto manifest = remote_.get_manifest(repo, digest);
      if (!manifest) continue;
      remote_.put_manifest(repo, tag, manifest->first, manifest->second);
    }
  }

  GcReport report;
  report.dry_run = dry_run;
  std::set<std::pair<std::string, std::string>> gone;
  std::vector<std::string> orphans;
  for (const RepoInfo& repo : list(std::nullopt)) {
    std::set<std::string> protected_digests;
    std::string prefix = repo.repo + "@";
    for (const std::string& entry : protected_entries) {
      if (entry.starts_with(prefix)) protected_digests.insert(entry.substr(prefix.size()));
    }
    std::vector<std::string> doomed = select_deletions(repo.tags, keep, protected_digests);
    std::set<std::string> doomed_set(doomed.begin(), doomed.end());
    for (const TagInfo& t : repo.tags) {
      if (!doomed_set.contains(t.digest)) ++report.kept;
    }
    for (const std::string& digest : doomed) {
      std::vector<std::string> names;
      for (const TagInfo& t : repo.tags) {
        if (t.digest == digest) names.push_back(t.tag);
      }
      std::string line = fmt::format("{}@{} ({})", repo.repo, digest, fmt::join(names, ", "));
      say((dry_run ? "would delete " : "deleting ") + line);
      if (!dry_run) {
        // An index's platform images are stored untagged; once the index
        // goes nothing else deletes them, and the collection (which keeps
        // untagged manifests, see below) would keep their blobs forever.
        if (auto m = remote_.get_manifest(repo.repo, digest); m && index_type(m->first, m->second)) {
          for (const auto& child : oci::parse_index(m->second).manifests) orphans.push_back(child.digest);
        }
        remote_.delete_manifest(repo.repo, digest);
        gone.insert({repo.repo, digest});
      }
      report.deleted.push_back(line);
    }
    if (!orphans.empty()) {
      // Children still named by a tag or by an index that stays are kept.
      std::set<std::string> used;
      for (const TagInfo& t : repo.tags) {
        if (doomed_set.contains(t.digest)) continue;
        used.insert(t.digest);
        if (auto m = remote_.get_manifest(repo.repo, t.digest); m && index_type(m->first, m->second)) {
          for (const auto& child : oci::parse_index(m->second).manifests) used.insert(child.digest);
        }
      }
      std::set<std::string> done;
      for (const std::string& child : orphans) {
        if (used.contains(child) || !done.insert(child).second) continue;
        say(fmt::format("deleting {}@{} (a platform image of a deleted index)", repo.repo, child));
        remote_.delete_manifest(repo.repo, child);
      }
      orphans.clear();
    }
  }
  if (dry_run) return report;

  PushIndex index = load_index();
  for (auto& [repo, tags] : index.repos) {
    std::erase_if(tags, [&](const auto& entry) { return gone.contains({repo, entry.second.first}); });
  }
  save_index(index);

  say("collecting untagged manifests and unreferenced blobs");
  client::Client system = sys(client_);
  sandbox::Sandbox registry = sandbox::Sandbox::get(system, "registry");
  exec::ExecOptions options;
  options.env["REGISTRY_STORAGE_FILESYSTEM_ROOTDIRECTORY"] = "/var/lib/registry";
  options.env["REGISTRY_STORAGE_DELETE_ENABLED"] = "true";
  options.timeout = kCollectTimeout;
  options.tty = false;
  // No --delete-untagged: the chosen manifests are already deleted, and
  // that switch also removes the untagged children of every image index
  // still in use, leaving those indexes unpullable.
  std::vector<std::string> argv = {"/bin/registry", "garbage-collect", "/etc/docker/registry/config.yml"};
  exec::ExecOutput out = registry.exec_stream(argv, options).collect_output();
  report.collect = last_lines(out.stdout_text() + out.stderr_text());
  if (out.exit_code != 0) {
    throw Error::invalid(fmt::format("registry garbage-collect failed ({}): {}", out.exit_code, report.collect));
  }
  nlohmann::json body = {{"action", "restart"}, {"timeout", 30}, {"force", true}};
  system.mutate("PUT", "/1.0/instances/registry/state", &body, "restart registry", system.op_timeout);
  wait_up(Info{addr_, ca_});
  return report;
}

}  // namespace kyv_core::registry
