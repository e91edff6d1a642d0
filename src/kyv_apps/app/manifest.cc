#include "kyv_apps/app/manifest.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/record.h"
#include "kyv_core/text.h"

namespace kyv_apps::app::manifest {

namespace {

std::optional<std::uint64_t> number_at(std::string_view s, std::size_t at) {
  std::uint64_t n = 0;
  std::size_t k = at;
  for (; k < s.size() && s[k] >= '0' && s[k] <= '9' && k - at < 18; ++k) n = n * 10 + static_cast<unsigned>(s[k] - '0');
  if (k == at) return std::nullopt;
  return n;
}

bool word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || static_cast<unsigned char>(c) >= 0x80;
}

// Line and column (from 1) of a byte offset.
std::pair<std::uint64_t, std::uint64_t> place_of(std::string_view text, std::size_t at) {
  std::uint64_t line = 1;
  std::size_t start = 0;
  for (std::size_t k = 0; k < at; ++k) {
    if (text[k] == '\n') {
      ++line;
      start = k + 1;
    }
  }
  return {line, at - start + 1};
}

// The first occurrence of the word standing alone (not inside a longer
// name); failing that, the first occurrence at all.
std::optional<std::size_t> find_word(std::string_view text, std::string_view word) {
  if (word.empty()) return std::nullopt;
  std::optional<std::size_t> any;
  for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    if (!any) any = at;
    bool left = at == 0 || !word_byte(text[at - 1]);
    std::size_t end = at + word.size();
    bool right = end >= text.size() || !word_byte(text[end]);
    if (left && right) return at;
  }
  return any;
}

// The first double-quoted word of a message, its escapes undone.
std::optional<std::string> first_quoted(std::string_view message) {
  auto open = message.find('"');
  if (open == std::string_view::npos) return std::nullopt;
  std::string out;
  for (std::size_t k = open + 1; k < message.size(); ++k) {
    char c = message[k];
    if (c == '\\' && k + 1 < message.size()) {
      out += message[++k];
    } else if (c == '"') {
      return out;
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string Problem::render() const {
  if (!line) return message;
  return fmt::format("line {}: {}", *line, message);
}

nlohmann::json Problem::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  if (line) j["line"] = *line;
  if (column) j["column"] = *column;
  j["message"] = message;
  return j;
}

namespace {

// The first line whose content, after leading blanks and "- " list markers,
// begins with KEY: or "KEY": ; its number and the key's column, from 1.
std::optional<std::pair<std::uint64_t, std::uint64_t>> find_key(std::string_view text, std::string_view key) {
  const std::string plain = fmt::format("{}:", key);
  const std::string quoted = fmt::format("\"{}\":", key);
  std::uint64_t number = 1;
  while (true) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    std::size_t i = 0;
    for (;;) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      if (line.substr(i).starts_with("- ")) {
        i += 2;
        continue;
      }
      break;
    }
    std::string_view rest = line.substr(i);
    if (rest.starts_with(plain) || rest.starts_with(quoted)) return std::make_pair(number, i + 1);
    if (nl == std::string_view::npos) return std::nullopt;
    text.remove_prefix(nl + 1);
    ++number;
  }
}

}  // namespace

Problem locate_any(std::string_view text, std::string_view message) {
  Problem p{std::nullopt, std::nullopt, std::string(message)};
  constexpr std::string_view at_line = " at line ";
  if (auto at = message.find(at_line); at != std::string_view::npos) {
    std::size_t k = at + at_line.size();
    if (auto line = number_at(message, k)) {
      p.line = line;
      while (k < message.size() && message[k] >= '0' && message[k] <= '9') ++k;
      std::string_view rest = message.substr(k);
      for (std::string_view sep : {" column ", ", column "}) {
        if (rest.starts_with(sep)) {
          p.column = number_at(rest, sep.size());
          break;
        }
      }
      return p;
    }
  }
  std::optional<std::string> word;
  constexpr std::string_view unknown = "unknown field `";
  if (auto at = message.find(unknown); at != std::string_view::npos) {
    auto start = at + unknown.size();
    auto end = message.find('`', start);
    if (end != std::string_view::npos) word = std::string(message.substr(start, end - start));
  }
  if (!word) word = first_quoted(message);
  if (word) {
    if (auto key = find_key(text, *word)) {
      p.line = key->first;
      p.column = key->second;
    } else if (auto at = find_word(text, *word)) {
      auto [line, column] = place_of(text, *at);
      p.line = line;
      p.column = column;
    }
  }
  return p;
}

