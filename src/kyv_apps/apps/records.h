// Deployment records: one numbered attempt to put a version of an app into
// its stack, its status machine and its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kyv_apps/app/records.h"
#include "kyv_core/record.h"

namespace kyv_apps::apps {

enum class Status { Queued, Building, Deploying, Done, Failed, Superseded, Cancelled };
const kyv_core::record::WordList<Status>& word_list(Status);
// "queued", "building", ...: the word records and answers carry.
std::string_view status_word(Status s);
// "Queued", "Building", ...: the form messages use.
std::string_view status_name(Status s);
bool is_final(Status s);

enum class Trigger { Manual, Api, Webhook };
const kyv_core::record::WordList<Trigger>& word_list(Trigger);

struct Commit {
  std::string sha;
  std::string message;

  bool operator==(const Commit&) const = default;
  static const kyv_core::record::Table<Commit>& table();
};

struct Deployment {
  std::uint64_t id = 0;
  std::string app;
  Trigger trigger = Trigger::Manual;
  std::string by;
  Status status = Status::Queued;
  std::optional<std::string> requested{};
  std::optional<std::uint64_t> rollback_of{};
  std::optional<Commit> commit{};
  std::optional<std::string> image{};
  std::optional<std::string> digest{};
  std::optional<std::string> error{};
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> started_at{};
  std::optional<std::uint64_t> finished_at{};
  std::optional<app::Rendered> rendered{};

  static const kyv_core::record::Table<Deployment>& table();

  // The general transition rule (queued to building sets started_at, any
  // step to a final status sets finished_at); Invalid "deployment {}:
  // cannot go from {} to {}" and nothing changed otherwise. Saves nothing.
  void advance(Status to);

  // The record's JSON value without `rendered`.
  nlohmann::json summary() const;

  // Pretty JSON text, two-space indent, keys in declared order.
  std::string to_text() const;
  static Deployment from_text(std::string_view text);
};

// Milliseconds since the epoch by the wall clock, 0 before it.
std::uint64_t now_ms();

// The id of a deployment file name: digits (an optional leading "+")
// followed by ".json"; none for any other name.
std::optional<std::uint64_t> record_id(std::string_view file_name);

}  // namespace kyv_apps::apps
