// Merging, cleaning and searching log lines, and the log view's keys.
#include "kyv_tui/tui/logs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "fixtures.h"
#include "kyv_tui/tui/app.h"
#include "kyv_tui/tui/ui.h"

namespace {

using namespace kyv_tui::tui;
using app::App;
using app::Key;
using logs::LogLine;

std::uint32_t slot_of(const std::string& instance) {
  return instance == "b" ? 2u : instance == "a" ? 1u : 0u;
}

std::vector<LogLine> merge(std::vector<std::pair<std::string, std::string>> chunks) {
  return logs::merge_logs(chunks, slot_of);
}

const std::string kStamp = "2024-05-01T10:00:00+0000";

TEST(LogMerge, ParsesSplitsAndSortsStably) {
  struct Case {
    std::string in;
    std::vector<LogLine> want;
  } cases[] = {
      {"-- No entries --\n-- x\n--x\n--\n", {{"", "--x", 1}, {"", "--", 1}}},
      {kStamp + " host app[1]: hello: world\n", {{kStamp, "hello: world", 1}}},
      {kStamp + " host message without colon\n", {{kStamp, "message without colon", 1}}},
      {kStamp + " onlyoneblank", {{"", kStamp + " onlyoneblank", 1}}},
      {"2024-05-01T10:00:0 host x: y\n", {{"", "2024-05-01T10:00:0 host x: y", 1}}},  // 18 bytes
      {"2024-05-01 10:00:00+00 host x: y\n", {{"", "2024-05-01 10:00:00+00 host x: y", 1}}},
      {"a\r\nb\n", {{"", "a", 1}, {"", "b", 1}}},
      {"a\n\nb", {{"", "a", 1}, {"", "", 1}, {"", "b", 1}}},
      {"a\r", {{"", "a\xEF\xBF\xBD", 1}}},  // a final CR stays, and is no control on screen
  };
  for (const auto& c : cases) EXPECT_EQ(merge({{"a", c.in}}), c.want) << c.in;

  std::string t1 = "2024-05-01T10:00:01Z", t2 = "2024-05-01T10:00:02Z";
  auto lines = merge({{"b", t2 + " h p: b2\n" + t1 + " h p: b1\n"}, {"a", t1 + " h p: a1\n" + t2 + " h p: a2\nplain\n"},
                      {"gone", t1 + " h p: g1\n"}});
  std::vector<LogLine> want{{"", "plain", 1},   {t1, "b1", 2}, {t1, "a1", 1},
                            {t1, "g1", 0},      {t2, "b2", 2}, {t2, "a2", 1}};
  EXPECT_EQ(lines, want);
}

// Journals usually come in time order and the merge leans on it; whatever
// the order, the lines come out as a stable sort of all of them by stamp
// would put them (ties in chunk order, then line order).
TEST(LogMerge, OrdersLikeAStableSortOfEveryLine) {
  using Chunks = std::vector<std::pair<std::string, std::string>>;
  auto stamp = [](int s) {
    return ::fmt::format("2024-05-01T{:02}:{:02}:{:02}+0000", 10 + s / 3600, s / 60 % 60, s % 60);
  };
  // Lines of one chunk: the seconds of each stamp, -1 for a line without one.
  auto chunk = [&](std::string name, const std::vector<int>& seconds) {
    std::string text;
    for (std::size_t i = 0; i < seconds.size(); ++i) {
      std::string msg = ::fmt::format("{} {}", name, i);
      text += seconds[i] < 0 ? msg : stamp(seconds[i]) + " host app[1]: " + msg;
      text += '\n';
    }
    return std::pair{std::move(name), std::move(text)};
  };
  auto ramp = [](int from, int count, int step) {
    std::vector<int> out;
    for (int i = 0; i < count; ++i) out.push_back(from + i * step);
    return out;
  };
  // `runs` sorted runs of 3 lines each, every run starting before the last.
  auto sawtooth = [](int runs) {
    std::vector<int> out;
    for (int r = runs; r-- > 0;) {
      for (int i = 0; i < 3; ++i) out.push_back(r * 10 + i);
    }
    return out;
  };
  struct Case {
    std::string name;
    Chunks chunks;
  } cases[] = {
      {"interleaved sorted journals",
       {chunk("a", ramp(0, 50, 3)), chunk("b", ramp(1, 50, 3)), chunk("c", ramp(2, 50, 3))}},
      {"equal stamps across journals", {chunk("a", {5, 5, 6, 7}), chunk("b", {5, 6, 6}), chunk("c", {4, 5, 7, 7})}},
      {"a clock step back", {chunk("a", {10, 20, 30, 15, 25, 35}), chunk("b", {12, 22})}},
      {"lines without a stamp", {chunk("a", {3, -1, 4, -1}), chunk("b", {-1, 1, 2})}},
      {"a journal newest first", {chunk("a", ramp(300, 200, -1)), chunk("b", ramp(0, 10, 40))}},
      {"runs at the merge's limit", {chunk("a", sawtooth(64))}},
      {"one run past it", {chunk("a", sawtooth(65))}},
      {"empty journals", {chunk("a", {}), chunk("b", {2, 1}), chunk("c", {})}},
      // ESC sorts before '+' as it comes, after it once cleaned.
      {"a stamp that cleaning changes",
       {{"a", "2024-05-01T10:00:00\x1b h p: x\n"}, {"b", "2024-05-01T10:00:00+ h p: y\n"}}},
  };
  for (const auto& c : cases) {
    // Every line on its own, in chunk order, then the library's stable sort.
    std::vector<LogLine> want;
    for (const auto& [name, text] : c.chunks) {
      for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        auto one = merge({{name, text.substr(at, nl - at)}});
        want.insert(want.end(), one.begin(), one.end());
      }
    }
    std::stable_sort(want.begin(), want.end(), [](const LogLine& x, const LogLine& y) { return x.time < y.time; });
    EXPECT_EQ(merge(c.chunks), want) << c.name;
    // The newest lines alone are the merge's last ones, of every instance
    // or of one.
    for (std::optional<std::uint32_t> slot : {std::optional<std::uint32_t>(), std::optional(1u), std::optional(2u)}) {
      std::vector<LogLine> of;
      std::copy_if(want.begin(), want.end(), std::back_inserter(of),
                   [&](const LogLine& l) { return !slot || l.slot == *slot; });
      for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{7}, of.size(), of.size() + 3}) {
        std::vector<LogLine> tail(of.end() - static_cast<std::ptrdiff_t>(std::min(n, of.size())), of.end());
        EXPECT_EQ(logs::newest_logs(c.chunks, slot_of, n, slot), tail)
            << c.name << ", newest " << n << " of slot " << slot.value_or(0);
      }
    }
  }
}