namespace {

// The changed lines of two sequences by Myers' linear-space search for a
// shortest edit script (a middle snake, then each half), the change runs
// then slid as diff slides them, so hunks read as diff's.
class Differ {
 public:
  Differ(const std::vector<std::size_t>& a, const std::vector<std::size_t>& b)
      : a_(a), b_(b), ca_(a.size() + 2, 0), cb_(b.size() + 2, 0) {
    // Only the lines between the common head and tail are compared, as
    // diff reads them.
    std::size_t head = 0;
    while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
    std::size_t tail = 0;
    while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
      ++tail;
    }
    head -= std::min(head, kHorizon);
    tail -= std::min(tail, kHorizon);
    std::vector<std::size_t> ra(a.begin() + static_cast<std::ptrdiff_t>(head),
                                a.end() - static_cast<std::ptrdiff_t>(tail));
    std::vector<std::size_t> rb(b.begin() + static_cast<std::ptrdiff_t>(head),
                                b.end() - static_cast<std::ptrdiff_t>(tail));
    std::vector<char> fa(ra.size() + 2, 0);
    std::vector<char> fb(rb.size() + 2, 0);
    // Lines with no match on the other side are changed whatever the
    // script; lines with very many matches are set aside when they sit
    // among those. The rest is searched.
    std::vector<std::size_t> ia;
    std::vector<std::size_t> ib;
    discard(ra, rb, fa, fb, ia, ib);
    ua_.reserve(ia.size());
    for (auto i : ia) ua_.push_back(ra[i]);
    ub_.reserve(ib.size());
    for (auto j : ib) ub_.push_back(rb[j]);
    std::size_t diags = ua_.size() + ub_.size() + 3;
    fd_.assign(diags, 0);
    bd_.assign(diags, 0);
    off_ = static_cast<std::ptrdiff_t>(ub_.size()) + 1;
    too_expensive_ = 1;
    for (std::size_t d = diags; d != 0; d >>= 2) too_expensive_ <<= 1;
    too_expensive_ = std::max<std::ptrdiff_t>(4096, too_expensive_);
    ua_changed_.assign(ua_.size(), 0);
    ub_changed_.assign(ub_.size(), 0);
    compare(0, static_cast<std::ptrdiff_t>(ua_.size()), 0, static_cast<std::ptrdiff_t>(ub_.size()), false);
    for (std::size_t k = 0; k < ia.size(); ++k) {
      if (ua_changed_[k]) fa[ia[k] + 1] = 1;
    }
    for (std::size_t k = 0; k < ib.size(); ++k) {
      if (ub_changed_[k]) fb[ib[k] + 1] = 1;
    }
    shift(ra, fa, fb);
    shift(rb, fb, fa);
    for (std::size_t i = 0; i < ra.size(); ++i) ca_[head + i + 1] = fa[i + 1];
    for (std::size_t j = 0; j < rb.size(); ++j) cb_[head + j + 1] = fb[j + 1];
  }

  bool a_changed(std::size_t i) const { return ca_[i + 1] != 0; }
  bool b_changed(std::size_t j) const { return cb_[j + 1] != 0; }

 private:
  std::ptrdiff_t& fd(std::ptrdiff_t d) { return fd_[static_cast<std::size_t>(d + off_)]; }
  std::ptrdiff_t& bd(std::ptrdiff_t d) { return bd_[static_cast<std::size_t>(d + off_)]; }
  bool eq(std::ptrdiff_t x, std::ptrdiff_t y) const {
    return ua_[static_cast<std::size_t>(x)] == ub_[static_cast<std::size_t>(y)];
  }

  struct Part {
    std::ptrdiff_t xmid;
    std::ptrdiff_t ymid;
    bool lo_minimal;
    bool hi_minimal;
  };

