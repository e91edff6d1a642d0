// The command line's tool arguments as the daemon reads them: every record
// the commands fill in is read back by the tool's own reader unchanged (an
// absent optional sent as null reads as absent), and every argument object
// a command still builds as JSON is one its tool's record takes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv/apps.h"
#include "kyv/backup.h"
#include "kyv/cli.h"
#include "kyv/ctx.h"
#include "kyv/data.h"
#include "kyv/db.h"
#include "kyv/job.h"
#include "kyv/kube.h"
#include "kyv/notify.h"
#include "kyv/registry.h"
#include "kyv/servers.h"
#include "kyv/templates.h"
#include "kyv/volumes.h"
#include "kyv/workspaces.h"
#include "kyv_core/error.h"
#include "kyv_daemon/app_args.h"
#include "kyv_daemon/data_args.h"
#include "kyv_daemon/kube/args.h"
#include "kyv_daemon/notify_tools.h"
#include "kyv_daemon/org_args.h"
#include "kyv_daemon/preview_args.h"
#include "kyv_daemon/sandbox_args.h"
#include "kyv_daemon/secret_args.h"
#include "kyv_daemon/server_args.h"
#include "kyv_daemon/stack_args.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_daemon/volume_args.h"
#include "kyv_daemon/workspaces/args.h"