// Guest output never reaches the terminal raw.
TEST(LogMerge, CleansControlsTabsAndBadUtf8) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\tb", "a       b"},
      {"abcdefgh\tx", "abcdefgh        x"},
      {"日本\tx", "日本    x"},  // wide characters count two columns
      {"\x1b[2Jclear", "\xEF\xBF\xBD[2Jclear"},
      {"\x1b]52;c;aGk=\x07", "\xEF\xBF\xBD]52;c;aGk=\xEF\xBF\xBD"},
      {"del\x7f c1\xc2\x9b", "del\xEF\xBF\xBD c1\xEF\xBF\xBD"},
      {"bad\xff", "bad\xEF\xBF\xBD"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(logs::clean_text(c.in), c.want) << c.in;
  auto lines = merge({{"a", "2024-05-01T10:00:00\x1b[2J h p: x\ty\n"}});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].time, "2024-05-01T10:00:00\xEF\xBF\xBD[2J");
  EXPECT_EQ(lines[0].text, "x       y");
  // A search for a TAB finds nothing: the text holds spaces now.
  EXPECT_TRUE(logs::find_matches(lines[0].text, "\t").empty());
}

TEST(LogSearch, SmartCaseAndSeek) {
  using V = std::vector<std::size_t>;
  EXPECT_EQ(logs::find_matches("ERROR error Err", "err"), (V{0, 6, 12}));
  EXPECT_EQ(logs::find_matches("ERROR error Err", "Err"), (V{12}));
  EXPECT_EQ(logs::find_matches("été ÉTÉ", "É"), (V{6, 9}));
  EXPECT_EQ(logs::find_matches("aaaa", "aa"), (V{0, 2}));
  EXPECT_TRUE(logs::find_matches("abc", "").empty());

  logs::LogView v;
  for (int i = 0; i < 10; ++i) v.lines.push_back({"", i == 2 || i == 7 ? "error" : "ok", 0});
  v.query = "error";
  EXPECT_TRUE(v.seek(true, true));
  EXPECT_EQ(v.scroll, 2u);  // line 7 at the bottom
  EXPECT_FALSE(v.follow);
  EXPECT_TRUE(v.seek(true, false));
  EXPECT_EQ(v.scroll, 7u);
  EXPECT_FALSE(v.seek(true, false));
  EXPECT_EQ(v.scroll, 7u);
  EXPECT_TRUE(v.seek(false, false));
  EXPECT_EQ(v.scroll, 2u);
  EXPECT_FALSE(v.seek(false, false));
  v.scroll = 9;  // at the oldest line
  EXPECT_FALSE(v.seek(true, false));
  v.scroll = 0;
  EXPECT_FALSE(v.seek(false, false));  // at the newest
  v.query.clear();
  EXPECT_FALSE(v.seek(true, true));
}