  Part middle(std::ptrdiff_t xoff, std::ptrdiff_t xlim, std::ptrdiff_t yoff, std::ptrdiff_t ylim, bool minimal) {
    const std::ptrdiff_t dmin = xoff - ylim;
    const std::ptrdiff_t dmax = xlim - yoff;
    const std::ptrdiff_t fmid = xoff - yoff;
    const std::ptrdiff_t bmid = xlim - ylim;
    std::ptrdiff_t fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
    const bool odd = ((fmid - bmid) & 1) != 0;
    constexpr std::ptrdiff_t lo = PTRDIFF_MIN / 2;
    constexpr std::ptrdiff_t hi = PTRDIFF_MAX / 2;
    fd(fmid) = xoff;
    bd(bmid) = xlim;
    std::ptrdiff_t cost = 0;
    while (true) {
      if (fmin > dmin) {
        --fmin;
        fd(fmin - 1) = lo;
      } else {
        ++fmin;
      }
      if (fmax < dmax) {
        ++fmax;
        fd(fmax + 1) = lo;
      } else {
        --fmax;
      }
      for (std::ptrdiff_t d = fmax; d >= fmin; d -= 2) {
        std::ptrdiff_t tlo = fd(d - 1), thi = fd(d + 1);
        std::ptrdiff_t x = tlo < thi ? thi : tlo + 1;
        std::ptrdiff_t y = x - d;
        while (x < xlim && y < ylim && eq(x, y)) ++x, ++y;
        fd(d) = x;
        if (odd && bmin <= d && d <= bmax && bd(d) <= x) return {x, y, true, true};
      }
      if (bmin > dmin) {
        --bmin;
        bd(bmin - 1) = hi;
      } else {
        ++bmin;
      }
      if (bmax < dmax) {
        ++bmax;
        bd(bmax + 1) = hi;
      } else {
        --bmax;
      }
      for (std::ptrdiff_t d = bmax; d >= bmin; d -= 2) {
        std::ptrdiff_t tlo = bd(d - 1), thi = bd(d + 1);
        std::ptrdiff_t x = tlo < thi ? tlo : thi - 1;
        std::ptrdiff_t y = x - d;
        while (xoff < x && yoff < y && eq(x - 1, y - 1)) --x, --y;
        bd(d) = x;
        if (!odd && fmin <= d && d <= fmax && x <= fd(d)) return {x, y, true, true};
      }
      if (minimal || ++cost < too_expensive_) continue;
      // Past the cost a text deserves: split halfway between the furthest
      // points reached from either end.
      std::ptrdiff_t fxybest = -1, fxbest = 0;
      for (std::ptrdiff_t d = fmax; d >= fmin; d -= 2) {
        std::ptrdiff_t x = std::min(fd(d), xlim);
        std::ptrdiff_t y = x - d;
        if (ylim < y) x = ylim + d, y = ylim;
        if (fxybest < x + y) fxybest = x + y, fxbest = x;
      }
      std::ptrdiff_t bxybest = PTRDIFF_MAX, bxbest = 0;
      for (std::ptrdiff_t d = bmax; d >= bmin; d -= 2) {
        std::ptrdiff_t x = std::max(xoff, bd(d));
        std::ptrdiff_t y = x - d;
        if (y < yoff) x = yoff + d, y = yoff;
        if (x + y < bxybest) bxybest = x + y, bxbest = x;
      }
      if ((xlim + ylim) - bxybest < fxybest - (xoff + yoff)) return {fxbest, fxybest - fxbest, true, false};
      return {bxbest, bxybest - bxbest, false, true};
    }
  }

  void compare(std::ptrdiff_t xoff, std::ptrdiff_t xlim, std::ptrdiff_t yoff, std::ptrdiff_t ylim, bool minimal) {
    while (xoff < xlim && yoff < ylim && eq(xoff, yoff)) ++xoff, ++yoff;
    while (xoff < xlim && yoff < ylim && eq(xlim - 1, ylim - 1)) --xlim, --ylim;
    if (xoff == xlim) {
      for (; yoff < ylim; ++yoff) ub_changed_[static_cast<std::size_t>(yoff)] = 1;
    } else if (yoff == ylim) {
      for (; xoff < xlim; ++xoff) ua_changed_[static_cast<std::size_t>(xoff)] = 1;
    } else {
      Part part = middle(xoff, xlim, yoff, ylim, minimal);
      compare(xoff, part.xmid, yoff, part.ymid, part.lo_minimal);
      compare(part.xmid, xlim, part.ymid, ylim, part.hi_minimal);
    }
  }

