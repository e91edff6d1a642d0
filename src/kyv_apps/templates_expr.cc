// Template expressions, their renderer and the checks of given values.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kyv_apps/templates.h"
#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_core/os.h"
#include "kyv_core/plan/rules.h"
#include "kyv_core/text.h"

namespace kyv_apps::templates {

using kyv_core::error::Error;

std::expected<std::vector<Part>, std::string> parse_expr(std::string_view text) {
  std::vector<Part> out;
  std::string buf;
  auto flush = [&] {
    if (!buf.empty()) out.push_back(Part{Part::Kind::Lit, std::move(buf)});
    buf.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    // Plain text up to the next '$' in one piece.
    std::size_t dollar = text.find('$', i);
    if (dollar == std::string_view::npos) dollar = text.size();
    buf.append(text.substr(i, dollar - i));
    i = dollar;
    if (i == text.size()) break;
    if (i + 1 == text.size()) {
      buf += '$';
      ++i;
      continue;
    }
    char next = text[i + 1];
    if (next == '$') {
      buf += '$';
      i += 2;
      continue;
    }
    if (next != '{') {
      buf += '$';
      ++i;
      continue;
    }
    std::size_t close = text.find('}', i + 2);
    if (close == std::string_view::npos) {
      return std::unexpected(fmt::format("unterminated ${{ in {}", kyv_core::text::quote(text)));
    }
    std::string_view inner = text.substr(i + 2, close - i - 2);
    flush();
    if (inner.size() >= 5 && inner.starts_with("host:")) {
      out.push_back(Part{Part::Kind::Host, std::string(inner.substr(5))});
    } else if (valid_var_name(inner)) {
      out.push_back(Part{Part::Kind::Var, std::string(inner)});
    } else {
      return std::unexpected(fmt::format(
          "${{{}}}: only ${{variable}} and ${{host:APP}} are expanded (write $${{ for a literal ${{)", inner));
    }
    i = close + 1;
  }
  flush();
  return out;
}

std::string concat(const std::vector<Seg>& segs) {
  std::string out;
  for (const auto& s : segs) out += s.value;
  return out;
}

std::vector<Seg> Renderer::render(std::string_view text, std::string_view where) const {
  auto parts = parse_expr(text);
  if (!parts) throw Error::invalid(fmt::format("{}: {}", where, parts.error()));
  std::vector<Seg> out;
  out.reserve(parts->size());
  for (auto& p : *parts) {
    switch (p.kind) {
      case Part::Kind::Lit:
        out.push_back(Seg{false, {}, std::move(p.text)});
        break;
      case Part::Kind::Var: {
        auto it = vars.find(p.text);
        if (it == vars.end()) throw Error::invalid(fmt::format("{}: ${{{}}} is not set yet", where, p.text));
        if (!it->second.value) {
          throw Error::invalid(fmt::format(
              "{}: ${{{}}} is a generated hostname, and this server has no public address for one (kyv serve "
              "--ingress-public-ip); give {} a domain",
              where, p.text, p.text));
        }
        if (it->second.secret) out.push_back(Seg{true, p.text, *it->second.value});
        else out.push_back(Seg{false, {}, *it->second.value});
        break;
      }
      case Part::Kind::Host: {
        auto it = apps.find(p.text);
        if (it == apps.end()) throw Error::invalid(fmt::format("{}: ${{host:{}}} names no app", where, p.text));
        out.push_back(Seg{false, {}, fmt::format("{}.{}", it->second, stack)});
        break;
      }
    }
  }
  return out;
}

std::string Renderer::plain(std::string_view text, std::string_view where) const {
  auto segs = render(text, where);
  for (const auto& s : segs) {
    if (s.secret) {
      throw Error::invalid(fmt::format(
          "{}: a secret variable cannot go here (only into env, files, command and healthcheck)", where));
    }
  }
  return concat(segs);
}

// ---- commands ----

std::vector<std::string> argv(const Json& v, std::string_view label) {
  if (v.is_string()) {
    auto words = kyv_core::flex::split_words(v.get_ref<const std::string&>());
    if (!words) throw Error::invalid(fmt::format("{}: {}", label, words.error()));
    return std::move(*words);
  }
  if (!v.is_array()) throw Error::invalid(fmt::format("{}: a list of arguments, or a command line", label));
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
    else if (e.is_boolean()) out.emplace_back(e.get<bool>() ? "true" : "false");
    else if (e.is_number()) out.push_back(e.dump());
    else throw Error::invalid(fmt::format("{}: arguments are strings", label));
  }
  return out;
}

