// The console log cache: incusd's console output per instance, kept in
// SQLite so several readers and processes share it. Each read asks incusd,
// stores what is new as the next piece of the instance's console stream,
// trims old output and answers "everything after position P" from the
// store. When the store cannot be used, a read answers incusd's bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kyv_core/clock.h"
#include "kyv_core/error.h"
#include "kyv_core/sqlite.h"

namespace kyv_core::client {
struct Client;
}

namespace kyv_core::client::console {

// One answer of incusd: the body and whether its Content-Disposition named
// a file.
struct Fetched {
  std::string body;
  bool names_file = false;
};

// Asks incusd once; throws error::Error.
using Fetch = std::function<Fetched()>;

// An open connection to the cache, closed when dropped.
using Db = sqlite::Db;

// The bytes at positions >= the requested one and the end position after
// the read. `clock` gives the time stored with each chunk.
std::pair<std::string, std::uint64_t> read_through(std::string_view project,
                                                   std::string_view instance,
                                                   std::uint64_t position, const Fetch& fetch,
                                                   clock::Clock& clock = clock::system());

// The console read of `instance` as incusd gives it: 200 is the body, 404
// an empty body, anything else an Api error.
Fetched fetch(const Client& client, std::string_view instance);

struct Tail {
  std::uint64_t end = 0;
  std::optional<std::string> last;  // the data of the last chunk
};

// The instance's end position and its last chunk, read on a connection
// with an open transaction. Throws error::Error on a database failure.
Tail tail(const Db& db, std::string_view project, std::string_view instance);

// Deletes the instance's cached output. Never fails.
void forget(std::string_view project, std::string_view instance);

// $KYV_CONSOLE_DIR, else /var/lib/kyv/console. Never created here.
std::filesystem::path dir();

// The cache, in dir() or else in the state root.
Db open();
// Opens and prepares one database file.
Db open_at(const std::filesystem::path& path);
// A database failure of `step` as the shared error.
error::Error db_err(std::string_view step, const Db& db);

}  // namespace kyv_core::client::console
