// Log lines of a stack service or a sandbox: what a log view shows, the
// merge of replica outputs into one time-ordered list, and the smart-case
// search. The view's keys and screen come with the log view itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kyv_tui::tui::logs {

struct LogLine {
  std::string time;  // the stamp word, "" when the line has none
  std::string text;
  std::uint32_t slot = 0;  // 0: unknown instance, and every sandbox line
  bool operator==(const LogLine&) const = default;
};

struct ServiceTarget {
  std::string stack;  // qualified
  std::string service;
  bool operator==(const ServiceTarget&) const = default;
};
struct SandboxTarget {
  std::string name;  // qualified
  bool oci = false;
  bool operator==(const SandboxTarget&) const = default;
};
using LogTarget = std::variant<ServiceTarget, SandboxTarget>;

struct LogView {
  std::vector<LogLine> lines;
  std::string query;
  LogTarget target;
  std::optional<std::string> input;
  std::optional<std::string> error;
  std::optional<std::uint32_t> replica;
  std::optional<std::chrono::steady_clock::time_point> loaded_at;
  std::uint64_t scroll = 0;
  bool follow = true;
  bool wrap = false;
  bool loading = true;
  // The lines are only the newest of the answer under way: its older
  // ones are still to come.
  bool partial = false;
  // The searches the partial lines could not settle, in order, made once
  // the whole answer is in: Enter's (older, then newer, the line in view
  // included), n's (older) or N's (newer).
  enum class Seek : std::uint8_t { Enter, Older, Newer };
  std::vector<Seek> waiting;

  // The lines of the chosen replica, or all of them.
  std::vector<const LogLine*> shown() const;
  // Keeps the scroll within the shown lines.
  void clamp_scroll();
  // Moves the view so the nearest shown line matching `query`, older or
  // newer than the newest line in view (or that line itself when
  // inclusive), becomes the bottom line; false when there is none.
  bool seek(bool older, bool inclusive);
};

using SlotOf = std::function<std::uint32_t(const std::string& instance)>;

// The chunks' lines, parsed (journal short-iso stamps recognised, "-- "
// markers dropped), made safe for the terminal (see clean_text) and sorted
// stably by stamp.
std::vector<LogLine> merge_logs(const std::vector<std::pair<std::string, std::string>>& chunks,
                                const SlotOf& slot_of);
// The last `count` lines of what merge_logs gives for the same chunks, in
// its order; with `slot`, the last `count` of that instance's. Only those
// lines are cleaned and copied, so a view's first screen need not wait
// for the merge of every line.
std::vector<LogLine> newest_logs(const std::vector<std::pair<std::string, std::string>>& chunks,
                                 const SlotOf& slot_of, std::size_t count,
                                 std::optional<std::uint32_t> slot = std::nullopt);
// Guest output as the screen may show it: invalid UTF-8 decoded lossily,
// TAB expanded to the next multiple of 8 columns, every other C0 or C1
// control and DEL as U+FFFD, so that no escape sequence, CR or BEL reaches
// the user's terminal and widths stay right.
std::string clean_text(std::string_view text);
// Start offsets of the non-overlapping matches; case-sensitive only when
// the query holds an upper-case character.
std::vector<std::size_t> find_matches(std::string_view haystack, std::string_view query);

}  // namespace kyv_tui::tui::logs