std::string sh_single(std::string_view s) { return kyv_core::os::shell_word(s); }

std::string secret_env_name(std::string_view var) {
  std::string out = "KYV_TPL_";
  for (char c : var) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return out;
}

std::string app_name(std::string_view instance, std::string_view app, bool is_main) {
  if (is_main || app == instance) return std::string(instance);
  if (app.starts_with(fmt::format("{}-", instance))) return std::string(app);
  return fmt::format("{}-{}", instance, app);
}

// ---- given values ----

namespace {

// Characters (Unicode scalar values) of UTF-8 text.
std::size_t char_count(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::optional<std::int64_t> whole_number(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Through the unsigned magnitude, so that the lowest value reads too.
  unsigned long long mag = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  constexpr unsigned long long top = 9223372036854775807ULL;
  if (!neg && mag > top) return std::nullopt;
  if (neg && mag > top + 1) return std::nullopt;
  if (neg) return mag == top + 1 ? INT64_MIN : -static_cast<std::int64_t>(mag);
  return static_cast<std::int64_t>(mag);
}

std::string bound(const std::optional<std::int64_t>& b) { return b ? std::to_string(*b) : std::string("-"); }

}  // namespace

bool is_required(const Variable& v) {
  if (v.required) return *v.required;
  if (v.value || v.default_value) return false;
  return v.type == VarKind::String || v.type == VarKind::Email || v.type == VarKind::Url || v.type == VarKind::Int;
}

bool is_hostname(std::string_view s) {
  if (s.size() > 253 || s.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::optional<std::string> validate_input(const Variable& v, std::string_view text) {
  const std::size_t chars = char_count(text);
  if (v.min_length && chars < *v.min_length) return fmt::format("at least {} characters", *v.min_length);
  if (v.max_length && chars > *v.max_length) return fmt::format("at most {} characters", *v.max_length);
  if (!v.choices.empty() && std::find(v.choices.begin(), v.choices.end(), text) == v.choices.end()) {
    return fmt::format("one of {}", fmt::join(v.choices, ", "));
  }
  if (text.find('\0') != std::string_view::npos) return std::string("no NUL characters");
  switch (v.type) {
    case VarKind::Email: {
      std::size_t at = text.find('@');
      bool ok = at != std::string_view::npos && at > 0 && !kyv_core::plan::has_white_space(text);
      if (ok) {
        std::string_view host = text.substr(at + 1);
        ok = host.find('.') != std::string_view::npos && !host.starts_with('.') && !host.ends_with('.');
      }
      if (!ok) return std::string("an email address");
      return std::nullopt;
    }
    case VarKind::Url:
      if (!(text.starts_with("http://") || text.starts_with("https://")) || kyv_core::plan::has_white_space(text)) {
        return std::string("an http(s) URL");
      }
      return std::nullopt;
    case VarKind::Int:
    case VarKind::Timestamp: {
      auto n = whole_number(text);
      if (!n) return std::string("a whole number");
      if ((v.min && *n < *v.min) || (v.max && *n > *v.max)) return fmt::format("between {} and {}", bound(v.min), bound(v.max));
      return std::nullopt;
    }
    case VarKind::Port: {
      auto n = whole_number(text);
      if (!n) return std::string("a whole number");
      if (*n < 1 || *n > 65535) return std::string("between 1 and 65535");
      return std::nullopt;
    }
    case VarKind::Domain:
      if (text.empty() || text == "auto" || is_hostname(text)) return std::nullopt;
      return std::string("a hostname (example.com), or empty for a generated one");
    default:
      if (text.empty() && is_required(v)) return std::string("required");
      return std::nullopt;
  }
}

}  // namespace kyv_apps::templates
