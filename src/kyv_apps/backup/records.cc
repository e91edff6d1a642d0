/*
 * Maps the backup records to and from their stored form and checks a schedule's settings. Each
 * table() pairs a field name with a struct member and marks what must be present; a member without
 * that mark may be left out, as those with a usable initial value in the struct are. The tables
 * look at fields one by one, so rules that span fields, such as database against volume, are left
 * to BackupSpec::validate, which has to be called separately.
 */
#include "kyv_apps/backup/records.h"

#include "kyv_apps/app.h"
#include "kyv_apps/volume_backup/names.h"
#include "kyv_core/cron.h"
#include "kyv_core/error.h"

namespace kyv_apps::backup::compress {

// The unnamed argument carries only its type: it lets a call pick this word list by overload, and
// its value is never read.
const kyv_core::record::WordList<Compression>& word_list(Compression) {
  static const kyv_core::record::WordList<Compression> w(
      "Compression", {{Compression::Gzip, "gzip"}, {Compression::Zstd, "zstd"}, {Compression::None, "none"}},
      "How a stored backup object is compressed.");
  return w;
}

}  // namespace kyv_apps::backup::compress

namespace kyv_apps::backup::records {

namespace record = kyv_core::record;
namespace cron = kyv_core::cron;

// Also the initial value of Destination::region, so changing it changes every destination built
// without a region of its own.
std::string default_region() { return "us-east-1"; }

// The table is a function-local static, built on the first call and shared after that. An empty
// database is left out when writing, so a volume's schedule does not carry a blank `database`
// field.
const record::Table<BackupSpec>& BackupSpec::table() {
  static const record::Table<BackupSpec> t(
      "BackupSpec",
      {
          record::field("name", &BackupSpec::name).require(),
          record::field("database", &BackupSpec::database).omit_if([](const BackupSpec& s) {
            return s.database.empty();
          }),
          record::field("volume", &BackupSpec::volume),
          record::field("destination", &BackupSpec::destination).require(),
          record::field("schedule", &BackupSpec::schedule).require(),
          record::field("timezone", &BackupSpec::timezone),
          record::field("keep", &BackupSpec::keep),
          record::field("compression", &BackupSpec::compression),
          record::field("enabled", &BackupSpec::enabled),
          record::field("missed_grace", &BackupSpec::missed_grace),
      });
  return t;
}

// Throws at the first rule broken, so the order of the checks decides which message a record with
// several mistakes gets.
void BackupSpec::validate() const {
  cron::validate_name("backup", name);
  // Without a volume the database name is checked even when empty, so a spec that names neither
  // still goes through the app name rules.
  if (!volume) {
    app::validate_app_name(database);
  } else if (!database.empty()) {
    throw kyv_core::error::Error::invalid("back up a `database` or a `volume`, not both");
  } else {
    volume_backup::names::validate_volume_name(*volume);
  }
  cron::validate_name("destination", destination);
  // The offset comes first because the schedule is parsed against it. The two results below are
  // dropped: the parsers are called for the errors they throw.
  const std::int32_t offset = cron::parse_offset(timezone.value_or("UTC"));
  (void)cron::Schedule::parse_in(schedule, offset);
  (void)cron::parse_grace(missed_grace);
  // Zero has to be refused: keys::select_prune with a `keep` of 0 selects every dump, the newest
  // included.
  if (keep < 1 || keep > 1000) throw kyv_core::error::Error::invalid("keep: 1 to 1000 backups");
}

// Skipping applies to the wrapper's own keys; `spec` is read by BackupSpec's table, which does not
// ask for it.
const record::Table<Backup>& Backup::table() {
  static const record::Table<Backup> t("Backup", record::Unknown::Skip,
                                       {
                                           record::field("spec", &Backup::spec).require(),
                                           record::field("created_at", &Backup::created_at).require(),
                                           record::field("updated_at", &Backup::updated_at).require(),
                                           record::field("anchor", &Backup::anchor).require(),
                                       });
  return t;
}

// `allow_local` is written only when true, so its absence in a stored destination means false.
const record::Table<Destination>& Destination::table() {
  static const record::Table<Destination> t(
      "Destination",
      {
          record::field("name", &Destination::name).require().describe("The destination's name: [a-z0-9-], unique in the org."),
          record::field("endpoint", &Destination::endpoint)
              .require()
              .describe("The store's URL, e.g. https://s3.eu-west-1.amazonaws.com or a MinIO, R2 or B2 address."),
          record::field("region", &Destination::region).describe("The region requests are signed for (default us-east-1)."),
          record::field("bucket", &Destination::bucket).require().describe("The bucket the files go in."),
          record::field("prefix", &Destination::prefix).describe("A key prefix for the files, e.g. kyv/ (default none).").omit_if([](const Destination& d) {
            return d.prefix.empty();
          }),
          record::field("path_style", &Destination::path_style)
              .describe("Address the bucket in the path, not the host name (true for MinIO and most self-hosted stores)."),
          record::field("access_key_secret", &Destination::access_key_secret)
              .require()
              .describe("Or the name of an org secret that holds the access key id."),
          record::field("secret_key_secret", &Destination::secret_key_secret)
              .require()
              .describe("Or the name of an org secret that holds the secret access key."),
          record::field("allow_local", &Destination::allow_local).omit_if([](const Destination& d) {
            return !d.allow_local;
          }),
          record::field("created_at", &Destination::created_at),
      });
  return t;
}

// No field is required, unlike in the tables above: `engine` and `volume` are optional members,
// and a file need not have both.
const record::Table<BackupFile>& BackupFile::table() {
  static const record::Table<BackupFile> t("BackupFile",
                                           {
                                               record::field("key", &BackupFile::key),
                                               record::field("size", &BackupFile::size),
                                               record::field("taken_at", &BackupFile::taken_at),
                                               record::field("engine", &BackupFile::engine),
                                               record::field("volume", &BackupFile::volume),
                                               record::field("compression", &BackupFile::compression),
                                           });
  return t;
}

}  // namespace kyv_apps::backup::records
