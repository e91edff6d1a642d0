// Drawing one frame of the dashboard from the state: the screen regions,
// pane and modal frames, the key bar, the item list, the sandbox detail,
// the welcome pane, the event feed and the overlays. Nothing is kept
// between frames.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyv_tui/tui/app.h"
#include "kyv_tui/tui/logs.h"
#include "kyv_tui/tui/model.h"
#include "kyv_tui/tui/theme.h"
#include "kyv_tui/tui/widgets.h"

namespace kyv_tui::tui::ui {

using widgets::Buffer;
using widgets::Line;
using widgets::Rect;

struct Regions {
  Rect header, sidebar, main, events, keys;
};

Regions regions(const Rect& area);
widgets::Block pane(const app::App& app, std::string_view title, bool focused);
widgets::Block modal(const app::App& app, std::string_view title, bool danger);
void keybar(Buffer& buf, const app::App& app, const Rect& area);
// The hints that fit the width: from three pairs on, the second-to-last
// goes while they are too wide; the first and the last always stay.
std::vector<std::pair<std::string, std::string>> fit_hints(std::vector<std::pair<std::string, std::string>> hints,
                                                           std::size_t width);
Line log_line(const theme::Theme& t, const logs::LogLine& line, std::string_view query);
// The newest events first, at most count, times at the given offset
// (seconds east of UTC).
std::vector<Line> event_lines(const theme::Theme& t, const std::vector<model::Event>& events, std::size_t count,
                              std::int64_t offset);
std::vector<Line> confirm_lines(const theme::Theme& t, const std::vector<std::pair<std::string, std::string>>& pairs);
std::vector<std::pair<std::string, std::string>> palette(const std::vector<std::pair<std::string, std::string>>& commands,
                                                         std::string_view input);
// "● running": the status glyph, a blank and the lower-cased word.
Line status_word(const theme::Theme& t, std::string_view word);

void sandbox(Buffer& buf, const app::App& app, const model::Sandbox& s, const Rect& area);
// The stack detail: status line, services, the selected service's rollout
// and replicas with their notes. Optional columns follow the table's width.
struct ServiceColumns {
  bool traffic = false, rev = false, image = false;
};
struct ReplicaColumns {
  bool status = false, spark = false, mem = false, disk = false, ip = false, lb = false;
};
ServiceColumns service_columns(std::uint16_t width);
ReplicaColumns replica_columns(std::uint16_t width);
std::vector<std::vector<Line>> service_table(const theme::Theme& t, const std::vector<model::Service>& services,
                                             const ServiceColumns& cols);
std::vector<Line> replica_row(const theme::Theme& t, const model::Replica& r, const ReplicaColumns& cols);
std::vector<std::vector<Line>> replica_table(const theme::Theme& t, const std::vector<model::Replica>& replicas,
                                             const ReplicaColumns& cols);
// The detail's parts inside the pane: the status line, the service table,
// the rollout section (empty without a rollout) and the replicas.
struct StackParts {
  Rect status, services, rollout, replicas;
};
StackParts stack_parts(const app::App& app, const model::Stack& s, const Rect& inner);
void stack(Buffer& buf, const app::App& app, const model::Stack& s, const Rect& area);
// The full-screen log view and the key bar under it.
void logs(Buffer& buf, const app::App& app, const logs::LogView& v, const Rect& area);
void welcome(Buffer& buf, const app::App& app, const Rect& area);
void item_list(Buffer& buf, const app::App& app, const Rect& area);
void events(Buffer& buf, const app::App& app, const Rect& area);
void overlay(Buffer& buf, const app::App& app, const Rect& area);

// The whole frame into the buffer's area, or into one part of it; nothing
// is drawn outside the area.
void draw(Buffer& buf, const app::App& app);
void draw(Buffer& buf, const app::App& app, const Rect& area);

}  // namespace kyv_tui::tui::ui
