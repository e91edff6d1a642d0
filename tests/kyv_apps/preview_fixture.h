// What the preview tests share: a pull request's head published in the
// base repository, the commit statuses the forge stand-in was posted, and
// a stored preview record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apps_fixture.h"
#include "kyv_apps/app/preview.h"
#include "kyv_apps/app/webhook.h"
#include "support/forge_standin.h"

namespace kyv_apps::apps::testing {

// Commits `file` holding `text` on a working copy of "<repos>/<owner_repo>.git"
// (made on the first call, kept for the next) and pushes it to the base
// repository's "refs/pull/<n>/head", as a forge publishes a pull request's
// head; returns the commit's id.
inline std::string pull_head(const fs::path& repos, const std::string& owner_repo, std::uint64_t n,
                             const std::string& file, const std::string& text, const std::string& message) {
  const fs::path work = repos / ".pr" / owner_repo;
  if (!fs::exists(work / ".git")) {
    fs::create_directories(work.parent_path());
    kyv_test::run_git(repos, {"clone", "-q", (repos / (owner_repo + ".git")).string(), work.string()});
  }
  write_file(work / file, text);
  kyv_test::run_git(work, {"add", file});
  kyv_test::run_git(work, {"commit", "-q", "-m", message});
  kyv_test::run_git(work, {"push", "-q", "-f", "origin", fmt::format("HEAD:refs/pull/{}/head", n)});
  std::string head = kyv_test::run_git(work, {"rev-parse", "HEAD"});
  head.erase(head.find_last_not_of("\n") + 1);
  return head;
}

// A bare repository "<repos>/<owner_repo>.git" whose "main" holds a
// Dockerfile that runs busybox and keeps its whole context in the image
// under /ctx; busybox is committed executable.
inline void make_image_repo(const fs::path& repos, const std::string& owner_repo) {
  kyv_test::make_bare_repo(repos, owner_repo,
                           {{"Dockerfile",
                             "FROM scratch\nCOPY busybox /bin/busybox\nCOPY . /ctx/\n"
                             "CMD [\"/bin/busybox\", \"sleep\", \"3600\"]\n"},
                            {"busybox", read_file("/bin/busybox")}},
                           {"busybox"});
}

// Every commit status posted at the stand-in, oldest first, as
// "<sha> <state> <description>".
inline std::vector<std::string> status_posts(kyv_test::ForgeStandin& forge) {
  std::vector<std::string> posts;
  for (const auto& r : forge.requests()) {
    const std::string path = r["path"];
    if (path.find("/statuses/") == std::string::npos) continue;
    auto v = nlohmann::json::parse(r["body"].get<std::string>());
    posts.push_back(path.substr(path.rfind('/') + 1) + " " + v["state"].get<std::string>() + " " +
                    v["description"].get<std::string>());
  }
  return posts;
}

// A pull-request event from branch "feature" to "main", titled "Add it".
inline app::webhook::PullRequest pull_request(std::uint64_t n, app::webhook::PullRequestAction action,
                                              std::string text, std::string sha) {
  app::webhook::PullRequest p;
  p.number = n;
  p.action = action;
  p.action_text = std::move(text);
  p.head_ref = "feature";
  p.base_ref = "main";
  p.title = "Add it";
  p.head_sha = std::move(sha);
  p.fork = false;
  return p;
}

// A preview record of app "web" in "shop-production-pr-<n>", as a run
// leaves it.
inline app::preview::Preview store_preview(const Apps& apps, const OrgId& org, std::uint64_t n,
                                           bool removing = false) {
  app::preview::Preview p;
  p.app = "web";
  p.number = n;
  p.stack = fmt::format("shop-production-pr-{}", n);
  p.provider = "github";
  p.created_at = 1;
  p.updated_at = 1;
  p.removing = removing;
  apps.preview_save(org, p);
  return p;
}

}  // namespace kyv_apps::apps::testing
