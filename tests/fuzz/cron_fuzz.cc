// libFuzzer target for the cron dialect of jobs and backup schedules: the
// input's first line is the time zone, the rest the expression. Any text is
// a schedule or an Invalid refusal, never a crash; a schedule's next
// firings are strictly later each time, and the stamps of a firing read
// back as it.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "kyv_core/cron.h"
#include "kyv_core/error.h"
#include "support.h"

namespace cron = kyv_core::cron;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = kyv_fuzz::bytes_of(data, size);
  const auto nl = input.find('\n');
  const std::string_view zone = input.substr(0, nl);
  const std::string_view expr = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  (void)cron::parse_compact_utc(input);
  try {
    cron::validate_name("job", input);
  } catch (const kyv_core::error::Error&) {
  }
  try {
    (void)cron::parse_grace(std::string(expr));
  } catch (const kyv_core::error::Error&) {
  }
  try {
    const cron::Schedule s = cron::Schedule::parse_in(expr, cron::parse_offset(zone));
    std::int64_t t = 1700000000;
    for (int i = 0; i < 3; ++i) {
      auto next = s.next_after(t);
      if (!next) break;
      if (*next <= t) std::abort();
      if (cron::parse_compact_utc(cron::compact_utc(*next)) != *next) std::abort();
      (void)cron::rfc3339(*next);
      t = *next;
    }
  } catch (const kyv_core::error::Error& e) {
    if (e.kind() != kyv_core::error::Kind::Invalid) std::abort();
  }
  return 0;
}