App logs_app(std::vector<LogLine> lines, logs::LogTarget target = logs::ServiceTarget{"acme/web", "api"}) {
  App a(theme::Theme::colors(), true);
  a.set_overview(kyv_tui_test::sample());
  logs::LogView v;
  v.target = target;
  a.mode = std::move(v);
  a.logs_loaded(target, std::move(lines));
  return a;
}

logs::LogView& view(App& a) { return std::get<logs::LogView>(a.mode); }

void type(App& a, std::string_view s) {
  for (char c : s) a.key(Key::chr(static_cast<char32_t>(c)));
}

TEST(LogView, LoadsAndKeys) {
  std::vector<LogLine> ten;
  for (int i = 0; i < 10; ++i) ten.push_back({"", "line " + std::to_string(i), static_cast<std::uint32_t>(1 + i % 2)});
  App a = logs_app(ten);
  EXPECT_FALSE(view(a).loading);

  // Stale targets are dropped; a paused view keeps its lines in view.
  a.logs_loaded(logs::ServiceTarget{"acme/web", "worker"}, std::vector<LogLine>{});
  EXPECT_EQ(view(a).lines.size(), 10u);
  a.key(Key::chr(U'k'));
  EXPECT_EQ(view(a).scroll, 1u);
  EXPECT_FALSE(view(a).follow);
  auto more = ten;
  for (int i = 0; i < 3; ++i) more.push_back({"", "new", 1});
  a.logs_loaded(logs::ServiceTarget{"acme/web", "api"}, more);
  EXPECT_EQ(view(a).scroll, 4u);
  a.logs_loaded(logs::ServiceTarget{"acme/web", "api"}, std::string("gone"));
  EXPECT_EQ(view(a).error, "gone");
  EXPECT_EQ(view(a).lines.size(), 13u);
  a.key(Key::chr(U'G'));
  EXPECT_TRUE(view(a).follow);
  a.logs_loaded(logs::ServiceTarget{"acme/web", "api"}, ten);
  EXPECT_EQ(view(a).scroll, 0u);
  EXPECT_FALSE(view(a).error);

  // Scrolling is clamped to the shown lines; f toggles follow at the bottom.
  for (int i = 0; i < 30; ++i) a.key(Key::of(Key::PageUp));
  EXPECT_EQ(view(a).scroll, 9u);
  a.key(Key::chr(U'f'));
  EXPECT_TRUE(view(a).follow);
  EXPECT_EQ(view(a).scroll, 0u);
  a.key(Key::chr(U'w'));
  EXPECT_TRUE(view(a).wrap);

  // Search: no match toasts and leaves the view; n/N at the ends say so.
  a.key(Key::chr(U'/'));
  type(a, "zzz");
  a.key(Key::of(Key::Enter));
  EXPECT_EQ(a.last_toast->text, "no match for \"zzz\"");
  EXPECT_EQ(a.last_toast->level, "warn");
  EXPECT_EQ(view(a).scroll, 0u);
  a.key(Key::chr(U'/'));
  type(a, "line 3");
  EXPECT_EQ(view(a).input, "line 3");
  a.key(Key::of(Key::Enter));
  EXPECT_EQ(view(a).query, "line 3");
  EXPECT_EQ(view(a).scroll, 6u);
  a.key(Key::chr(U'n'));
  EXPECT_EQ(a.last_toast->text, "no older match");
  EXPECT_EQ(a.last_toast->level, "info");
  a.key(Key::chr(U'N'));
  EXPECT_EQ(a.last_toast->text, "no newer match");

  // Replicas: 2 shows half; Esc clears the search, then leaves.
  a.key(Key::chr(U'2'));
  EXPECT_EQ(view(a).replica, 2u);
  EXPECT_EQ(view(a).shown().size(), 5u);
  EXPECT_LE(view(a).scroll, 4u);
  a.key(Key::chr(U'a'));
  EXPECT_EQ(view(a).shown().size(), 10u);
  a.key(Key::of(Key::Esc));
  EXPECT_TRUE(view(a).query.empty());
  a.key(Key::of(Key::Esc));
  EXPECT_TRUE(std::holds_alternative<app::mode::Normal>(a.mode));

  // A sandbox's lines are slot 0: "5" shows "no output yet", "a" brings them back.
  App s = logs_app({{"", "hello", 0}}, logs::SandboxTarget{"dev1", false});
  s.key(Key::chr(U'5'));
  widgets::Buffer b(widgets::Rect{0, 0, 60, 10});
  ui::draw(b, s);
  std::string screen = b.text(b.area());
  EXPECT_NE(screen.find("no output yet"), std::string::npos) << screen;
  EXPECT_NE(screen.find("logs · dev1 · replica 5"), std::string::npos) << screen;
  s.key(Key::chr(U'a'));
  widgets::Buffer c(widgets::Rect{0, 0, 60, 10});
  ui::draw(c, s);
  EXPECT_NE(c.text(c.area()).find("hello"), std::string::npos);
  EXPECT_NE(c.text(c.area()).find("● following"), std::string::npos);
}

