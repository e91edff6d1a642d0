#include "kyv_core/secrets/drivers.h"

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/secrets.h"
#include "kyv_core/text.h"

namespace kyv_core::secrets {

using error::Error;

std::optional<Description> Driver::describe(std::string_view org, std::string_view name) const {
  try {
    return Description{std::string(this->name()), version(org, name), 0};
  } catch (const Error& e) {
    if (e.is_not_found()) return std::nullopt;
    throw;
  }
}

std::uint64_t Driver::refresh(std::string_view org, std::string_view name) const { return version(org, name); }

namespace drivers {

void Registry::add(std::shared_ptr<Driver> driver) {
  std::lock_guard<std::mutex> l(mu_);
  bool taken = driver->name() == Secrets::kLocalDriver;
  for (const auto& d : drivers_) taken = taken || d->name() == driver->name();
  if (taken) throw Error::invalid(fmt::format("secrets driver {} is registered already", text::quote(driver->name())));
  drivers_.push_back(std::move(driver));
}

std::shared_ptr<Driver> Registry::get(std::string_view name) const {
  std::lock_guard<std::mutex> l(mu_);
  std::string have(Secrets::kLocalDriver);
  for (const auto& d : drivers_) {
    if (d->name() == name) return d;
    have += ", ";
    have += d->name();
  }
  throw Error::invalid(fmt::format("unknown secrets driver {} (have: {})", text::quote(name), have));
}

std::optional<Description> Registry::holder(std::string_view org, std::string_view name) const {
  std::vector<std::shared_ptr<Driver>> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    all = drivers_;
  }
  for (const auto& d : all) {
    if (auto desc = d->describe(org, name)) return desc;
  }
  return std::nullopt;
}

}  // namespace drivers

void Secrets::add_driver(std::shared_ptr<Driver> driver) { drivers_->add(std::move(driver)); }

std::vector<std::expected<std::uint64_t, Error>> Secrets::versions_in(std::string_view driver, std::string_view org,
                                                                      const std::vector<std::string>& names) const {
  std::vector<std::expected<std::uint64_t, Error>> out;
  const Driver* d = nullptr;
  std::optional<Error> refused;
  try {
    d = &this->driver(driver);
  } catch (const Error& e) {
    refused = e;
  }
  for (const auto& n : names) {
    if (refused) {
      out.emplace_back(std::unexpected(*refused));
      continue;
    }
    try {
      out.emplace_back(d->version(org, n));
    } catch (const Error& e) {
      out.emplace_back(std::unexpected(e));
    }
  }
  return out;
}

std::uint64_t Secrets::refresh_in(std::string_view driver, std::string_view org, std::string_view name) const {
  return this->driver(driver).refresh(org, name);
}

}  // namespace kyv_core::secrets