namespace kyv {
namespace {

using nlohmann::json;
namespace d = kyv_daemon::daemon;

// What the daemon's reader makes of these arguments, written again; the
// reader's refusal as text when it refuses them.
template <class A>
json read_back(const json& sent) {
  try {
    return tool_arguments(d::read_args<A>(sent));
  } catch (const kyv_core::error::Error& e) {
    return "refused: " + e.message();
  }
}

// Whether the field reads null as absent (the org limits read it as a
// value: lifted).
template <class A>
bool null_is_absent(const kyv_core::record::Field<A>& f) {
  if (!f.absent) return false;
  A probe{};
  kyv_core::record::Reader r(kyv_core::record::Road::JsonTree);
  f.read(probe, kyv_core::record::Node::null(), r);
  return f.absent(probe);
}

// The record sent reads back as itself, and so it does with each absent
// optional that reads null as absent given as null.
template <class A>
void round_trip(const A& args) {
  const json sent = tool_arguments(args);
  EXPECT_EQ(read_back<A>(sent), sent);
  json nulls = sent;
  for (const auto& f : A::table().fields()) {
    if (f.absent && f.absent(args) && null_is_absent(f)) nulls[f.name] = nullptr;
  }
  EXPECT_EQ(read_back<A>(nulls), sent) << nulls.dump();
}

TEST(ToolArguments, RecordsTheCommandsFillInReadBackUnchanged) {
  struct Case {
    const char* what;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"stack_logs", [] { round_trip(d::tools::StackLogsArgs{.name = "shop", .service = "web", .tail = 100}); }},
      {"stack_scale",
       [] { round_trip(d::tools::StackScaleArgs{.name = "shop", .org = "acme", .service = "web", .replicas = 0}); }},
      {"stack_rollback", [] { round_trip(d::tools::StackRollbackArgs{.name = "shop", .to = 3}); }},
      {"stack_env_set",
       [] { round_trip(d::tools::stack_settings::EnvSetArgs{.name = "shop", .env = "A=1\n", .deploy = true}); }},
      {"events", [] { round_trip(d::tools::EventsArgs{.since = 7, .limit = 100, .wait = 1}); }},
      {"app_deployment_log",
       [] { round_trip(d::apps::DeploymentLogArgs{.name = "web", .deployment = 5, .offset = 0, .org = "acme"}); }},
      {"app_rollback", [] { round_trip(d::apps::RollbackArgs{.name = "web", .deployment = 2}); }},
      {"project_create",
       [] { round_trip(d::apps::ProjectCreateArgs{.name = "p", .description = "", .environments = {"dev"}}); }},
      {"app_restart", [] { round_trip(d::kube::act::RestartArgs{.name = "web", .wait = true, .timeout = "10m"}); }},
      {"instance_list", [] { round_trip(d::kube::look::ListArgs{.org = "acme", .kind = "replica"}); }},
      {"app_exec",
       [] {
         kube::ExecArgs a;
         a.argv = {"ls", "-l"};
         a.replica = 1;
         a.env = {"A=b"};
         a.timeout = "5s";
         a.no_stdin = true;
         Ctx ctx;
         ctx.org = "acme";
         round_trip(kube::exec_args(ctx, "web", a));
       }},
      // The mode goes as the octal text its reader takes.
      {"instance_file_write",
       [] {
         round_trip(d::kube::files::WriteArgs{
             .name = "web-1", .path = "/a", .encoding = "base64", .content = "aGk=", .mode = 0644, .parents = false});
       }},
      {"secret_create",
       [] {
         round_trip(d::secret_hooks::SecretCreateArgs{
             .name = "db", .org = "default", .value = "eA==", .driver = "local", .labels = {{"k", "v"}}});
       }},
      {"secret_reencrypt", [] { round_trip(d::secret_hooks::SecretReencryptArgs{.all = true}); }},
      {"backup_destination_create",
       [] {
         round_trip(d::data::DestinationCreateArgs{
             .destination = {.name = "s3", .endpoint = "https://s3.example", .bucket = "b", .path_style = true},
             .access_key = "AK",
             .secret_key = "SK",
             .test = true});
       }},
      {"backup_restore",
       [] {
         round_trip(d::data::BackupRestoreArgs{
             .request = {.key = "k", .new_database = kyv_apps::backup::NewDatabase{.name = "copy", .project = "p"}}});
       }},
      {"backup_run_log", [] { round_trip(d::data::BackupRunLogArgs{.restore = true, .run = 4}); }},
      {"volume_restore",
       [] { round_trip(d::volumes::VolumeRestoreArgs{.request = {.name = "data", .backup = "b", .key = "k"}}); }},
      {"template_deploy",
       [] {
         round_trip(templates::deploy_args({"wp", "shop", std::nullopt, "blog", {"A=1", "B="}, false, true, false}));
       }},
      {"preview_log",
       [] { round_trip(d::previews::PreviewLogArgs{.name = "web", .number = 3, .deployment = 2, .offset = 10}); }},
      {"sandbox_list", [] { round_trip(d::SandboxListArgs{.kind = "sandbox"}); }},
      {"server_add",
       [] {
         servers::Add a;
         a.name = "s1";
         a.ssh = "root@h";
         a.key = "/k";
         round_trip(servers::add_args(a));
       }},
      {"server_upgrade", [] { round_trip(servers::upgrade_args({"s1", false, "1.9.0", std::nullopt})); }},
      {"org_create",
       [] {
         round_trip(d::orgs::Settings{.org = "acme",
                                      .cpus = json(4),
                                      .memory = json("8GiB"),
                                      .egress = std::vector<std::string>{},
                                      .placement = json{{"vm", {{"cpus", 2}}}},
                                      .wait = false});
       }},
      {"org_update", [] { round_trip(d::orgs::UpdateArgs{.org = "acme", .cpus = json("none"), .default_cpus = 1}); }},
      {"org_nesting",
       [] { round_trip(d::workspaces::nesting::NestingArgs{.org = "acme", .allow_nesting = false}); }},
      {"workspace_settings", [] { round_trip(d::workspaces::SettingsArgs{.max_workspaces = 2, .home_kind = "zfs"}); }},
      {"workspace_port_open", [] { round_trip(d::workspaces::PortOpenArgs{.name = "w", .port = 8080}); }},
      {"workspace_image_logs", [] { round_trip(d::workspaces::ImageLogArgs{.id = "i1", .since = 0, .wait = 20}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.check();
  }
}


// The command line of a daemon-backed command, parsed as `kyv` parses it;
// its family's matches (`app`, `job`, ...) are the first subcommand's.
args::Matches parsed(std::vector<std::string> argv) {
  argv.insert(argv.begin(), "kyv");
  try {
    return args::parse(Cli::command(), argv, [](const std::string&) { return std::nullopt; });
  } catch (const args::ParseError& e) {
    ADD_FAILURE() << e.text;
    throw;
  }
}

// The arguments are ones the tool's record reads.
template <class A>
void takes(const json& sent) {
  const json back = read_back<A>(sent);
  EXPECT_FALSE(back.is_string()) << back.dump() << " for " << sent.dump();
}

// Every option each builder reads, given, so that each key it writes meets
// the tool's reader.
TEST(ToolArguments, ArgumentObjectsBuiltAsJsonAreOnesTheToolTakes) {
  const std::optional<std::string> org = "acme";
  struct Case {
    const char* what;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"app_create from git",
       [&] {
         auto m = parsed({"app", "create", "web", "--project", "p", "--environment", "e", "--git", "g", "--ref", "v1",
                          "--subdir", "s", "--token-secret", "t", "--builder", "dockerfile", "--dockerfile", "D",
                          "--build-arg", "A=1", "-e", "A=1", "--port", "80", "--replicas", "2", "-p", "8080:80",
                          "-v", "data:/d", "--domain", "a.example/x", "--command", "sh -c 'x'", "--cpus", "2",
                          "--memory", "1g"});
         takes<d::apps::AppCreateArgs>(apps::with_org(org, apps::create_args(apps::read_create(*m.sub_matches()->sub_matches()))));
       }},
      {"app_create from an image",
       [&] {
         auto m = parsed({"app", "create", "web", "--project", "p", "--image", "docker:nginx"});
         takes<d::apps::AppCreateArgs>(apps::create_args(apps::read_create(*m.sub_matches()->sub_matches())));
       }},
      {"app_update",
       [&] {
         auto m = parsed({"app", "update", "web", "--image", "docker:nginx", "--replicas", "2", "--port", "80",
                          "--cpus", "1", "--memory", "1g"});
         takes<d::apps::AppUpdateArgs>(apps::with_org(org, apps::update_patch(apps::read_update(*m.sub_matches()->sub_matches()))));
         m = parsed({"app", "update", "web", "--ref", "main"});
         takes<d::apps::AppUpdateArgs>(apps::update_patch(apps::read_update(*m.sub_matches()->sub_matches())));
       }},
      {"database_create",
       [&] {
         auto cmd = data::db::read(*parsed({"db", "create", "shop", "--project", "p", "--environment", "e",
                                           "--engine", "postgres:16", "--database", "d", "--user", "u", "--publish",
                                           "5432", "--url", "u2?sslmode=disable", "--cpus", "1", "--memory", "1g",
                                           "--no-deploy"}).sub_matches());
         takes<d::data::DatabaseCreateArgs>(
             data::with_org(org, data::db::create_args(std::get<data::db::DbCreate>(cmd))));
       }},
      {"job_create and job_update",
       [&] {
         auto create = data::read_job(*parsed({"job", "create", "nightly", "--schedule", "@daily", "--app", "web",
                                              "--mode", "run", "--timeout", "5m", "--concurrency", "allow", "--keep",
                                              "3", "--timezone", "+02:00", "-u", "root", "-e", "A=1", "--disabled",
                                              "--", "sh", "-c", "x"}).sub_matches());
         takes<d::data::JobCreateArgs>(data::with_org(org, data::job_create_args(std::get<data::JobCreate>(create))));
         auto update = data::read_job(
             *parsed({"job", "update", "nightly", "--schedule", "@hourly", "--timeout", "1m", "--enable", "--", "ls"})
                  .sub_matches());
         takes<d::data::JobUpdateArgs>(data::with_org(org, data::job_update_args(std::get<data::JobUpdate>(update))));
       }},
      {"backup_create and backup_update",
       [&] {
         auto create = data::read_backup(*parsed({"backup", "create", "nightly", "--database", "shop", "--destination",
                                                 "s3", "--schedule", "@daily", "--timezone", "+02:00", "--keep", "3",
                                                 "--compression", "zstd"}).sub_matches());
         takes<d::data::BackupCreateArgs>(
             data::with_org(org, data::backup_create_args(std::get<data::BackupCreate>(create))));
         auto volume = data::read_backup(
             *parsed({"backup", "create", "files", "--volume", "data", "--destination", "s3", "--schedule", "@daily"})
                  .sub_matches());
         takes<d::data::BackupCreateArgs>(data::backup_create_args(std::get<data::BackupCreate>(volume)));
         auto update = data::read_backup(*parsed({"backup", "update", "nightly", "--schedule", "@hourly", "--keep", "2",
                                                  "--destination", "s4", "--disable"})
                                              .sub_matches());
         takes<d::data::BackupUpdateArgs>(
             data::with_org(org, data::backup_update_args(std::get<data::BackupUpdate>(update))));
       }},
      {"notification_channel_create and _update",
       [&] {
         auto email = notify::read(*parsed({"notify", "create", "ops", "--smtp-host", "mail.example", "--smtp-port",
                                           "587", "--smtp-tls", "starttls", "--smtp-user", "u",
                                           "--smtp-password-secret", "pw", "--from", "k@example", "--to",
                                           "a@example", "--events", "deploy.*", "--app-project", "p", "--app", "web",
                                           "--stack", "s", "--disabled"}).sub_matches());
         takes<d::notify::ChannelCreateArgs>(data::with_org(org, notify::create_args(std::get<notify::Create>(email))));
         auto hook =
             notify::read(*parsed({"notify", "create", "hook", "--webhook", "url", "--signing-secret", "sig"}).sub_matches());
         takes<d::notify::ChannelCreateArgs>(notify::create_args(std::get<notify::Create>(hook)));
         auto chat =
             notify::read(*parsed({"notify", "create", "chat", "--telegram", "tok", "--chat-id", "42"}).sub_matches());
         takes<d::notify::ChannelCreateArgs>(notify::create_args(std::get<notify::Create>(chat)));
         auto update = notify::read(*parsed({"notify", "update", "ops", "--events", "*.failed", "--app", "web",
                                            "--enable"}).sub_matches());
         takes<d::notify::ChannelUpdateArgs>(data::with_org(org, notify::update_args(std::get<notify::Update>(update))));
       }},
      {"workspace_create and workspace_update",
       [&] {
         auto create = workspaces::read(*parsed({"workspace", "create", "--image", "dev-base", "--name", "w", "--user",
                                                "dev", "--cpus", "2", "--memory", "4GiB", "--root-size", "20GiB",
                                                "--home-size", "10GiB", "-e", "A=1", "--secret", "gh",
                                                "--token-role", "member", "--home-bind", "/srv/home"}).sub_matches());
         takes<d::workspaces::CreateArgs>(
             apps::with_org(org, workspaces::create_args(std::get<workspaces::Create>(create))));
         auto update = workspaces::read(*parsed({"workspace", "update", "w", "--image", "dev-base", "--cpus", "4",
                                                "--memory", "8GiB", "--root-size", "30GiB", "--home-size", "20GiB",
                                                "--token-role", "viewer", "--no-setup", "--yes"}).sub_matches());
         takes<d::workspaces::UpdateArgs>(
             apps::with_org(org, workspaces::update_args(std::get<workspaces::Update>(update))));
       }},
      {"volume_snapshot_schedule",
       [&] {
         for (const auto& flags : std::vector<std::vector<std::string>>{
                  {"--schedule", "@daily", "--timezone", "+02:00", "--keep", "3", "--hook-timeout", "1m",
                   "--hook-required"},
                  {"--off", "--hook-optional"}}) {
           std::vector<std::string> argv = {"volume", "snapshot", "schedule", "data"};
           argv.insert(argv.end(), flags.begin(), flags.end());
           auto m = parsed(argv);
           const args::Matches& volume = *m.sub_matches();
           auto cmd = volumes::read(*volume.sub_name(), *volume.sub_matches());
           auto sched = std::get<volumes::SnapshotSchedule>(std::get<volumes::SnapshotCmd>(cmd));
           takes<d::volumes::SnapshotScheduleArgs>(data::with_org(org, volumes::schedule_args(sched)));
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.check();
  }
}

}  // namespace
}  // namespace kyv
