#include "kyv_daemon/stack_deploy/stack_images.h"

#include <atomic>
#include <exception>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "kyv_core/error.h"

namespace kyv_daemon::daemon::stack_deploy::stack_images {

using kyv_core::error::Error;

namespace {

// One lookup's outcome: nothing, a warning, or the refusal's text.
struct Outcome {
  std::optional<std::string> warning;
  std::optional<std::string> error;
};

Outcome run_one(const std::string& image, const kyv_core::image_check::ProbeFn& lookup) {
  Outcome o;
  try {
    o.warning = kyv_core::image_check::check(image, lookup);
  } catch (const Error& e) {
    o.error = e.kind() == kyv_core::error::Kind::Invalid ? e.message()
                                                          : fmt::format("image check failed: {}", e.message());
  } catch (const std::exception& e) {
    o.error = fmt::format("image check failed: {}", e.what());
  } catch (...) {
    o.error = "image check failed: unknown failure";
  }
  return o;
}

}  // namespace

std::vector<std::string> check_with(const kyv_core::stack::StackDef& next, const kyv_core::stack::StackDef* current,
                                    const kyv_core::image_check::ProbeFn& lookup) {
  std::vector<std::pair<std::string, std::string>> pairs;  // (service, image), by service name
  for (const auto& [service, spec] : next.file.services) {
    if (current) {
      auto it = current->file.services.find(service);
      if (it != current->file.services.end() && it->second.image == spec.image) continue;
    }
    pairs.emplace_back(service, spec.image);
  }
  if (pairs.empty()) return {};

  // A fixed pool takes the lookups in order; each outcome has its own slot,
  // so they come back in service-name order whatever order they finish in.
  std::vector<Outcome> outcomes(pairs.size());
  std::atomic<std::size_t> next_index{0};
  auto worker = [&] {
    for (std::size_t i = next_index.fetch_add(1); i < pairs.size(); i = next_index.fetch_add(1)) {
      outcomes[i] = run_one(pairs[i].second, lookup);
    }
  };
  const std::size_t n = std::min(kMaxLookups, pairs.size());
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    try {
      threads.emplace_back(worker);
    } catch (const std::system_error&) {
      // Fewer threads than wanted: those started take the rest; with none
      // at all the calling thread does the lookups itself.
      break;
    }
  }
  if (threads.empty()) worker();
  for (auto& t : threads) t.join();

  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (outcomes[i].error) {
      errors.push_back(fmt::format("service {}: {}", pairs[i].first, *outcomes[i].error));
    } else if (outcomes[i].warning) {
      warnings.push_back(fmt::format("service {}: {}", pairs[i].first, *outcomes[i].warning));
    }
  }
  if (!errors.empty()) {
    std::string joined;
    for (const auto& e : errors) {
      if (!joined.empty()) joined += "; ";
      joined += e;
    }
    throw Error::invalid(joined);
  }
  return warnings;
}

std::vector<std::string> check(const kyv_core::stack::StackDef& next, const kyv_core::stack::StackDef* current,
                               const kyv_core::image_check::ProbeOptions& options) {
  return check_with(next, current, [&options](std::string_view image) {
    return kyv_core::image_check::probe(image, std::chrono::seconds(15), options);
  });
}

}  // namespace kyv_daemon::daemon::stack_deploy::stack_images
