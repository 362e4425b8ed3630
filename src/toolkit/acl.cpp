/*
 * Turns permission assignments into a lookup table and answers from it whether a page's command
 * may run. PermissionTable::assemble follows each reference through the catalogue with a Resolver
 * down to single permissions, then files their commands under the keys that command_key builds,
 * granted and denied apart. classify_origin reduces a page's URL to the local or remote origin
 * that decide takes, and decide checks it and the two labels against the grants under the key.
 * Labels and remote URLs go through the same glob_match, which works on bytes and treats no
 * separator specially.
 */
#include "toolkit/acl.hpp"

#include <algorithm>
#include <set>

#include "base/ascii.hpp"
#include "url/url.hpp"

namespace quorvel::toolkit {

namespace {

constexpr std::string_view key_prefix = "plugin:";
constexpr std::string_view core_prefix = "core:";

// Matches one pattern element at P against CH; NEXT is where the element ends.
bool match_element(std::string_view pattern, std::size_t p, char ch, std::size_t& next) {
  // Compared unsigned, so that class ranges order bytes above 127 after ASCII even where char is
  // signed.
  const auto c = static_cast<unsigned char>(ch);
  switch (pattern[p]) {
    case '?':
      next = p + 1;
      return true;
    case '\\':
      if (p + 1 < pattern.size()) {
        next = p + 2;
        return pattern[p + 1] == ch;
      }
      // A backslash that ends the pattern has nothing to quote and stands for itself.
      next = p + 1;
      return ch == '\\';
    case '[': {
      std::size_t i = p + 1;
      const bool negate = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
      if (negate) ++i;
      bool matched = false;
      bool first = true;
      auto take = [&](std::size_t& at) {
        if (pattern[at] == '\\' && at + 1 < pattern.size()) ++at;
        return static_cast<unsigned char>(pattern[at++]);
      };
      // A ']' in first place, also after the negation mark, is a member and not the end: "[]a]"
      // matches ']' or 'a'. A quoted ']' is consumed by take, so it does not end the class either.
      while (i < pattern.size() && (first || pattern[i] != ']')) {
        first = false;
        const unsigned char lo = take(i);
        unsigned char hi = lo;
        // A '-' right before the closing ']' is a plain member: "[a-]" matches 'a' or '-'. A
        // reversed range such as "[f-a]" matches nothing.
        if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
          ++i;
          hi = take(i);
        }
        if (lo <= c && c <= hi) matched = true;
      }
      if (i >= pattern.size()) {  // no closing ']': the '[' is literal
        next = p + 1;
        return ch == '[';
      }
      next = i + 1;
      return matched != negate;
    }
    default:
      next = p + 1;
      return pattern[p] == ch;
  }
}

// An empty list matches nothing, so a grant without window patterns can apply only through its
// web-view patterns.
bool any_match(const std::vector<std::string>& patterns, std::string_view text) {
  return std::ranges::any_of(patterns, [&](const std::string& p) { return glob_match(p, text); });
}

bool context_matches(const ExecutionContext& context, const PageOrigin& origin) {
  if (std::holds_alternative<LocalContext>(context)) return origin.is_local();
  return !origin.is_local() && glob_match(std::get<RemoteContext>(context).url_pattern, origin.url);
}

// Whether TARGET can be written as a URL relative to BASE.
bool relative_to(const url::Url& target, const url::Url& base) {
  const bool base_has_path_segments = base.path().starts_with('/');
  return base_has_path_segments && target.scheme() == base.scheme() && target.host() == base.host() &&
         target.port() == base.port();
}

using Reached = std::vector<std::pair<std::string, const Permission*>>;

class Resolver {
 public:
  explicit Resolver(const Catalogue& catalogue) : catalogue_(catalogue) {}

  // REFERENCE is "<group>:<name>"; the group name may itself hold colons.
  Result<void> qualified(std::string_view reference, Reached& out) {
    // The last colon splits, so "core:window:allow-title" gives group "core:window" and name
    // "allow-title".
    const auto colon = reference.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == reference.size())
      return fail("permission reference without a group: " + std::string(reference));
    return in_group(reference.substr(0, colon), reference.substr(colon + 1), out);
  }

 private:
  Result<void> in_group(std::string_view group_name, std::string_view name, Reached& out) {
    const auto group = catalogue_.find(group_name);
    if (group == catalogue_.end())
      return fail("unknown permission group: " + std::string(group_name));
    // Permissions are looked up before the set, so one with the set's name would hide it. The
    // owning group's name is kept with the pointer because the command key is built from it.
    if (const auto permission = group->second.permissions.find(name); permission != group->second.permissions.end()) {
      out.emplace_back(group->first, &permission->second);
      return {};
    }
    const auto& set = group->second.default_set;
    if (!set || set->identifier != name)
      return fail("unknown permission " + std::string(group_name) + ":" + std::string(name));

    const std::string set_key = group->first + ":" + set->identifier;
    if (!open_sets_.insert(set_key).second) return fail("permission sets form a cycle at " + set_key);
    for (const auto& reference : set->references)
      TRY(reference.find(':') == std::string::npos ? in_group(group->first, reference, out) : qualified(reference, out));
    // The set holds only what is open on the current path. Closing it here lets two sets refer to
    // the same third one; only a set reached from inside itself counts as a cycle.
    open_sets_.erase(set_key);
    return {};
  }

