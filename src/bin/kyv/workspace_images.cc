#include "kyv/workspace_images.h"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "kyv/cli.h"
#include "kyv/output.h"
#include "kyv/workspaces.h"
#include "kyv_daemon/workspaces/args.h"

namespace kyv::workspaces::images {

using args::Arg;
using args::Command;
using nlohmann::json;
namespace tools = kyv_daemon::daemon::workspaces;

namespace {

constexpr auto kCall = std::chrono::seconds(60);
// What the daemon may hold a log answer while no line is new.
constexpr int kHold = 20;

std::string text_or(const json& v, std::string_view key, std::string fallback = "") {
  const json& m = member(v, key);
  return m.is_string() ? m.get<std::string>() : fallback;
}

void out_line(std::string_view text) {
  std::string l = clean(text);
  l += '\n';
  std::fwrite(l.data(), 1, l.size(), stdout);
}

std::string mib(std::uint64_t bytes) { return fmt::format("{} MiB", bytes / 1048576); }

}  // namespace

Command image_command() {
  Command c("image",
            "Workspace images: build one from a recipe script, list, remove (platform admins; "
            "docs/guides/workspace-images.md)");
  c.subcommand_required();
  c.subcommand(
      Command("build",
              "Build an image from a recipe script, following its log. Without --recipe, kyv's default recipe (as "
              "kyv-workspace)")
          .arg(Arg::positional("name").value_name("NAME").help("The local image alias (default kyv-workspace)"))
          .arg(Arg::option("recipe").value_name("FILE").help(
              "The recipe: a shell script run as root (a file, or - for stdin)"))
          .arg(Arg::option("base").value_name("BASE").help("The image it starts from (default images:ubuntu/24.04)"))
          .arg(Arg::option("description").value_name("DESCRIPTION").help("The description the create form shows"))
          .arg(Arg::option("timeout").value_name("TIMEOUT").help(
              "Longest the recipe may run (default 30m, at most 2h)"))
          .arg(Arg::flag("force").help("Build even when the image is up to date"))
          .arg(Arg::flag("no_follow").long_name("no-follow").help("Print the build's id and return")));
  c.subcommand(
      Command("ls", "The images kyv built on this host, and recent builds").hidden_alias("list").arg(Arg::flag("json")));
  c.subcommand(Command("logs", "Follow a build started elsewhere").arg(Arg::positional("id").value_name("ID").required()));
  c.subcommand(Command("rm", "Remove an image kyv built (never one it did not)")
                   .hidden_alias("remove")
                   .arg(Arg::positional("name").value_name("NAME").required()));
  return c;
}

ImageCmd read(const args::Matches& top) {
  const auto [s, m] = subcommand(top);
  if (s == "build") {
    return Build{m.get("name"),    m.get("recipe"),  m.get("base"),           m.get("description"),
                 m.get("timeout"), m.flag("force"), m.flag("no_follow")};
  }
  if (s == "ls") return Ls{m.flag("json")};
  if (s == "logs") return Logs{required_value(m, "id")};
  if (s == "rm") return Rm{required_value(m, "name")};
  throw args::usage_error(Cli::command(), args::ErrorKind::InvalidSubcommand,
                          fmt::format("the subcommand '{}' wasn't recognized", s));
}

bool running(const json& build) {
  const json& st = member(build, "state");
  return build.is_object() && st.is_string() && st.get_ref<const std::string&>() == "running";
}

std::string list_text(const json& answer, std::uint64_t now) {
  std::vector<std::vector<std::string>> rows{{"NAME", "SIZE", "BASE", "BUILT", "BY", "DESCRIPTION"}};
  for (const auto& im : list_of(answer, "images")) {
    auto size = unsigned_of(member(im, "size"));
    rows.push_back({text_or(im, "name", "-"), size ? mib(*size) : std::string("-"), text_or(im, "base", "-"),
                    ago(unsigned_of(member(im, "built_at")), now), text_or(im, "built_by", "-"),
                    text_or(im, "description")});
  }
  std::string out = table_text(rows);
  const json& def = member(answer, "default");
  const std::string name = text_or(def, "name");
  const bool exists = member(def, "exists") == true;
  if (exists && member(def, "current") != true) {
    out += "\n" + clean(fmt::format("{} is from an older default recipe: kyv workspace image build updates it", name)) +
           "\n";
  } else if (!exists) {
    out += "\n" + clean(fmt::format("The default image {} is not built: kyv workspace image build", name)) + "\n";
  }
  for (const auto& b : list_of(answer, "builds")) {
    if (!running(b)) continue;
    out += clean(fmt::format("building {} (kyv workspace image logs {})", text_or(b, "name"), text_or(b, "id"))) +
           "\n";
  }
  return out;
}

int follow(const std::string& id, const apps::Call& call, kyv_core::clock::Clock& clock) {
  std::uint64_t since = 0;
  for (;;) {
    const auto asked = clock.now();
    json answer = call_via(call, tools::kWorkspaceImageLogs, {.id = id, .since = since, .wait = kHold}, kCall);
    const json& lines = list_of(answer, "lines");
    // The build's own log, line by line as the daemon holds it.
    for (const auto& l : lines) {
      std::string text = l.is_string() ? l.get<std::string>() : std::string();
      text += '\n';
      std::fwrite(text.data(), 1, text.size(), stderr);
    }
    std::fflush(stderr);
    const std::uint64_t before = since;
    if (auto next = unsigned_of(member(answer, "next"))) since = *next;
    const std::string state = text_or(answer, "state");
    if (state == "succeeded") {
      const json& im = member(answer, "image");
      std::string status = member(im, "up_to_date") == true
                               ? std::string("is up to date")
                               : fmt::format("built in {}s", unsigned_of(member(im, "seconds")).value_or(0));
      std::string size;
      if (auto b = unsigned_of(member(im, "size"))) size = ", " + mib(*b);
      out_line(fmt::format("{} {}{}", text_or(im, "name"), status, size));
      return 0;
    }
    if (state == "failed") {
      note(fmt::format("kyv: the image was not built: {}", text_or(answer, "error", "see the log")));
      return 1;
    }
    // A long poll paces the loop; an answer that came back at once with
    // nothing new waits out the rest of the second before the next call.
    if (lines.empty() && since == before) {
      auto spent = clock.now() - asked;
      if (spent < std::chrono::seconds(1)) clock.sleep_for(std::chrono::seconds(1) - spent);
    }
  }
}

int image(ImageCmd cmd, const apps::Call& call, kyv_core::clock::Clock& clock) {
  if (auto* b = std::get_if<Build>(&cmd)) {
    tools::ImageBuildArgs args{
        .name = b->name, .base = b->base, .description = b->description, .timeout = b->timeout, .force = b->force};
    if (b->recipe) args.recipe = read_file(*b->recipe);
    json answer = call_via(call, tools::kWorkspaceImageBuild, args, kCall);
    const std::string id = text_or(answer, "id");
    if (b->no_follow) {
      out_line(id);
      return 0;
    }
    note(fmt::format("building {} from {} (build {})", text_or(answer, "name"), text_or(answer, "base"), id));
    return follow(id, call, clock);
  }
  if (auto* l = std::get_if<Ls>(&cmd)) {
    json answer = call_via(call, tools::kWorkspaceImageList, {}, kCall);
    if (l->json) {
      print_json(answer);
      return 0;
    }
    const std::time_t t = std::time(nullptr);
    std::string out = list_text(answer, t < 0 ? 0 : static_cast<std::uint64_t>(t));
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  if (auto* l = std::get_if<Logs>(&cmd)) return follow(l->id, call, clock);
  const auto& r = std::get<Rm>(cmd);
  json answer = call_via(call, tools::kWorkspaceImageRemove, {.name = r.name}, kCall);
  out_line(fmt::format("removed {}{}", r.name,
                       member(answer, "image_deleted") == true ? "" : " (the image is kept: another alias names it)"));
  return 0;
}

}  // namespace kyv::workspaces::images
