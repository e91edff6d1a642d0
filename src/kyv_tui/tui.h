// kyv tui: the full-screen dashboard of one host. The calling thread owns
// the terminal and the state and runs the loop (draw, wait at most 100 ms
// for input, apply every waiting message); workers report over one channel.
#pragma once

#include <filesystem>

#include "kyv_core/client.h"
#include "kyv_tui/tui/app.h"
#include "kyv_tui/tui/terminal.h"
#include "kyv_tui/tui/workers.h"

namespace kyv_tui::tui {

using workers::Msg;

// The whole dashboard, until the user quits; a terminal failure is the
// error (the terminal is given back first).
void run(kyv_core::client::Client client, std::filesystem::path socket);

// Applies one worker message to the state.
void apply(app::App& app, Msg m, workers::Flags& flags);

// The loop, on a taken terminal; its workers start on `threads`.
void event_loop(terminal::Terminal& term, app::App& app, workers::Threads& threads,
                const kyv_core::client::Client& client, const std::filesystem::path& socket);

}  // namespace kyv_tui::tui