  const Catalogue& catalogue_;
  std::set<std::string, std::less<>> open_sets_;
};

void add_grant(PermissionTable::GrantMap& map, std::string key, const Grant& grant) {
  auto& grants = map[std::move(key)];
  // One assignment can reach a permission by several paths, so an equal grant is stored once.
  if (std::ranges::find(grants, grant) == grants.end()) grants.push_back(grant);
}

}  // namespace

Result<CommandKey> parse_command_key(std::string_view key) {
  const auto not_a_key = [&] { return fail("not a command key: " + std::string(key)); };
  if (!key.starts_with(key_prefix)) return not_a_key();
  const auto rest = key.substr(key_prefix.size());
  const auto bar = rest.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return not_a_key();
  // Both parts are views into the caller's key and must not outlive it.
  const CommandKey parsed{rest.substr(0, bar), rest.substr(bar + 1)};
  if (parsed.command.find('|') != std::string_view::npos) return not_a_key();
  return parsed;
}

std::string command_key(std::string_view group, std::string_view command) {
  // Groups "core:window" and "window" therefore share their keys, for grants and denials alike.
  if (group.starts_with(core_prefix)) group.remove_prefix(core_prefix.size());
  std::string key;
  key.reserve(key_prefix.size() + group.size() + 1 + command.size());
  key.append(key_prefix).append(group).append("|").append(command);
  return key;
}

PageOrigin classify_origin(std::string_view page_url, const OriginRules& rules) {
  const auto page = url::parse(page_url);
  // An address that does not parse is remote under its raw text; one that parses is matched later
  // in its serialised form.
  if (!page) return PageOrigin::remote(std::string(page_url));

  const auto asset = url::parse(rules.asset_scheme + "://" + rules.asset_host + "/");
  if (asset) {
    if (page->scheme() == asset->scheme() && page->host() == asset->host()) return PageOrigin::local();
    if (relative_to(*page, *asset)) return PageOrigin::local();
  }
  for (const auto& scheme : rules.custom_schemes)
    if (base::equals_ignoring_ascii_case(page->scheme(), scheme)) return PageOrigin::local();
  return PageOrigin::remote(page->href());
}

bool glob_match(std::string_view pattern, std::string_view text) {
  constexpr auto none = std::string_view::npos;
  std::size_t p = 0, t = 0;
  std::size_t star_p = none, star_t = 0;  // where to resume after the last '*'
  while (t < text.size()) {
    if (p < pattern.size()) {
      if (pattern[p] == '*') {
        star_p = ++p;
        star_t = t;
        continue;
      }
      std::size_t next = 0;
      if (match_element(pattern, p, text[t], next)) {
        p = next;
        ++t;
        continue;
      }
    }
    if (star_p == none) return false;
    // Only the last '*' is retried, taking one more byte each time. With "*ab" on "aab", 'b' fails
    // at index 1, so matching resumes at 'a' with the star covering one byte, and succeeds.
    p = star_p;
    t = ++star_t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Result<PermissionTable> PermissionTable::assemble(Catalogue catalogue, std::span<const Assignment> assignments) {
  PermissionTable table;
  table.catalogue_ = std::move(catalogue);
  for (const auto& assignment : assignments) {
    Reached reached;
    // Reads the table's own catalogue, as the parameter has been moved from; the pointers in
    // reached lead into it.
    Resolver resolver(table.catalogue_);
    for (const auto& reference : assignment.references)
      TRY(resolver.qualified(reference, reached));

    const Grant grant{assignment.context, assignment.windows, assignment.webviews, assignment.scope_id};
    for (const auto& [group, permission] : reached) {
      for (const auto& command : permission->allow) add_grant(table.granted_, command_key(group, command), grant);
      for (const auto& command : permission->deny) add_grant(table.denied_, command_key(group, command), grant);
    }
  }
  return table;
}

std::vector<std::string_view> PermissionTable::grant_keys() const {
  // The views point at the map's own strings and are valid only as long as the table keeps them.
  std::vector<std::string_view> keys;
  keys.reserve(granted_.size());
  for (const auto& [key, grants] : granted_) keys.push_back(key);
  return keys;
}

std::optional<std::vector<Grant>> PermissionTable::decide(std::string_view command_key, std::string_view window_label,
                                                          std::string_view webview_label,
                                                          const PageOrigin& origin) const {
  // A denial goes by the key alone: the context and patterns stored with it are not consulted, so
  // it overrides grants for every window and origin.
  if (denied_.contains(command_key)) return std::nullopt;
  const auto entry = granted_.find(command_key);
  if (entry == granted_.end()) return std::nullopt;

  std::vector<Grant> kept;
  // The origin must match, and then either label is enough. The kept grants are copies, in the
  // order of the assignments.
  for (const auto& grant : entry->second)
    if (context_matches(grant.context, origin) &&
        (any_match(grant.windows, window_label) || any_match(grant.webviews, webview_label)))
      kept.push_back(grant);
  // An empty list is turned into a refusal, so a returned vector holds at least one grant.
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_text(std::string_view command) { return "Command " + std::string(command) + " not found"; }

}  // namespace quorvel::toolkit
