#include "kyv_daemon/servers/monitor.h"

#include <limits>

#include "kyv_server/servers.h"

namespace kyv_daemon::daemon::servers {

namespace {

using kyv_server::servers::Servers;
using nlohmann::json;

class ServersFleet final : public host_monitor::Fleet {
 public:
  explicit ServersFleet(std::shared_ptr<const Servers> fleet) : fleet_(std::move(fleet)) {}

  std::vector<Record> records() const override {
    std::vector<Record> out;
    for (const auto& r : fleet_->records()) {
      out.push_back({r.name, r.vm ? std::optional<std::string>(r.vm->org.str()) : std::nullopt});
    }
    return out;
  }

  Health health(const std::string& name) const override {
    const auto h = fleet_->health(name);
    Health out;
    out.state = std::string(kyv_server::servers::health::name(h.state));
    if (h.last_ok && *h.last_ok <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out.last_ok = static_cast<std::int64_t>(*h.last_ok);
    }
    out.last_heartbeat = h.heartbeat;
    return out;
  }

  json call(const std::string& name, const std::string& path, const json& body,
            std::chrono::milliseconds limit) const override {
    return fleet_->client(name).internal("POST", path, body, limit);
  }

 private:
  std::shared_ptr<const Servers> fleet_;
};

}  // namespace

std::shared_ptr<const host_monitor::Fleet> monitor_fleet(std::shared_ptr<const Servers> fleet) {
  return std::make_shared<const ServersFleet>(std::move(fleet));
}

}  // namespace kyv_daemon::daemon::servers
