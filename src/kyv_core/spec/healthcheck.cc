/*
 * Reads docker compose's healthcheck block and turns it into a probe that can be run. The table
 * keeps the block nearly as written, with durations as text, so a bad duration or test form passes
 * the reader and comes to light in probe(). probe() settles the command first, then parses the
 * durations and fills in defaults, and works out the grace last because it depends on interval and
 * retries.
 */
#include "kyv_core/spec/healthcheck.h"

#include <fmt/format.h>

#include "kyv_core/flex.h"

namespace kyv_core::spec {

using record::field;
using record::Json;
using record::Node;
using record::Reader;
using record::Schema;

namespace {

// Reads and writes the `test` field. A shell line is folded into list form on reading, so it is
// written back as a list and not as the string it came from; an empty list is not written.
struct TestField {
  std::vector<std::string> read(const Node& n, Reader& r) const { return health_test(n, r); }
  Node write(const std::vector<std::string>& v) const { return record::Codec<std::vector<std::string>>::write(v); }
  Json schema(Schema& s) const { return Schema::nullable(record::Codec<flex::Command>::schema(s)); }
  bool skip(const std::vector<std::string>& v) const { return v.empty(); }
};

// The default stands in only for a missing field. Text that does not parse gives the parser's
// message and never falls back to the default.
std::expected<std::chrono::nanoseconds, std::string> duration(const std::optional<std::string>& text,
                                                              std::chrono::nanoseconds absent) {
  if (!text) return absent;
  auto d = flex::parse_duration(*text);
  if (!d) return std::unexpected(d.error());
  return d->to_nanos();
}

}  // namespace

// The string "curl -f localhost" becomes [CMD-SHELL, "curl -f localhost"], while a list keeps its
// words, numbers turned into text. The first word is not checked here; probe() does that.
std::vector<std::string> health_test(const Node& n, Reader& r) {
  auto c = record::Codec<flex::Command>::read(n, r);
  if (auto* line = std::get_if<std::string>(&c.value)) return {"CMD-SHELL", std::move(*line)};
  std::vector<std::string> out;
  for (auto& s : std::get<std::vector<flex::Scalar>>(c.value)) out.push_back(std::move(s).into_string());
  return out;
}

const record::Table<Healthcheck>& Healthcheck::table() {
  static const record::Table<Healthcheck> t(
      "Healthcheck",
      {
          field("test", &Healthcheck::test, TestField{})
              .describe("`[CMD, argv...]`, `[CMD-SHELL, \"a shell line\"]`, a plain string (a shell\n"
                        "line), or `[NONE]`. Runs in the guest as the service's `user`."),
          field("interval", &Healthcheck::interval, flex::opt_string).describe("Time between checks. Default `30s`."),
          field("timeout", &Healthcheck::timeout, flex::opt_string).describe("One check's deadline. Default `30s`."),
          field("retries", &Healthcheck::retries).describe("Consecutive failures before unhealthy. Default 3."),
          field("start_period", &Healthcheck::start_period, flex::opt_string)
              .describe("Grace after a start during which failures do not count. Unset, a\n"
                        "replica that has not yet passed gets `interval * retries * 2`\n"
                        "(60s to 5m) before its failures count; one that has passed, none."),
          field("start_interval", &Healthcheck::start_interval, flex::opt_string)
              .describe("Time between checks during `start_period`. Default `5s`."),
          field("disable", &Healthcheck::disable, flex::bool_)
              .omit_if([](const Healthcheck& h) { return !h.disable; })
              .describe("Turn off a healthcheck set in another file."),
      },
      // One number and one unit: the duration reader takes no compound form.
      "docker compose's `healthcheck:`. Durations are strings (`30s`, `90s`).");
  return t;
}

std::chrono::nanoseconds HealthProbe::default_grace(std::chrono::nanoseconds interval, std::uint32_t retries) {
  using std::chrono::seconds;
  // The product is taken in 128 bits because 64-bit nanoseconds times a 32-bit count can overflow
  // 64 bits. A negative interval counts as zero.
  const auto ns = static_cast<unsigned __int128>(interval.count() < 0 ? 0 : interval.count());
  const unsigned __int128 product = ns * retries;
  const auto thirty = static_cast<unsigned __int128>(std::chrono::nanoseconds(seconds(30)).count());
  const auto cap = static_cast<unsigned __int128>(std::chrono::nanoseconds(seconds(300)).count());
  // The undoubled product is compared with 30s, so the result is never under 60s. 5s x 3 = 15s
  // gives 60s, 30s x 3 = 90s gives 180s, and 60s x 3 = 180s would give 360s and is cut to 300s.
  if (product < thirty) return seconds(60);
  const unsigned __int128 twice = product * 2;
  if (twice > cap) return seconds(300);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(twice));
}

std::expected<std::optional<HealthProbe>, std::string> Healthcheck::probe() const {
  using std::chrono::seconds;
  // Tested before anything else, so a block that only says disable is valid without a test, and
  // its other fields go unchecked.
  if (disable) return std::nullopt;
  if (test.empty()) return std::unexpected(std::string("healthcheck needs a test"));
  HealthProbe p;
  const std::string& form = test.front();
  if (form == "CMD") {
    if (test.size() == 1) return std::unexpected(std::string("healthcheck test has no command"));
    p.argv.assign(test.begin() + 1, test.end());
  } else if (form == "NONE") {
    return std::nullopt;
  } else if (form == "CMD-SHELL") {
    // Only test[1] is passed to the shell, so a longer list is refused rather than losing its
    // further words.
    if (test.size() != 2) return std::unexpected(std::string("CMD-SHELL takes exactly one shell line"));
    p.argv = {"/bin/sh", "-c", test[1]};
  } else {
    return std::unexpected(fmt::format(
        "healthcheck test must start with CMD, CMD-SHELL or NONE, not {} (a plain string is a shell line)",
        record::message::quoted(form)));
  }
  // The first duration that fails to parse ends the function, so the order of these steps decides
  // which message a block with several bad ones gets.
  auto iv = duration(interval, seconds(30));
  if (!iv) return std::unexpected(iv.error());
  p.interval = *iv;
  // Zero retries are raised to 1; a missing value means 3.
  p.retries = retries ? (*retries == 0 ? 1 : *retries) : 3;
  auto sp = duration(start_period, seconds(0));
  if (!sp) return std::unexpected(sp.error());
  p.start_period = *sp;
  auto to = duration(timeout, seconds(30));
  if (!to) return std::unexpected(to.error());
  p.timeout = *to;
  auto si = duration(start_interval, seconds(5));
  if (!si) return std::unexpected(si.error());
  p.start_interval = *si;
  // Tests whether start_period was given, not its value: an explicit "0s" means no grace, while a
  // missing one gets the computed default.
  p.grace = start_period ? p.start_period : HealthProbe::default_grace(p.interval, p.retries);
  return p;
}

}  // namespace kyv_core::spec
