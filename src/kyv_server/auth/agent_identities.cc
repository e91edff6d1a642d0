#include "kyv_server/auth/agent_identities.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "kyv_core/text.h"
#include "kyv_server/auth/store.h"
#include "kyv_server/auth/unicode.h"

namespace kyv_server::auth::agent_identities {

nlohmann::ordered_json AgentIdentity::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["org"] = org.str();
  j["kind"] = std::string(agent_kind::name(kind));
  j["subject"] = subject;
  j["role"] = std::string(role::name(role));
  j["note"] = note;
  j["created_at"] = created_at;
  j["created_by"] = created_by;
  return j;
}

std::string normalize_subject(AgentKind kind, std::string_view subject) {
  const auto t = unicode::trim(subject);
  const auto fail = [&](std::string_view reason) {
    return AuthError::invalid(
        fmt::format("{} identity {}: {}", agent_kind::name(kind), kyv_core::text::quote(t), reason));
  };
  if (t.empty() || t.size() > 200) throw fail("1 to 200 characters");
  const auto cps = unicode::decode(t);
  bool exact = cps.has_value();
  if (exact) {
    for (char32_t c : *cps) {
      if (c == ',' || c == '*' || c == '?' || unicode::is_space(c) || unicode::is_control(c)) exact = false;
    }
  }
  if (!exact) throw fail("exact names only: no wildcards, spaces or commas");
  const bool has_at = t.find('@') != std::string::npos;
  if (kind == AgentKind::Access) {
    if (!has_at) return t;
    if (t.front() == '@' || t.back() == '@') throw fail("a whole email address");
    return kyv_core::text::to_lower_ascii(t);
  }
  if (t.size() >= 4 && kyv_core::text::iequals_ascii(std::string_view(t).substr(0, 4), "tag:")) {
    const auto rest = std::string_view(t).substr(4);
    bool ok = !rest.empty();
    for (char c : rest) {
      ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
    }
    if (!ok) throw fail("a tag is tag: and letters, digits, - or _");
    return "tag:" + kyv_core::text::to_lower_ascii(rest);
  }
  if (!has_at || t.front() == '@' || t.back() == '@') {
    throw fail("a login name (alice@example.com) or a tag (tag:name)");
  }
  return kyv_core::text::to_lower_ascii(t);
}

}  // namespace kyv_server::auth::agent_identities

