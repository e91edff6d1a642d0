#include "kyv_apps/build/ready.h"

#include <algorithm>

#include <fmt/format.h>

#include "kyv_core/error.h"

namespace kyv_apps::build::ready {

using kyv_core::error::Error;
using namespace std::chrono_literals;

void exec(const kyv_core::sandbox::Sandbox& sandbox, Deadline deadline, kyv_core::clock::Clock& clk) {
  const auto end = std::min(deadline, clk.now() + 300s);
  std::string last;
  for (;;) {
    if (clk.now() >= end)
      throw Error::invalid(fmt::format("build sandbox {} did not accept commands: {}", sandbox.instance_name(), last));
    try {
      kyv_core::exec::ExecOptions opts;
      opts.timeout = 20s;
      auto out = sandbox.exec_stream(std::vector<std::string>{"/bin/true"}, opts).collect_output();
      if (out.exit_code == 0) return;
      last = fmt::format("exit {}", out.exit_code);
    } catch (const Error& e) {
      last = e.message();
    }
    clk.sleep_for(500ms);
  }
}

std::optional<nlohmann::json> ipv4_of(const nlohmann::json& network) {
  if (!network.is_object()) return std::nullopt;
  // nlohmann keeps object members sorted by name.
  for (const auto& [name, iface] : network.items()) {
    if (name == "lo" || !iface.is_object()) continue;
    const auto addrs = iface.find("addresses");
    if (addrs == iface.end() || !addrs->is_array()) continue;
    for (const auto& a : *addrs) {
      if (!a.is_object()) continue;
      const auto family = a.find("family"), scope = a.find("scope");
      if (family != a.end() && *family == "inet" && scope != a.end() && *scope == "global") return a;
    }
  }
  return std::nullopt;
}

void network(const kyv_core::client::Client& client, std::string_view name, std::string_view network,
             Deadline deadline, const LineSink& sink, kyv_core::clock::Clock& clk) {
  const std::string path = fmt::format("/1.0/instances/{}/state", kyv_core::client::encode_query(name));
  const auto now = clk.now();
  const auto left = deadline > now ? std::chrono::duration_cast<std::chrono::seconds>(deadline - now) : 0s;
  const auto ceiling = std::min<std::chrono::seconds>(left, 90s);
  const auto end = now + ceiling;
  for (;;) {
    try {
      const auto state = client.get(path);
      if (auto addr = ipv4_of(state.is_object() && state.contains("network") ? state["network"] : nlohmann::json());
          addr && addr->contains("address") && (*addr)["address"].is_string()) {
        sink(fmt::format("{} has {} on {}", name, (*addr)["address"].get<std::string>(), network));
        return;
      }
    } catch (const Error&) {
      // a failed try; only the end of the wait ends it
    }
    if (clk.now() >= end)
      throw Error::invalid(fmt::format(
          "the build container got no IPv4 address on {0} within {1}s, so nothing it runs can reach the network. "
          "A default-deny host firewall (ufw) is the usual cause: run `sudo kyv host setup`, which lets {0} through "
          "(DHCP, DNS, egress), then build again. Otherwise check that `incus network show {0}` has an ipv4.address "
          "and that the host forwards IPv4",
          network, ceiling.count()));
    clk.sleep_for(2s);
  }
}

}  // namespace kyv_apps::build::ready