// The newest lines, sent ahead of the whole answer, fill a view still
// empty and leave it loading; the whole answer takes their place, a view
// paused meanwhile keeping its bottom line.
TEST(LogView, NewestLinesAheadOfTheWholeAnswer) {
  const logs::LogTarget target = logs::ServiceTarget{"acme/web", "api"};
  std::vector<LogLine> all;
  for (int i = 0; i < 50; ++i) all.push_back({"", ::fmt::format("line {:02}", i), 1});
  const std::vector<LogLine> newest(all.end() - 12, all.end());
  auto bottom = [](const App& a) {
    widgets::Buffer b(widgets::Rect{0, 0, 60, 12});
    ui::draw(b, a);
    return b.row(9) + b.row(0);  // the last row of lines, then the title's
  };
  auto opened = [&] {
    logs::LogView v;
    v.target = target;
    return v;
  };
  App a(theme::Theme::colors(), true);
  a.set_overview(kyv_tui_test::sample());
  a.mode = opened();

  a.logs_loaded(logs::ServiceTarget{"acme/web", "worker"}, newest, true);
  EXPECT_TRUE(view(a).lines.empty());
  a.logs_loaded(target, newest, true);
  EXPECT_EQ(view(a).lines, newest);
  EXPECT_TRUE(view(a).loading);
  EXPECT_NE(bottom(a).find("line 49"), std::string::npos) << bottom(a);
  EXPECT_NE(bottom(a).find("loading"), std::string::npos) << bottom(a);
  a.key(Key::chr(U'k'));
  EXPECT_NE(bottom(a).find("line 48"), std::string::npos) << bottom(a);
  a.logs_loaded(target, all);
  EXPECT_EQ(view(a).lines, all);
  EXPECT_FALSE(view(a).loading);
  EXPECT_NE(bottom(a).find("line 48"), std::string::npos) << bottom(a);
  EXPECT_NE(bottom(a).find("paused"), std::string::npos) << bottom(a);

  // A reload's newest lines change nothing: the view holds lines already.
  a.key(Key::chr(U'R'));
  ASSERT_TRUE(view(a).loading);
  a.logs_loaded(target, newest, true);
  EXPECT_EQ(view(a).lines, all);
  // Nor after a failed load, whose error stays until an answer mends it.
  App e(theme::Theme::colors(), true);
  e.mode = opened();
  e.logs_loaded(target, std::string("gone"));
  e.key(Key::chr(U'R'));
  ASSERT_TRUE(view(e).loading);
  e.logs_loaded(target, newest, true);
  EXPECT_TRUE(view(e).lines.empty());
  EXPECT_EQ(view(e).error, "gone");
}