  // Marks lines of each side that match nothing on the other side, and
  // lines matching very many when they lie inside a run of those; the
  // rest go to the search (their indexes in ia and ib).
  static void discard(const std::vector<std::size_t>& a, const std::vector<std::size_t>& b, std::vector<char>& fa,
                      std::vector<char>& fb, std::vector<std::size_t>& ia, std::vector<std::size_t>& ib) {
    std::map<std::size_t, std::size_t> count_a;
    std::map<std::size_t, std::size_t> count_b;
    for (auto c : a) ++count_a[c];
    for (auto c : b) ++count_b[c];
    auto mark = [](const std::vector<std::size_t>& lines, std::map<std::size_t, std::size_t>& other) {
      std::vector<char> d(lines.size(), 0);
      std::size_t many = 5;
      std::size_t tem = lines.size() / 64;
      while ((tem = tem >> 2) > 0) many *= 2;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        auto it = other.find(lines[i]);
        std::size_t n = it == other.end() ? 0 : it->second;
        if (n == 0) {
          d[i] = 1;
        } else if (n > many) {
          d[i] = 2;
        }
      }
      const std::ptrdiff_t end = static_cast<std::ptrdiff_t>(lines.size());
      auto at = [&](std::ptrdiff_t k) -> char& { return d[static_cast<std::size_t>(k)]; };
      for (std::ptrdiff_t i = 0; i < end; ++i) {
        if (at(i) == 2) {
          at(i) = 0;
        } else if (at(i) != 0) {
          std::ptrdiff_t j = i;
          std::ptrdiff_t provisional = 0;
          for (; j < end; ++j) {
            if (at(j) == 0) break;
            if (at(j) == 2) ++provisional;
          }
          while (j > i && at(j - 1) == 2) at(--j) = 0, --provisional;
          std::ptrdiff_t length = j - i;
          if (provisional * 4 > length) {
            while (j > i) {
              if (at(--j) == 2) at(j) = 0;
            }
          } else {
            std::ptrdiff_t minimum = 1;
            std::ptrdiff_t t = length >> 2;
            while (0 < (t >>= 2)) minimum <<= 1;
            ++minimum;
            std::ptrdiff_t consec = 0;
            for (j = 0, consec = 0; j < length; ++j) {
              if (at(i + j) != 2) {
                consec = 0;
              } else if (minimum == ++consec) {
                j -= consec;
              } else if (minimum < consec) {
                at(i + j) = 0;
              }
            }
            for (j = 0, consec = 0; j < length; ++j) {
              if (j >= 8 && at(i + j) == 1) break;
              if (at(i + j) == 2) {
                consec = 0;
                at(i + j) = 0;
              } else if (at(i + j) == 0) {
                consec = 0;
              } else {
                ++consec;
              }
              if (consec == 3) break;
            }
            i += length - 1;
            for (j = 0, consec = 0; j < length; ++j) {
              if (j >= 8 && at(i - j) == 1) break;
              if (at(i - j) == 2) {
                consec = 0;
                at(i - j) = 0;
              } else if (at(i - j) == 0) {
                consec = 0;
              } else {
                ++consec;
              }
              if (consec == 3) break;
            }
          }
        }
      }
      return d;
    };
    auto da = mark(a, count_b);
    auto db = mark(b, count_a);
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (da[i] == 0) {
        ia.push_back(i);
      } else {
        fa[i + 1] = 1;
      }
    }
    for (std::size_t j = 0; j < b.size(); ++j) {
      if (db[j] == 0) {
        ib.push_back(j);
      } else {
        fb[j + 1] = 1;
      }
    }
  }

  // Slides each run of changes of one side back to merge with the run
  // before it, then forward as far as it goes, and back again to where it
  // last met a run of the other side. The flags carry a zero before and
  // after the lines (index 0 and size + 1).
  static void shift(const std::vector<std::size_t>& eq, std::vector<char>& changed, const std::vector<char>& other) {
    auto ch = [&](std::ptrdiff_t i) -> char& { return changed[static_cast<std::size_t>(i + 1)]; };
    auto oc = [&](std::ptrdiff_t j) { return other[static_cast<std::size_t>(j + 1)] != 0; };
    auto cls = [&](std::ptrdiff_t i) { return eq[static_cast<std::size_t>(i)]; };
    const std::ptrdiff_t end = static_cast<std::ptrdiff_t>(eq.size());
    std::ptrdiff_t i = 0;
    std::ptrdiff_t j = 0;
    while (true) {
      while (i < end && !ch(i)) {
        while (oc(j++)) {
        }
        ++i;
      }
      if (i == end) break;
      std::ptrdiff_t start = i;
      while (ch(++i)) {
      }
      while (oc(j)) ++j;
      std::ptrdiff_t runlength;
      std::ptrdiff_t corresponding;
      do {
        runlength = i - start;
        while (start && cls(start - 1) == cls(i - 1)) {
          ch(--start) = 1;
          ch(--i) = 0;
          while (ch(start - 1)) --start;
          while (oc(--j)) {
          }
        }
        corresponding = oc(j - 1) ? i : end;
        while (i != end && cls(start) == cls(i)) {
          ch(start++) = 0;
          ch(i++) = 1;
          while (ch(i)) ++i;
          while (oc(++j)) corresponding = i;
        }
      } while (runlength != i - start);
      while (corresponding < i) {
        ch(--start) = 1;
        ch(--i) = 0;
        while (oc(--j)) {
        }
      }
    }
  }

  const std::vector<std::size_t>& a_;
  const std::vector<std::size_t>& b_;
  std::vector<char> ca_;
  std::vector<char> cb_;
  static constexpr std::size_t kHorizon = 3;
  std::vector<std::size_t> ua_;
  std::vector<std::size_t> ub_;
  std::vector<char> ua_changed_;
  std::vector<char> ub_changed_;
  std::ptrdiff_t too_expensive_ = 4096;
  std::vector<std::ptrdiff_t> fd_;
  std::vector<std::ptrdiff_t> bd_;
  std::ptrdiff_t off_ = 0;
};

}  // namespace