namespace kyv_server::auth {

using agent_identities::AgentIdentity;
using kyv_core::sqlite::Db;
using kyv_core::sqlite::Stmt;

namespace {

constexpr std::string_view kAgentCols = "id, org, kind, subject, role, note, created_at, created_by";

AgentIdentity agent_row(const Stmt& st) {
  AgentIdentity a;
  a.id = st.column_int64(0);
  a.org = sql::org_col(st, 1);
  a.kind = agent_kind::parse(st.column_text(2)).value_or(AgentKind::Access);
  a.subject = st.column_text(3);
  a.role = sql::role_col(st, 4);
  a.note = st.column_text(5);
  a.created_at = st.column_int64(6);
  a.created_by = st.column_text(7);
  return a;
}

}  // namespace

AgentIdentity AuthStore::set_agent_identity(const OrgId& org, AgentKind kind, std::string_view subject, Role role,
                                            std::string_view note, std::string_view created_by) {
  if (role == Role::Owner) throw AuthError::invalid("an agent identity is a viewer, member or admin: never an owner");
  const auto s = agent_identities::normalize_subject(kind, subject);
  auto n = unicode::trim(note);
  if (!n.empty()) n = clean_name(n);
  if (kind == AgentKind::Access && s.find('@') != std::string::npos && user_by_email(s)) {
    throw AuthError::conflict(fmt::format(
        "a Cloudflare Access caller with the email {} already acts as the kyv user with that address; add that "
        "user as a member of the org instead",
        s));
  }
  const auto now = clock_();
  return with_db([&](const Db& db) {
    Stmt count(db, "SELECT COUNT(*) FROM org_agent_identities WHERE org = ?1");
    count.text(1, org.str());
    const auto n_in_org = count.step() ? count.column_int64(0) : 0;
    Stmt find(db, "SELECT id FROM org_agent_identities WHERE org = ?1 AND kind = ?2 AND subject = ?3");
    find.text(1, org.str()).text(2, agent_kind::name(kind)).text(3, s);
    std::int64_t id = 0;
    if (find.step()) {
      id = find.column_int64(0);
      find.reset();
      Stmt up(db, "UPDATE org_agent_identities SET role = ?2, note = ?3 WHERE id = ?1");
      up.int64(1, id).text(2, role::name(role)).text(3, n).run();
    } else {
      find.reset();
      if (n_in_org >= 100) throw AuthError::invalid("an org holds at most 100 agent identities; remove one first");
      try {
        Stmt ins(db,
                 "INSERT INTO org_agent_identities (org, kind, subject, role, note, created_at, created_by) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        ins.text(1, org.str()).text(2, agent_kind::name(kind)).text(3, s).text(4, role::name(role)).text(5, n);
        ins.int64(6, now).text(7, created_by).run();
      } catch (const kyv_core::error::Error&) {
        auto e = sql::db_error(db);
        if (e.is_constraint()) throw AuthError::not_found(fmt::format("org {}", org.str()));
        throw e;
      }
      id = db.last_insert_rowid();
    }
    Stmt back(db, fmt::format("SELECT {} FROM org_agent_identities WHERE id = ?1", kAgentCols));
    back.int64(1, id);
    if (!back.step()) throw AuthError::internal("agent identity vanished");
    return agent_row(back);
  });
}

std::vector<AgentIdentity> AuthStore::list_agent_identities(const OrgId& org) const {
  return with_db([&](const Db& db) {
    Stmt st(db, fmt::format("SELECT {} FROM org_agent_identities WHERE org = ?1 ORDER BY id", kAgentCols));
    st.text(1, org.str());
    std::vector<AgentIdentity> out;
    while (st.step()) out.push_back(agent_row(st));
    return out;
  });
}

bool AuthStore::remove_agent_identity(const OrgId& org, std::int64_t id) {
  return with_db([&](const Db& db) {
    Stmt st(db, "DELETE FROM org_agent_identities WHERE id = ?1 AND org = ?2");
    st.int64(1, id).text(2, org.str()).run();
    return db.changes() > 0;
  });
}

std::vector<std::pair<OrgId, Role>> AuthStore::agent_orgs(AgentKind kind,
                                                          const std::vector<std::string>& subjects) const {
  return with_db([&](const Db& db) {
    Stmt st(db, "SELECT org, role FROM org_agent_identities WHERE kind = ?1 AND subject = ?2");
    std::map<std::string, std::pair<OrgId, Role>> merged;
    for (const auto& s : subjects) {
      st.reset();
      st.text(1, agent_kind::name(kind)).text(2, s);
      while (st.step()) {
        auto org = sql::org_col(st, 0);
        auto r = std::min(sql::role_col(st, 1), Role::Admin);
        auto [it, fresh] = merged.try_emplace(org.str(), org, r);
        if (!fresh) it->second.second = std::max(it->second.second, r);
      }
    }
    std::vector<std::pair<OrgId, Role>> out;
    for (auto& [_, v] : merged) out.push_back(v);
    return out;
  });
}

std::optional<Principal> AuthStore::principal_for_tailnet(std::string_view login, std::string_view node,
                                                          const std::vector<std::string>& tags) const {
  std::vector<std::string> subjects;
  if (!tags.empty()) {
    for (const auto& t : tags) subjects.push_back(kyv_core::text::to_lower_ascii(t));
  } else {
    subjects.push_back(kyv_core::text::to_lower_ascii(login));
  }
  auto pairs = agent_orgs(AgentKind::Tailnet, subjects);
  if (pairs.empty()) return std::nullopt;
  const auto label = fmt::format("tailnet:{}", tags.empty() ? login : node);
  return Principal::agent(label, std::move(pairs));
}

std::optional<Principal> AuthStore::principal_for_access_agent(const std::optional<std::string>& email,
                                                               const std::optional<std::string>& common_name) const {
  std::string subject;
  if (email) {
    if (user_by_email(*email)) return std::nullopt;
    subject = kyv_core::text::to_lower_ascii(*email);
  } else if (common_name) {
    subject = *common_name;
  } else {
    return std::nullopt;
  }
  auto pairs = agent_orgs(AgentKind::Access, {subject});
  if (pairs.empty()) return std::nullopt;
  return Principal::agent("access:" + subject, std::move(pairs));
}

}  // namespace kyv_server::auth