// Keys while only the newest lines are in: a search they settle is made
// at once, one needing older lines waits for the whole answer (no toast
// meanwhile), and a scroll past them is kept until the whole answer
// clamps it.
TEST(LogView, SearchAndScrollBeforeTheWholeAnswer) {
  const logs::LogTarget target = logs::ServiceTarget{"acme/web", "api"};
  std::vector<LogLine> all;
  for (int i = 0; i < 50; ++i) all.push_back({"", ::fmt::format("line {:02}", i), 1});
  const std::vector<LogLine> newest(all.end() - 12, all.end());  // lines 38 to 49
  auto bottom = [](const App& a) {
    widgets::Buffer b(widgets::Rect{0, 0, 60, 12});
    ui::draw(b, a);
    return b.row(9);  // the last row of lines
  };
  using Seek = logs::LogView::Seek;
  struct Case {
    std::string keys;  // '\r' is Enter
    std::vector<Seek> waiting;
    std::uint64_t scroll;  // before the whole answer
    std::string bottom;    // the last row of lines once it is in
    std::optional<std::string> toast;
    bool at_once = false;  // the toast comes before the whole answer
  } cases[] = {
      {"/line 45\r", {}, 4, "line 45", std::nullopt},
      {"/line 45\rN", {}, 4, "line 45", "no newer match", true},
      {"/line 10\r", {Seek::Enter}, 0, "line 10", std::nullopt},
      {"/zzz\r", {Seek::Enter}, 0, "line 49", "no match for \"zzz\""},
      {"/line 3\rnn", {Seek::Older}, 11, "line 37", std::nullopt},
      {"/line 0\rn", {Seek::Enter, Seek::Older}, 0, "line 08", std::nullopt},
      {"/line 0\rnN", {Seek::Enter, Seek::Older, Seek::Newer}, 0, "line 09", std::nullopt},
      {std::string(20, 'k'), {}, 20, "line 29", std::nullopt},
      {std::string(25, 'k') + "/line 1\r", {Seek::Enter}, 25, "line 19", std::nullopt},
      {std::string(80, 'k'), {}, 80, "line 08", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    App a(theme::Theme::colors(), true);
    a.set_overview(kyv_tui_test::sample());
    logs::LogView v;
    v.target = target;
    a.mode = std::move(v);
    a.logs_loaded(target, newest, true);
    for (char ch : c.keys) a.key(ch == '\r' ? Key::of(Key::Enter) : Key::chr(static_cast<char32_t>(ch)));
    EXPECT_EQ(view(a).waiting, c.waiting);
    EXPECT_EQ(view(a).scroll, c.scroll);
    auto toasted = [&] { return a.last_toast && c.toast && a.last_toast->text == *c.toast; };
    EXPECT_EQ(toasted(), c.at_once);
    a.logs_loaded(target, all);
    EXPECT_TRUE(view(a).waiting.empty());
    EXPECT_FALSE(view(a).partial);
    EXPECT_NE(bottom(a).find(c.bottom), std::string::npos) << bottom(a);
    EXPECT_EQ(toasted(), c.toast.has_value());
  }
}

// Only the lines the scroll brings into the window are drawn: the newest
// at the bottom, an error under them, the paused line marked.
TEST(LogView, DrawsTheWindowTheScrollReaches) {
  std::vector<LogLine> hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back({"", (i < 10 ? "line 0" : "line ") + std::to_string(i), 0});
  struct Case {
    std::string name;
    std::uint64_t scroll;
    std::optional<std::string> error;
    std::vector<std::string> rows;  // the first and the last of the window
  } cases[] = {
      {"newest", 0, std::nullopt, {"line 91", "line 99"}},
      {"scrolled", 5, std::nullopt, {"line 86", "line 94"}},
      {"past the oldest", 120, std::nullopt, {"line 00", "line 08"}},
      {"error under the newest", 0, "gone", {"line 92", "✖ gone"}},
      {"error scrolled off", 3, "gone", {"line 89", "line 97"}},
  };
  auto label = [](const std::string& row) {
    for (std::string s : {"line ", "✖ gone"}) {
      if (auto at = row.find(s); at != std::string::npos) return row.substr(at, s == "line " ? 7 : s.size());
    }
    return std::string();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    App a = logs_app(hundred);
    view(a).scroll = c.scroll;
    view(a).follow = false;
    view(a).error = c.error;
    widgets::Buffer b(widgets::Rect{0, 0, 60, 12});
    ui::draw(b, a);
    // A 12-row screen: the key bar, the borders, 9 rows of lines.
    EXPECT_EQ(label(b.row(1)), c.rows.front()) << b.text(b.area());
    EXPECT_EQ(label(b.row(9)), c.rows.back()) << b.text(b.area());
  }

  // A search in a paused view marks the bottom line whole; the matches of
  // the others are marked alone.
  App a = logs_app(hundred);
  view(a).scroll = 2;
  view(a).follow = false;
  view(a).query = "line 9";
  widgets::Buffer b(widgets::Rect{0, 0, 60, 12});
  ui::draw(b, a);
  auto reversed_after_match = [&](std::uint16_t y) {
    auto row = b.row(y);
    auto at = row.find("line 9");
    EXPECT_NE(at, std::string::npos) << row;
    // Column of the digit after the match: the rows are ASCII from the match on.
    auto col = static_cast<std::uint16_t>(widgets::width(row.substr(0, at)) + 6);
    return (b.at(col, y).style.mods & widgets::kReversed) != 0;
  };
  EXPECT_EQ(label(b.row(9)), "line 97");
  EXPECT_TRUE(reversed_after_match(9));
  EXPECT_FALSE(reversed_after_match(8));
}

}  // namespace
