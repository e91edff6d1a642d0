// incusd-sim-journalctl: the guest's /usr/bin/journalctl in the simulator.
// It reads the journals that incusd-sim-systemctl writes for its units:
// the last N entries of the units named with -u (of every unit without
// one), merged by time as journald shows them, in the short-iso or cat
// form, and follow mode, which prints new entries until it is killed.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "systemd/state.h"

extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

namespace sd = incusd_sim::systemd;
using namespace std::chrono_literals;

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

std::string hostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

// Every unit with a journal, by name.
std::vector<std::string> journaled_units(const sd::Paths& paths) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(paths.journal_dir(), ec))
    if (entry.is_regular_file(ec)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// What the units' journals hold past each one's offset (moved past it),
// merged by time; entries of the same microsecond keep the order of the
// units and of their journals.
std::vector<sd::JournalEntry> read_merged(const sd::Paths& paths, const std::vector<std::string>& units,
                                          std::map<std::string, std::uint64_t>& offsets) {
  std::vector<sd::JournalEntry> out;
  for (const auto& unit : units) {
    auto more = sd::journal_read(paths, unit, &offsets[unit]);
    std::move(more.begin(), more.end(), std::back_inserter(out));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.usec < b.usec; });
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  sd::Paths paths;
  if (const char* root = std::getenv("INCUSD_SIM_SYSTEMD_ROOT")) paths.root = root;
  std::signal(SIGPIPE, SIG_DFL);
  std::vector<std::string> units;
  std::optional<std::uint64_t> lines;
  std::string output = "short";
  bool follow = false;
  auto take = [&](int& i, const std::string& opt) -> std::optional<std::string> {
    if (i + 1 >= argc) return std::nullopt;
    (void)opt;
    return std::string(argv[++i]);
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::optional<std::string> v;
    if (a == "-u" || a == "--unit") {
      if (!(v = take(i, a))) return fail("journalctl: option requires an argument -- 'u'");
      units.push_back(*v);
    } else if (a.starts_with("--unit=")) {
      units.push_back(a.substr(7));
    } else if (a == "-n" || a == "--lines") {
      if (!(v = take(i, a))) return fail("journalctl: option requires an argument -- 'n'");
      char* end = nullptr;
      unsigned long long n = std::strtoull(v->c_str(), &end, 10);
      if (v->empty() || *end != '\0') return fail(fmt::format("Failed to parse lines '{}'", *v));
      lines = n;
    } else if (a == "-o" || a == "--output") {
      if (!(v = take(i, a))) return fail("journalctl: option requires an argument -- 'o'");
      output = *v;
    } else if (a.starts_with("--output=")) {
      output = a.substr(9);
    } else if (a == "-f" || a == "--follow") {
      follow = true;
    } else if (a == "--no-pager" || a == "-q" || a == "--quiet") {
      continue;
    } else {
      return fail(fmt::format("journalctl: unrecognized option '{}'", a));
    }
  }
  if (output != "short" && output != "short-iso" && output != "cat") {
    return fail(fmt::format("Failed to parse output format '{}'.", output));
  }
  // No -u: the whole journal, every unit's, and in follow mode also those
  // that appear later.
  const bool every_unit = units.empty();
  for (auto& u : units)
    if (u.find('.') == std::string::npos) u += ".service";
  std::sort(units.begin(), units.end());
  units.erase(std::unique(units.begin(), units.end()), units.end());
  std::string host = hostname();
  auto print = [&](const sd::JournalEntry& e) {
    std::string line = output == "cat" ? e.message : sd::format_short_iso(e, host);
    line += '\n';
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) std::exit(1);
  };

  std::map<std::string, std::uint64_t> offsets;
  std::vector<sd::JournalEntry> entries = read_merged(paths, every_unit ? journaled_units(paths) : units, offsets);
  // Without -n everything is shown, but follow mode starts with the last ten.
  std::uint64_t n = lines.value_or(follow ? 10 : entries.size());
  std::size_t from = entries.size() > n ? entries.size() - static_cast<std::size_t>(n) : 0;
  for (std::size_t i = from; i < entries.size(); ++i) print(entries[i]);
  if (!follow) {
    if (entries.empty() && lines.value_or(1) > 0) std::puts("-- No entries --");
    return 0;
  }
  std::fflush(stdout);
  for (;;) {
    std::this_thread::sleep_for(100ms);
    auto more = read_merged(paths, every_unit ? journaled_units(paths) : units, offsets);
    for (const auto& e : more) print(e);
    if (!more.empty()) std::fflush(stdout);
  }
}
