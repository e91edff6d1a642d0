/*
 * Reads mounts in their short and long forms into one settled VolumeSpec, and holds the tables for
 * named volumes and volume options. A string goes to the shorthand parser; a map is read as a
 * VolumeMount, whose type may be missing, and VolumeSpec::from then decides the type and moves the
 * rest across. Whichever form fails, the reader reports it at the mount's own node. The
 * VolumeMount table serves reading and the schema, while long_form() describes the settled value.
 */
#include "kyv_core/spec/mount.h"

#include <fmt/format.h>

#include "kyv_core/flex.h"
#include "kyv_core/shorthand.h"

namespace kyv_core::spec::mount {

using record::field;

const record::WordList<MountType>& word_list(MountType) {
  static const record::WordList<MountType> w("MountType",
                                             {
                                                 {MountType::Bind, "bind", "A host path."},
                                                 {MountType::Volume, "volume", "A named custom storage volume."},
                                             },
                                             "What a mount's `source` is.");
  return w;
}

// A false nocopy is not written, so default options add nothing to the output.
const record::Table<VolumeOptions>& VolumeOptions::table() {
  static const record::Table<VolumeOptions> t(
      "VolumeOptions",
      {
          field("nocopy", &VolumeOptions::nocopy, flex::bool_)
              .omit_if([](const VolumeOptions& o) { return !o.nocopy; })
              .describe("Named volumes only: do not seed an empty volume with what the image has\n"
                        "at `target`. Seeding is docker's default; kyv does it in containers\n"
                        "(incus `initial.copy`) when the server supports it."),
      },
      "docker's `volume:` block of a long-form mount.");
  return t;
}

namespace {

// A mode as text. A number counts only when written in octal digits, so
// that 0o770 or 0x1f8 never turn into the text of their decimal value.
std::optional<std::string> mode_text(const record::Node& n, record::Reader& r) {
  // Numbers go through the octal check, with "0770" as the sample spelling. Everything else takes
  // the plain optional string reader, so quoted text is not checked for octal digits here.
  if (n.kind == record::Kind::Int || n.kind == record::Kind::Float)
    return record::octal_mode_text(n, r, "mode", "0770");
  return flex::opt_string.read(n, r);
}

// Widens the schema of `mode` to match mode_text, which takes a number as well as text or nothing.
record::Json nullable_int_or_string(record::Schema& s) {
  return record::Schema::nullable(record::Codec<flex::IntOrString>::schema(s));
}

}  // namespace

// The defaults set here are for the schema. The type in particular stays unset when it is missing,
// and VolumeSpec::from needs that to tell a given type from one it has to work out.
const record::Table<VolumeMount>& VolumeMount::table() {
  static const record::Table<VolumeMount> t(
      "VolumeMount",
      {
          field("type", &VolumeMount::type)
              .schema_default(nullptr)
              .describe("`bind` (a host path) or `volume` (a named volume). Default: `bind` when\n"
                        "`source` starts with `/`, `.` or `~`, else `volume`."),
          field("source", &VolumeMount::source)
              .require()
              .describe("Host path to bind-mount (relative paths resolve against the compose\n"
                        "file's directory, `~` expands, symlinks are resolved), or the key of a\n"
                        "named volume."),
          field("target", &VolumeMount::target).require().describe("Absolute path inside the guest."),
          field("read_only", &VolumeMount::read_only, flex::bool_).schema_default(false).describe("Mount read-only."),
          field("external", &VolumeMount::external, flex::bool_)
              .schema_default(false)
              .describe("Named volumes only: the volume must already exist; kyv never creates it."),
          field("pool", &VolumeMount::pool)
              .schema_default(nullptr)
              .describe("Named volumes only: the storage pool. Default: the top-level volume's\n"
                        "pool, else the sandbox's root pool."),
          field("owner", &VolumeMount::owner, flex::opt_string)
              .schema_default(nullptr)
              .describe("Named volumes only: chown the mount point to this guest user (`dev`,\n"
                        "`dev:dev` or `1000:1000`) after it is attached, plus any root-owned\n"
                        "parents inside that user's home that the mount conjured. Default: a\n"
                        "new volume belongs to the service's `user`."),
          field("mode", &VolumeMount::mode, mode_text)
              .schema_with(nullable_int_or_string)
              .schema_default(nullptr)
              .describe("Named volumes only: the mount point's octal mode (`\"0770\"`), set with\n"
                        "`owner`."),
          field("device", &VolumeMount::device)
              .schema_default(nullptr)
              .describe("incus device name. Default: derived from the target. Set it to adopt an\n"
                        "existing device under a known name."),
          field("volume", &VolumeMount::volume)
              .schema_default(nlohmann::json::object())
              .describe("docker's volume options (`nocopy`)."),
          field("options", &VolumeMount::options, flex::string_map)
              .schema_with(record::Json{{"type", "object"}, {"additionalProperties", record::Json{{"type", "string"}}}})
              .schema_default(nlohmann::json::object())
              .describe("Extra disk device properties (`shift`, `propagation`, ...), verbatim."),
      },
      "The long form of a mount.");
  return t;
}

// Takes the mount by value so that its strings and options can be moved instead of copied.
VolumeSpec VolumeSpec::from(VolumeMount m) {
  VolumeSpec v;
  // A given type wins even when the source looks like the other kind: type volume with source
  // "./data" stays a volume.
  if (m.type) {
    v.type = *m.type;
  } else {
    // front() on an empty string is undefined, so an empty source gets a zero character and ends
    // up as Volume. By first character, "./src" and "~/work" are binds and "cache" is a volume.
    char lead = m.source.empty() ? '\0' : m.source.front();
    v.type = (lead == '/' || lead == '.' || lead == '~') ? MountType::Bind : MountType::Volume;
  }
  // Has to come after the type is decided, since the source is no longer usable in m once it has
  // been moved.
  v.source = std::move(m.source);
  v.target = std::move(m.target);
  v.read_only = m.read_only;
  v.external = m.external;
  v.pool = std::move(m.pool);
  v.owner = std::move(m.owner);
  v.mode = std::move(m.mode);
  v.device = std::move(m.device);
  v.volume = m.volume;
  v.options = std::move(m.options);
  return v;
}

// Describes a mount after from() has settled it, so the type is a plain field here and not an
// optional one. False flags and volume options without nocopy are left out of the output. The
// codec's read goes through VolumeMount's table instead, so a field added to mounts must be added
// to both tables and to from().
const record::Table<VolumeSpec>& VolumeSpec::long_form() {
  static const record::Table<VolumeSpec> t(
      "VolumeSpec",
      {
          field("type", &VolumeSpec::type),
          field("source", &VolumeSpec::source),
          field("target", &VolumeSpec::target),
          field("read_only", &VolumeSpec::read_only).omit_if([](const VolumeSpec& v) { return !v.read_only; }),
          field("external", &VolumeSpec::external).omit_if([](const VolumeSpec& v) { return !v.external; }),
          field("pool", &VolumeSpec::pool),
          field("owner", &VolumeSpec::owner),
          field("mode", &VolumeSpec::mode),
          field("device", &VolumeSpec::device),
          field("volume", &VolumeSpec::volume).omit_if([](const VolumeSpec& v) { return !v.volume.nocopy; }),
          field("options", &VolumeSpec::options),
      });
  return t;
}

}  // namespace kyv_core::spec::mount

