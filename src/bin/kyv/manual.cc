#include "kyv/manual.h"

#include <initializer_list>
#include <iterator>
#include <string_view>
#include <utility>

#include "kyv_core/error.h"

namespace kyv::manual {

namespace {

struct Page {
  std::initializer_list<std::string_view> path;  // below the root
  std::string_view page;
};

constexpr std::string_view kLocal = "docs/guides/docker-compose.md";
constexpr std::string_view kAccounts = "docs/concepts/orgs.md#members-and-tokens";
constexpr std::string_view kRealHost = "docs/getting-started.md#on-a-real-incus-host";

// Every visible top-level command has a row (Cli's tests hold it to that);
// a subcommand's row wins over its command's.
const Page kPages[] = {
    {{"create"}, kLocal},
    {{"start"}, kLocal},
    {{"stop"}, kLocal},
    {{"restart"}, kLocal},
    {{"rm"}, kLocal},
    {{"ls"}, kLocal},
    {{"ps"}, kLocal},
    {{"inspect"}, kLocal},
    {{"exec"}, kLocal},
    {{"volume"}, kLocal},
    {{"volume", "snapshot"}, "docs/guides/databases.md#volume-snapshots"},
    {{"volume", "show"}, "docs/guides/databases.md#volume-snapshots"},
    {{"volume", "restore"}, "docs/guides/databases.md#volume-snapshots"},
    {{"volume", "restores"}, "docs/guides/databases.md#volume-snapshots"},
    {{"volume", "discard"}, "docs/guides/databases.md#volume-snapshots"},
    {{"port"}, kLocal},
    {{"device"}, kLocal},
    {{"prune"}, kLocal},
    {{"schema"}, "docs/reference/compose.md"},
    {{"rpc"}, "docs/guides/docker-compose.md#scripts-and-programs"},
    {{"up"}, kLocal},
    {{"down"}, kLocal},
    {{"plan"}, kLocal},
    {{"config"}, kLocal},
    {{"logs"}, kLocal},
    {{"serve"}, "docs/reference/serve.md"},
    {{"stack"}, "docs/guides/deploy-apps.md#stacks-the-same-from-a-compose-file"},
    {{"org"}, "docs/concepts/orgs.md"},
    {{"ingress"}, "docs/guides/domains.md"},
    {{"host"}, kRealHost},
    {{"machine"}, kRealHost},
    {{"secret"}, "docs/guides/secrets.md"},
    {{"project"}, "docs/guides/deploy-apps.md"},
    {{"app"}, "docs/guides/deploy-apps.md"},
    {{"instance"}, "docs/guides/kubectl.md"},
    {{"cp"}, "docs/guides/kubectl.md"},
    {{"template"}, "docs/guides/templates.md"},
    {{"db"}, "docs/guides/databases.md"},
    {{"backup"}, "docs/guides/databases.md#backups"},
    {{"job"}, "docs/guides/jobs.md"},
    {{"build"}, "docs/guides/builds.md"},
    {{"registry"}, "docs/guides/builds.md"},
    {{"notify"}, "docs/guides/notifications.md"},
    {{"server"}, "docs/guides/servers.md"},
    {{"workspace"}, "docs/concepts/workspaces.md"},
    {{"workspace", "image"}, "docs/guides/workspace-images.md"},
    {{"workspace", "ssh"}, "docs/guides/ssh.md"},
    {{"workspace", "ssh-config"}, "docs/guides/ssh.md"},
    {{"tui"}, "docs/getting-started.md#the-dashboard"},
    {{"update"}, "docs/operations/upgrades.md"},
    {{"user"}, kAccounts},
    {{"invite"}, kAccounts},
    {{"token"}, kAccounts},
    {{"superadmin"}, kAccounts},
    {{"key"}, "docs/guides/ssh.md"},
    {{"ssh-proxy"}, "docs/guides/ssh.md"},
    {{"ssh-config"}, "docs/guides/ssh.md"},
    {{"audit"}, "docs/operations/history.md#the-audit-log"},
    {{"history"}, "docs/operations/history.md"},
};

[[noreturn]] void missing() {
  throw kyv_core::error::Error::invalid("the manual names a command the tree does not have");
}

}  // namespace

args::Command with_pages(args::Command root) {
  root.manual("docs/README.md");
  for (const auto& row : kPages) {
    if (!root.has_subcommand(*row.path.begin())) missing();
  }
  return root;
}

args::Command paged(args::Command top) {
  for (const auto& row : kPages) {
    if (*row.path.begin() != top.name()) continue;
    args::Command* c = &top;
    for (auto it = std::next(row.path.begin()); it != row.path.end(); ++it) {
      c = c->find_subcommand(*it);
      if (!c) missing();
    }
    c->manual(std::string(row.page));
  }
  return top;
}

}  // namespace kyv::manual
