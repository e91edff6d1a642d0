/*
 * Reads, writes and describes the `idmap` setting, which is a mode word, a map of ids or a raw
 * value. Reading tries the three forms through untagged and wraps the result in IdmapSpec; writing
 * picks the codec of whichever form is held. In YAML, number keys are first translated to field
 * names or to a mode, so that the forms' own readers see only words. The mode order auto, none,
 * always is repeated in the word list and in the reader and has to stay the same in both.
 */
#include "kyv_core/spec/idmap.h"

namespace kyv_core::spec {

using record::field;

// The unnamed argument only selects the overload for this enum; its value is not used.
const record::WordList<IdmapMode>& word_list(IdmapMode) {
  static const record::WordList<IdmapMode> w(
      "IdmapMode", {{IdmapMode::Auto, "auto"}, {IdmapMode::None, "none"}, {IdmapMode::Always, "always"}});
  return w;
}

const record::Table<IdmapMap>& IdmapMap::table() {
  static const record::Table<IdmapMap> t("IdmapMap", {
                                                         field("mode", &IdmapMap::mode).schema_default("auto"),
                                                         field("host_uid", &IdmapMap::host_uid).schema_default(1000),
                                                         field("host_gid", &IdmapMap::host_gid).schema_default(1000),
                                                         field("guest_uid", &IdmapMap::guest_uid).schema_default(1000),
                                                         field("guest_gid", &IdmapMap::guest_gid).schema_default(1000),
                                                     });
  return t;
}

const record::Table<IdmapRaw>& IdmapRaw::table() {
  static const record::Table<IdmapRaw> t(
      "IdmapRaw", {field("raw", &IdmapRaw::raw).require().describe("Value for `raw.idmap`, verbatim.")});
  return t;
}

}  // namespace kyv_core::spec

namespace kyv_core::record {

namespace {

constexpr const char* kIdmapDescription =
    "idmap handling.\n"
    "\n"
    "The usual need is \"host uid/gid 1000 must be the guest's uid/gid 1000 so a\n"
    "bind-mounted checkout is writable\". Whether that needs `raw.idmap` depends on\n"
    "the host: when root's subordinate id range (in `/etc/subuid`, `/etc/subgid`)\n"
    "already contains the host id, the default map covers it and asking for\n"
    "`raw.idmap` is refused by incus (\"Host ID is in the range of subids\"); when\n"
    "it does not (a separate `root:1000:1` delegation only permits the mapping),\n"
    "`raw.idmap` is required.\n"
    "\n"
    "Forms:\n"
    "- `auto`: map 1000:1000 \u2194 1000:1000 only where needed (per id, uid and gid\n"
    "  checked separately).\n"
    "- `none`: never set `raw.idmap`.\n"
    "- `always`: always set it for 1000 \u2194 1000.\n"
    "- `{mode: auto|always, host_uid, host_gid, guest_uid, guest_gid}`: other ids.\n"
    "- `{raw: \"both 1000 1000\"}`: an explicit `raw.idmap` value.";

// In YAML a key may be a number: the field of that number in declaration
// order, as the map forms take it.
Node numbered_fields(const Node& v, const Reader& outer, const std::vector<std::string_view>& names) {
  // Asks the outer reader whether the input is YAML, since untagged hands each form a reader of
  // its own. Other input is passed through unchanged.
  if (!outer.yaml() || !v.is_map()) return v;
  Node out = v;
  for (auto& e : out.entries) {
    // With the id map's names, {0: always, 1: 1001} becomes {mode: always, host_uid: 1001}.
    // Negative numbers and those past the last field keep their number key and are left to the
    // table reader.
    if (e.key.kind == Kind::Int && !e.key.negative && e.key.uint < names.size()) {
      e.key = Node::string(std::string(names[e.key.uint]));
    }
  }
  return out;
}

}  // namespace

spec::IdmapSpec Codec<spec::IdmapSpec>::read(const Node& n, Reader& r) {
  return untagged<spec::IdmapSpec>(
      n, r, "IdmapSpec",
      [&r](const Node& v, Reader& in) {
        // In YAML a word may also stand as its number in the one-key form.
        if (r.yaml() && v.is_map() && v.entries.size() == 1 && v.entries[0].key.kind == Kind::Int &&
            !v.entries[0].key.negative && v.entries[0].key.uint <= 2 && v.entries[0].value.is_null()) {
          // Indexed by the key, which the condition above keeps within 0 to 2: {1: null} is read
          // as none. The null value is what marks a mode; with any other value, as in {0: always},
          // the map is left to the forms below.
          static constexpr spec::IdmapMode modes[] = {spec::IdmapMode::Auto, spec::IdmapMode::None,
                                                      spec::IdmapMode::Always};
          return spec::IdmapSpec{modes[v.entries[0].key.uint]};
        }
        return spec::IdmapSpec{Codec<spec::IdmapMode>::read(v, in)};
      },
      [&r](const Node& v, Reader& in) {
        // The names come from the table itself, so a field added or moved there changes the
        // accepted numbers as well.
        return spec::IdmapSpec{Codec<spec::IdmapMap>::read(numbered_fields(v, r, spec::IdmapMap::table().keys()), in)};
      },
      [&r](const Node& v, Reader& in) {
        // The raw form has a single field, so only key 0 is translated: {0: "both 1000 1000"} is
        // read as raw.
        return spec::IdmapSpec{Codec<spec::IdmapRaw>::read(numbered_fields(v, r, spec::IdmapRaw::table().keys()), in)};
      });
}

// Has one overload for each alternative of the variant; std::visit does not compile if a new
// alternative is added without one.
Node Codec<spec::IdmapSpec>::write(const spec::IdmapSpec& v) {
  struct W {
    Node operator()(spec::IdmapMode m) const { return Codec<spec::IdmapMode>::write(m); }
    Node operator()(const spec::IdmapMap& m) const { return Codec<spec::IdmapMap>::write(m); }
    Node operator()(const spec::IdmapRaw& m) const { return Codec<spec::IdmapRaw>::write(m); }
  };
  return std::visit(W{}, v.value);
}

Json Codec<spec::IdmapSpec>::schema(Schema& s) {
  return s.ref("IdmapSpec", [](Schema& s2) {
    std::pair<const char*, Json> forms[] = {{"Mode", Codec<spec::IdmapMode>::schema(s2)},
                                            {"Map", Codec<spec::IdmapMap>::schema(s2)},
                                            {"Raw", Codec<spec::IdmapRaw>::schema(s2)}};
    Json any = Json::array();
    // The forms are listed in the order the reader tries them. The loop takes each by reference
    // because it adds a title, where the schema wants titles, and then moves the form into the
    // list.
    for (auto& [title, f] : forms) {
      if (s2.titles) f["title"] = title;
      any.push_back(std::move(f));
    }
    Json d = Json::object();
    d["description"] = kIdmapDescription;
    d["anyOf"] = std::move(any);
    return d;
  });
}

}  // namespace kyv_core::record