std::string unified_diff(std::string_view current, std::string_view proposed) {
  auto a = kyv_core::text::split_lines(current);
  auto b = kyv_core::text::split_lines(proposed);
  if (a == b) return "";

  // Lines compared by class: equal lines share a number.
  std::map<std::string_view, std::size_t> classes;
  auto number = [&](const std::vector<std::string_view>& lines) {
    std::vector<std::size_t> out;
    out.reserve(lines.size());
    for (auto l : lines) out.push_back(classes.emplace(l, classes.size() + 1).first->second);
    return out;
  };
  auto ea = number(a);
  auto eb = number(b);
  Differ differ(ea, eb);

  // The script: kept lines pair up; within a change, deletions first.
  struct Op {
    char kind;
    std::size_t ai;  // lines of a before this one
    std::size_t bi;  // lines of b before this one
  };
  std::vector<Op> ops;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && !differ.a_changed(i) && !differ.b_changed(j)) {
      ops.push_back({' ', i++, j++});
      continue;
    }
    while (i < a.size() && differ.a_changed(i)) ops.push_back({'-', i++, j});
    while (j < b.size() && differ.b_changed(j)) ops.push_back({'+', i, j++});
  }

  constexpr std::size_t context = 3;
  std::string out = "--- current\n+++ proposed\n";
  std::size_t k = 0;
  while (k < ops.size()) {
    while (k < ops.size() && ops[k].kind == ' ') ++k;
    if (k == ops.size()) break;
    std::size_t start = k >= context ? k - context : 0;
    // Changes whose gap of kept lines is at most twice the context share
    // a hunk.
    std::size_t end = k;
    while (true) {
      while (end < ops.size() && ops[end].kind != ' ') ++end;
      std::size_t gap = end;
      while (gap < ops.size() && ops[gap].kind == ' ') ++gap;
      if (gap < ops.size() && gap - end <= 2 * context) {
        end = gap;
        continue;
      }
      end = std::min(end + context, ops.size());
      break;
    }
    std::size_t a_count = 0;
    std::size_t b_count = 0;
    for (std::size_t q = start; q < end; ++q) {
      if (ops[q].kind != '+') ++a_count;
      if (ops[q].kind != '-') ++b_count;
    }
    // An empty side is numbered by the line it follows, as diff does.
    std::size_t a_first = ops[start].ai + (a_count == 0 ? 0 : 1);
    std::size_t b_first = ops[start].bi + (b_count == 0 ? 0 : 1);
    out += fmt::format("@@ -{},{} +{},{} @@\n", a_first, a_count, b_first, b_count);
    for (std::size_t q = start; q < end; ++q) {
      out += ops[q].kind;
      out += ops[q].kind == '+' ? b[ops[q].bi] : a[ops[q].ai];
      out += '\n';
    }
    k = end;
  }
  return out;
}

