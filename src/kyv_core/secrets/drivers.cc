/*
 * Keeps the registered secrets drivers in order of registration and sends calls on Secrets to one
 * of them by name. Searches across drivers work on a snapshot of the list, so a driver added
 * meanwhile is not seen until the next call. Failures travel as thrown Errors, except in the batch
 * version lookup, which returns them as values.
 */
#include "kyv_core/secrets/drivers.h"

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/secrets.h"
#include "kyv_core/text.h"

namespace kyv_core::secrets {

using error::Error;

namespace drivers {

void Registry::add(std::shared_ptr<Driver> driver) {
  std::lock_guard<std::mutex> l(mu_);
  // Starting from this test keeps the local driver's name reserved even while the registry is
  // empty.
  bool taken = driver->name() == Secrets::kLocalDriver;
  // name() runs under the non-recursive mu_, so a driver's name() must not call back into the
  // registry.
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

// A copy, so no driver is called under the registry's lock.
std::vector<std::shared_ptr<Driver>> Registry::all() const {
  std::lock_guard<std::mutex> l(mu_);
  return drivers_;
}

std::optional<Held> Registry::holder(std::string_view org, std::string_view name) const {
  for (const auto& d : all()) {
    // The earliest registered driver that has the secret wins; an exception from inspect ends the
    // search.
    if (auto meta = d->inspect(org, name)) return Held{d, std::move(*meta)};
  }
  return std::nullopt;
}

std::vector<SecretMeta> Registry::list(std::string_view org) const {
  std::vector<SecretMeta> out;
  for (const auto& d : all()) {
    // Nothing is merged: a name held by two drivers appears twice.
    for (auto& m : d->list(org)) out.push_back(std::move(m));
  }
  return out;
}

}  // namespace drivers

void Secrets::with_driver(std::shared_ptr<Driver> driver) { drivers_->add(std::move(driver)); }

// Results match names by index: if only the second of three lookups throws Error, slots 0 and 2
// still hold versions.
std::vector<std::expected<std::uint64_t, Error>> Secrets::versions_in(std::string_view driver, std::string_view org,
                                                                      const std::vector<std::string>& names) const {
  std::vector<std::expected<std::uint64_t, Error>> out;
  std::shared_ptr<Driver> d;
  std::optional<Error> refused;
  try {
    d = shared_driver(driver);
  } catch (const Error& e) {
    refused = e;
  }
  for (const auto& n : names) {
    // d is null once refused is set, so this check must precede d->version.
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
  return shared_driver(driver)->refresh(org, name);
}

}  // namespace kyv_core::secrets
