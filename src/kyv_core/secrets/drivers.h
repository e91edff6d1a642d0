// Drivers of the secret store beside its own `local` one (an external
// password manager, a test's in-process fake), in registration order.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyv_core::secrets {

struct SecretMeta;
struct Held;
class Driver;

namespace drivers {

class Registry {
 public:
  // Invalid when a driver of that name (or "local") is there already.
  void add(std::shared_ptr<Driver> driver);
  // Invalid "unknown secrets driver {} (have: {})".
  std::shared_ptr<Driver> get(std::string_view name) const;
  // The first driver holding the entry, with its description.
  std::optional<Held> holder(std::string_view org, std::string_view name) const;
  // What every driver lists of the org, in registration order.
  std::vector<SecretMeta> list(std::string_view org) const;

 private:
  std::vector<std::shared_ptr<Driver>> all() const;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Driver>> drivers_;
};

}  // namespace drivers
}  // namespace kyv_core::secrets