std::string_view to_string(Action a) {
  switch (a) {
    case Action::Created: return "created";
    case Action::Updated: return "updated";
    case Action::Unchanged: return "unchanged";
  }
  return "unchanged";
}

void check_update(const AppSpec& stored, AppSpec& updated) {
  using kyv_core::error::Error;
  if (stored.name != updated.name || stored.project != updated.project || stored.environment != updated.environment) {
    throw Error::invalid("an app's name, project and environment are fixed; create a new app instead");
  }
  const auto* before = stored.source.database();
  auto* after = updated.source.database();
  if ((before == nullptr) != (after == nullptr)) {
    throw Error::invalid("an app cannot become a database or stop being one; create a new app");
  }
  if (!before) return;
  after->normalize(updated.name);
  database::DatabaseSource old = *before;
  old.normalize(stored.name);
  if (old.engine != after->engine || old.database != after->database || old.user != after->user) {
    throw Error::invalid(
        "a database's engine, database and user are fixed (they live in its data volume); restore a backup into a "
        "new database instead");
  }
}

std::expected<AppSpec, Problem> parse(std::string_view text) {
  nlohmann::json value;
  try {
    value = kyv_core::record::json::to_value(kyv_core::record::yaml::parse_tree(text));
  } catch (const kyv_core::error::Error& e) {
    return std::unexpected(locate_any(text, e.message()));
  }
  try {
    AppSpec spec = AppSpec::from_value(value);
    spec.validate();
    return spec;
  } catch (const kyv_core::error::Error& e) {
    return std::unexpected(locate_any(text, e.message()));
  }
}

namespace {

std::size_t member_index(std::string_view key) {
  const auto& keys = AppSpec::table().keys();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return i;
  }
  return keys.size();
}

// Table members first, in table order, then the rest in name order.
void sort_members(std::vector<std::string>& keys) {
  std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    std::size_t ia = member_index(a), ib = member_index(b);
    if (ia != ib) return ia < ib;
    return a < b;
  });
}

}  // namespace

std::string export_yaml(const nlohmann::json& spec) {
  namespace record = kyv_core::record;
  if (!spec.is_object()) return record::yaml::print(record::json::from_value(spec));
  std::vector<std::string> keys;
  for (auto it = spec.begin(); it != spec.end(); ++it) keys.push_back(it.key());
  sort_members(keys);
  record::Node doc = record::Node::map();
  for (const auto& k : keys) doc.add(k, record::json::from_value(spec.at(k)));
  return record::yaml::print(doc);
}

std::string export_yaml(const AppSpec& spec) { return export_yaml(spec.to_value()); }

std::optional<std::string> published_address(std::string_view port) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    auto c = port.find(':', start);
    pieces.push_back(port.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  if (pieces.size() == 2) return fmt::format("127.0.0.1:{}", pieces[0]);
  if (pieces.size() == 3) return fmt::format("{}:{}", pieces[0], pieces[1]);
  return std::nullopt;
}

std::vector<std::string> changed_fields(const nlohmann::json& before, const nlohmann::json& after) {
  std::vector<std::string> out;
  auto value = [](const nlohmann::json& o, const std::string& k) -> const nlohmann::json* {
    if (!o.is_object()) return nullptr;
    auto it = o.find(k);
    return it == o.end() ? nullptr : &*it;
  };
  std::set<std::string> keys;
  for (const auto* o : {&before, &after}) {
    if (!o->is_object()) continue;
    for (auto it = o->begin(); it != o->end(); ++it) keys.insert(it.key());
  }
  for (const auto& k : keys) {
    const auto* a = value(before, k);
    const auto* b = value(after, k);
    if (!a || !b || *a != *b) out.push_back(k);
  }
  sort_members(out);
  return out;
}

}  // namespace kyv_apps::app::manifest
