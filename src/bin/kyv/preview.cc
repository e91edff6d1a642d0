#include "kyv/preview.h"

#include <cstdio>

#include <fmt/format.h>

#include "kyv/output.h"
#include "kyv_core/error.h"
#include "kyv_daemon/preview_args.h"

namespace kyv::apps {

using args::Arg;
using args::Command;
using kyv_core::error::Error;
using nlohmann::json;
namespace preview_tools = kyv_daemon::daemon::previews;

namespace {

constexpr auto kCall = std::chrono::seconds(60);
constexpr auto kPoll = std::chrono::milliseconds(500);

std::string str(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }
std::string or_dash(const json& v) { return v.is_string() ? v.get<std::string>() : std::string("-"); }
std::string as_json(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

void write_out(const std::string& bytes) { std::fwrite(bytes.data(), 1, bytes.size(), stdout); }

// The first 8 characters of a commit id (a shorter one whole).
std::string short_sha(const std::string& sha) {
  std::size_t bytes = 0;
  for (int chars = 0; bytes < sha.size() && chars < 8; ++chars) {
    ++bytes;
    while (bytes < sha.size() && (static_cast<unsigned char>(sha[bytes]) & 0xC0) == 0x80) ++bytes;
  }
  return sha.substr(0, bytes);
}

Arg name_arg() { return Arg::positional("name").required(); }
Arg number_arg() { return Arg::positional("number").required().value_parser(args::whole<std::uint64_t>()); }

}  // namespace

PreviewCmd read_previews(const args::Matches& top) {
  const std::string& sub = *top.sub_name();
  const args::Matches& m = *top.sub_matches();
  PreviewCmd c;
  if (sub == "ls") {
    c.sub = PreviewCmd::Sub::Ls;
  } else if (sub == "show") {
    c.sub = PreviewCmd::Sub::Show;
  } else if (sub == "logs") {
    c.sub = PreviewCmd::Sub::Logs;
  } else if (sub == "redeploy") {
    c.sub = PreviewCmd::Sub::Redeploy;
  } else if (sub == "rm") {
    c.sub = PreviewCmd::Sub::Rm;
  } else {
    throw Error::invalid(fmt::format("the subcommand '{}' wasn't recognized", sub));
  }
  c.name = m.get("name");
  c.number = args::number<std::uint64_t>(m.get("number")).value_or(0);
  c.deployment = args::number<std::uint64_t>(m.get("deployment"));
  c.json = m.flag("json");
  c.follow = m.flag("follow");
  c.detach = m.flag("detach");
  return c;
}

std::string previews_text(const json& answer) {
  std::vector<std::vector<std::string>> rows = {{"APP", "PR", "STATUS", "HEAD", "COMMIT", "URL"}};
  for (const auto& p : list_of(answer, "previews")) {
    std::string pr = "#" + as_json(member(p, "number"));
    if (member(p, "fork") == true) pr += " (fork)";
    std::string commit;
    if (member(p, "sha").is_string()) {
      commit = short_sha(str(member(p, "sha")));
    } else if (member(p, "head_sha").is_string()) {
      commit = short_sha(str(member(p, "head_sha")));
    }
    rows.push_back({str(member(p, "app")), pr, str(member(p, "status")), str(member(p, "head_ref")), commit,
                    str(member(p, "url"))});
  }
  return table_text(rows);
}

std::string preview_text(const json& p) {
  // Titles and branch names are whatever the pull request's author wrote.
  auto line = [](const char* label, const std::string& value) {
    return fmt::format("{:<13}{}\n", std::string(label) + ":", clean(value));
  };
  std::string out = line("preview", fmt::format("#{} of {} ({}{})", as_json(member(p, "number")), str(member(p, "app")),
                                                str(member(p, "provider")),
                                                member(p, "fork") == true ? ", from a fork" : ""));
  out += line("title", str(member(p, "title")));
  out += line("branches", str(member(p, "head_ref")) + " -> " + str(member(p, "base_ref")));
  out += line("stack", str(member(p, "stack")));
  out += line("status", str(member(p, "status")));
  out += line("commit", or_dash(member(p, "sha")));
  out += line("image", or_dash(member(p, "image")));
  out += line("url", or_dash(member(p, "url")));
  for (const auto& d : list_of(p, "deployments")) {
    out += "  " + clean(fmt::format("{} {} {} {}", as_json(member(d, "id")), str(member(d, "status")),
                                    str(member(d, "by")), str(member(d, "error")))) +
           "\n";
  }
  return out;
}

int preview_follow(const std::optional<std::string>& org, const std::string& name, std::uint64_t number,
                   std::uint64_t deployment, bool follow, const Call& call, kyv_core::clock::Clock& clock) {
  std::uint64_t offset = 0;
  for (;;) {
    json answer = call_via(
        call, preview_tools::kPreviewLog,
        {.name = name, .number = number, .deployment = deployment, .offset = offset, .org = org}, kCall);
    // The deployment's own log, byte for byte, each chunk seen at once.
    write_out(str(member(answer, "log")));
    std::fflush(stdout);
    if (auto next = unsigned_of(member(answer, "offset"))) offset = *next;
    if (!follow) return 0;
    if (member(answer, "finished") == true) return member(answer, "status") == "done" ? 0 : 1;
    clock.sleep_for(kPoll);
  }
}

Command previews_command() {
  Command c("previews", "Preview deployments per pull request (settings: `previews` in `kyv app update -f`)");
  c.subcommand_required();
  c.subcommand(Command("ls", "An app's previews (every app's without NAME)")
                   .hidden_alias("list")
                   .arg(Arg::positional("name"))
                   .arg(Arg::flag("json")));
  c.subcommand(Command("show", "One preview and its deployments")
                   .hidden_alias("get")
                   .arg(name_arg())
                   .arg(number_arg())
                   .arg(Arg::flag("json").help("Print preview_get's answer as JSON")));
  c.subcommand(Command("logs", "A preview deployment's log (default: the latest); -f follows it")
                   .arg(name_arg())
                   .arg(number_arg())
                   .arg(Arg::positional("deployment").value_parser(args::whole<std::uint64_t>()))
                   .arg(Arg::flag("follow").short_name('f')));
  c.subcommand(Command("redeploy", "Build the pull request's head again and roll the preview")
                   .arg(name_arg())
                   .arg(number_arg())
                   .arg(Arg::flag("detach").short_name('d').help("Return once queued")));
  c.subcommand(Command("rm", "Remove a preview: its service, volumes, images and records")
                   .hidden_alias("remove")
                   .arg(name_arg())
                   .arg(number_arg()));
  return c;
}

int previews(const std::optional<std::string>& org, const PreviewCmd& c, const Call& call,
             kyv_core::clock::Clock& clock) {
  auto tool = [&]<class A>(Tool<A> tool, A args) {
    args.org = org;
    return call_via(call, tool, args, kCall);
  };
  using Sub = PreviewCmd::Sub;
  if (c.sub == Sub::Ls) {
    json answer = tool(preview_tools::kPreviewList, {.name = c.name});
    if (c.json) {
      print_json(member(answer, "previews"));
    } else {
      write_out(previews_text(answer));
    }
    return 0;
  }
  const std::string& name = *c.name;
  const preview_tools::PreviewArgs one{.name = name, .number = c.number};
  switch (c.sub) {
    case Sub::Show: {
      json answer = tool(preview_tools::kPreviewGet, one);
      if (c.json) {
        print_json(answer);
      } else {
        write_out(preview_text(answer));
      }
      return 0;
    }
    case Sub::Logs: {
      std::optional<std::uint64_t> id = c.deployment;
      if (!id) {
        const json answer = tool(preview_tools::kPreviewGet, one);
        const json& deployments = list_of(answer, "deployments");
        if (!deployments.empty()) id = unsigned_of(member(deployments[0], "id"));
        if (!id) throw Error::invalid(fmt::format("preview #{} has no deployments", c.number));
      }
      return preview_follow(org, name, c.number, *id, c.follow, call, clock);
    }
    case Sub::Redeploy: {
      json answer = tool(preview_tools::kPreviewRedeploy, {.name = name, .number = c.number});
      std::uint64_t id = unsigned_of(member(member(answer, "deployment"), "id")).value_or(0);
      note(fmt::format("preview #{}: deployment {} queued", c.number, id));
      if (c.detach) return 0;
      return preview_follow(org, name, c.number, id, true, call, clock);
    }
    case Sub::Rm: {
      tool(preview_tools::kPreviewDelete, {.name = name, .number = c.number, .wait = true});
      note(fmt::format("preview #{} of {} removed", c.number, name));
      return 0;
    }
    case Sub::Ls: break;
  }
  return 0;
}

}  // namespace kyv::apps