namespace kyv_core::spec {

// Defaults named in the descriptions, such as `<project>_<key>`, are only documented here; the
// table does not fill them in.
const record::Table<NamedVolumeSpec>& NamedVolumeSpec::table() {
  using record::field;
  static const record::Table<NamedVolumeSpec> t(
      "NamedVolumeSpec",
      {
          field("name", &NamedVolumeSpec::name)
              .describe("The incus volume name. Default: `<project>_<key>`, or the key itself\n"
                        "for an `external` volume."),
          field("pool", &NamedVolumeSpec::pool)
              .describe("Storage pool. `auto` (default) means the same pool the sandbox uses\n"
                        "(`storage`), resolved the same way."),
          field("config", &NamedVolumeSpec::config, flex::string_map)
              .describe("Volume config keys (e.g. `size: 10GiB`), applied only at creation."),
          field("external", &NamedVolumeSpec::external, flex::bool_)
              .omit_if([](const NamedVolumeSpec& v) { return !v.external; })
              .describe("The volume must already exist; kyv never creates it."),
      },
      "A named custom storage volume.");
  return t;
}

}  // namespace kyv_core::spec

namespace kyv_core::record {

using spec::mount::VolumeMount;
using spec::mount::VolumeSpec;

VolumeSpec Codec<VolumeSpec>::read(const Node& n, Reader& r) {
  if (n.is_string()) {
    try {
      // The shorthand parser throws its own error type. It is caught here and raised again through
      // the reader, which ties the message to this node.
      return shorthand::volume(n.text);
    } catch (const error::Error& e) {
      r.fail(n, e.message());  // the short form words its own refusals
    }
  }
  if (n.is_map()) {
    // The long form is read as the value held whole, the same from every road.
    Reader inner = r.buffered();
    try {
      // from() only runs once the whole map has been read, so it can rely on source and target
      // having been given.
      return VolumeSpec::from(VolumeMount::table().read(n, inner));
    } catch (const Failure& f) {
      // Failures inside the map are raised again at the mount's node with "volume: " in front, so
      // the user sees which kind of entry was wrong.
      r.fail(n, "volume: " + f.message);
    }
  }
  // Reached only by values that are neither string nor map, such as a number or a list. The value
  // is shown as JSON on one line, and the replace handler swaps invalid UTF-8 for a substitute
  // character where dump would otherwise throw in the middle of reporting. Doubled braces print as
  // single ones.
  r.fail(n, fmt::format("volume: expected SOURCE:TARGET[:OPTIONS] or {{type, source, target, ...}}, got {}",
                        json::to_value(n).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

Json Codec<VolumeSpec>::schema(Schema& s) {
  return s.ref("VolumeSpec", [](Schema& s2) {
    Json d = Json::object();
    d["description"] = "A mount: `SOURCE:TARGET[:OPTIONS]` or the long form.";
    // oneOf demands exactly one match, which holds because one form is a string and the other an
    // object.
    d["oneOf"] = Json::array({
        Json{{"type", "string"},
             {"description",
              "SOURCE:TARGET[:OPTIONS]. OPTIONS is a comma list of ro, rw, owner=USER, mode=MODE, device=NAME, "
              "pool=POOL, external."}},
        Codec<VolumeMount>::schema(s2),
    });
    return d;
  });
}

}  // namespace kyv_core::record
