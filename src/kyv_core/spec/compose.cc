/*
 * The compose document's keys are bound to the members of its record in one table, and both
 * reading and the JSON Schema work from that table. A key added there therefore shows up in the
 * schema with its description.
 */
#include "kyv_core/spec/compose.h"

#include <cstdio>
#include <cstdlib>

namespace kyv_core::spec {

const record::Table<ComposeFile>& ComposeFile::table() {
  using record::field;
  // Built on the first call and shared from then on; C++ makes this initialization safe across
  // threads.
  static const record::Table<ComposeFile> t(
      "ComposeFile",
      {
          field("name", &ComposeFile::name)
              .describe("Project name. Default sandbox names are `<name>-<service>` and named\n"
                        "volumes are `<name>_<volume>`. Defaults to the directory holding the\n"
                        "first compose file."),
          field("incus_project", &ComposeFile::incus_project)
              .describe("incus project to operate in (default: `default`)."),
          field("volumes", &ComposeFile::volumes)
              .describe("Named custom storage volumes, created if missing before any sandbox that\n"
                        "uses them. Keys are what services refer to."),
          field("services", &ComposeFile::services)
              .keep_empty()
              .schema_default(nlohmann::json::object())
              .describe("Sandboxes, keyed by service name."),
          field("secrets", &ComposeFile::secrets)
              .describe("Secrets services can mount as files under `/run/secrets`. Values are\n"
                        "read when the file is deployed and never stored in instance config."),
      },
      "A compose file: named volumes plus any number of services, each one\nsandbox. Mirrors docker compose wherever "
      "incus allows.");
  return t;
}

ComposeFile ComposeFile::from_yaml_text(std::string_view text) {
  try {
    return record::from_yaml<ComposeFile>(text);
  } catch (const error::Error& e) {
    // Only the message for a missing document is turned into an empty record. The bare throw
    // passes other errors on unchanged, so this must keep matching the constant the reader uses.
    if (e.message() != record::message::kEofValue) throw;
    return ComposeFile{};  // an empty file, or comments only
  }
}

nlohmann::json compose_schema() {
  record::Schema s;
  // Must be set before definition(s), because field schemas look at it while they are being built.
  s.titles = true;  // the forms of the flexible values are named
  // The root is defined in place, never under "$defs".
  record::Json doc = ComposeFile::table().definition(s);
  doc["$schema"] = "https://json-schema.org/draft/2020-12/schema";
  doc["title"] = "ComposeFile";
  // Taken after definition(s), which is handed s and can add shared definitions to it.
  doc["$defs"] = s.defs();
  try {
    // Dumping and parsing again converts the document to plain nlohmann::json. The input is the
    // program's own tables, so an exception here is an internal error and ends the process.
    return nlohmann::json::parse(doc.dump());
  } catch (const nlohmann::json::exception&) {
    std::fputs("internal error: schema serializes\n", stderr);
    std::abort();
  }
}

}  // namespace kyv_core::spec
