#include "systemd/state.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace incusd_sim::systemd {

namespace fs = std::filesystem;

bool valid_unit_name(std::string_view name) {
  std::string_view suffix = name.ends_with(".path") ? ".path" : ".service";
  if (name.size() <= suffix.size() || !name.ends_with(suffix) || name.size() > 255) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '-' ||
              c == '_' || c == '.' || c == '\\' || c == '@';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

void write_file_atomic(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  fs::path tmp = path;
  tmp += fmt::format(".tmp{}", ::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error(fmt::format("cannot write {}", tmp.string()));
  }
  fs::rename(tmp, path);
}

void daemon_reload(const Paths& p) {
  fs::create_directories(p.loaded_dir());
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(p.loaded_dir(), ec)) {
    std::string name = e.path().filename().string();
    if (!fs::exists(p.unit_dir() / name)) fs::remove(e.path(), ec);
  }
  for (const auto& e : fs::directory_iterator(p.unit_dir(), ec)) {
    std::string name = e.path().filename().string();
    if (!valid_unit_name(name) || !e.is_regular_file()) continue;
    if (auto text = read_file(e.path())) write_file_atomic(p.loaded_dir() / name, *text);
  }
}

std::optional<std::string> loaded_unit(const Paths& p, std::string_view unit) {
  if (!valid_unit_name(unit)) return std::nullopt;
  return read_file(p.loaded_dir() / std::string(unit));
}

bool need_daemon_reload(const Paths& p, std::string_view unit) {
  if (!valid_unit_name(unit)) return false;
  return loaded_unit(p, unit) != read_file(p.unit_dir() / std::string(unit));
}

std::uint64_t process_start(pid_t pid) {
  auto stat = read_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return 0;
  // The command name may hold blanks and parentheses; fields follow the last ')'.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat->substr(close + 2));
  std::string field;
  // Field 3 is the first after the name; the start time is field 22.
  for (int i = 3; i <= 22; ++i) {
    if (!(in >> field)) return 0;
  }
  return std::strtoull(field.c_str(), nullptr, 10);
}

std::string boot_id() { return std::to_string(process_start(1)); }

UnitState read_state(const Paths& p, std::string_view unit) {
  UnitState s;
  auto text = read_file(p.units_dir() / std::string(unit));
  if (!text) return s;
  std::istringstream in(*text);
  std::string line;
  UnitState r;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq);
    std::string v = line.substr(eq + 1);
    if (k == "active") r.active = v;
    else if (k == "supervisor") r.supervisor = static_cast<pid_t>(std::atoi(v.c_str()));
    else if (k == "supervisor_start") r.supervisor_start = std::strtoull(v.c_str(), nullptr, 10);
    else if (k == "main") r.main_pid = static_cast<pid_t>(std::atoi(v.c_str()));
    else if (k == "boot") r.boot = v;
    else if (k == "restarts") r.restarts = static_cast<std::uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
  }
  // A failed unit stays failed until it is started again, also across a
  // boot; anything else from another boot has no processes any more.
  if (r.boot != boot_id() && r.active != "failed") return s;
  if (r.active != "failed" && r.active != "inactive" && !supervisor_alive(r)) {
    r.active = "failed";
  }
  return r;
}

void write_state(const Paths& p, std::string_view unit, const UnitState& s) {
  write_file_atomic(p.units_dir() / std::string(unit),
                    fmt::format("active={}\nsupervisor={}\nsupervisor_start={}\nmain={}\nboot={}\nrestarts={}\n",
                                s.active, s.supervisor, s.supervisor_start, s.main_pid, s.boot, s.restarts));
}

bool supervisor_alive(const UnitState& s) {
  if (s.supervisor <= 0 || s.boot != boot_id()) return false;
  if (::kill(s.supervisor, 0) != 0 && errno != EPERM) return false;
  return process_start(s.supervisor) == s.supervisor_start;
}

namespace {

std::string escape_message(std::string_view m) {
  std::string out;
  for (char c : m) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescape_message(std::string_view m) {
  std::string out;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (m[i] == '\\' && i + 1 < m.size()) {
      out += m[i + 1] == 'n' ? '\n' : m[i + 1];
      ++i;
    } else {
      out += m[i];
    }
  }
  return out;
}

}  // namespace

void journal_append(const Paths& p, std::string_view unit, std::string_view ident, pid_t pid,
                    std::string_view message) {
  std::error_code ec;
  fs::create_directories(p.journal_dir(), ec);
  auto usec = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  std::string line = fmt::format("{}\t{}\t{}\t{}\n", usec, ident, pid, escape_message(message));
  fs::path path = p.journal_dir() / std::string(unit);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

std::vector<JournalEntry> journal_read(const Paths& p, std::string_view unit, std::uint64_t* offset) {
  std::vector<JournalEntry> out;
  auto text = read_file(p.journal_dir() / std::string(unit));
  if (!text) return out;
  std::size_t pos = offset ? static_cast<std::size_t>(*offset) : 0;
  if (pos > text->size()) pos = 0;
  while (pos < text->size()) {
    std::size_t nl = text->find('\n', pos);
    if (nl == std::string::npos) break;
    std::string_view line(text->data() + pos, nl - pos);
    pos = nl + 1;
    std::size_t t1 = line.find('\t');
    std::size_t t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
    std::size_t t3 = t2 == std::string_view::npos ? t2 : line.find('\t', t2 + 1);
    if (t3 == std::string_view::npos) continue;
    JournalEntry e;
    e.usec = std::strtoull(std::string(line.substr(0, t1)).c_str(), nullptr, 10);
    e.ident = std::string(line.substr(t1 + 1, t2 - t1 - 1));
    e.pid = static_cast<pid_t>(std::atoi(std::string(line.substr(t2 + 1, t3 - t2 - 1)).c_str()));
    e.message = unescape_message(line.substr(t3 + 1));
    out.push_back(std::move(e));
  }
  if (offset) *offset = pos;
  return out;
}

std::string format_short_iso(const JournalEntry& e, std::string_view hostname) {
  std::time_t secs = static_cast<std::time_t>(e.usec / 1'000'000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S+0000", &tm);
  return fmt::format("{} {} {}[{}]: {}", stamp, hostname, e.ident, e.pid, e.message);
}

}  // namespace incusd_sim::systemd
