#pragma once
// The permission table: the catalogue of what can be granted, and the grant
// table that the command bridge enforces before any command handler runs.
// Plain C++; assembled once and read-only afterwards.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "toolkit/origin.hpp"

namespace quorvel::toolkit {

// --- catalogue ---------------------------------------------------------------

struct Permission {
  std::string identifier;           // "allow-title", "deny-title", ...
  std::vector<std::string> allow;   // command names
  std::vector<std::string> deny;
};

struct PermissionSet {
  std::string identifier;  // "default"
  std::string description;
  // A permission identifier of the same group ("allow-title"), or another
  // group's set as "<group>:<set>" ("core:path:default").
  std::vector<std::string> references;
};

struct PermissionGroup {
  std::map<std::string, Permission, std::less<>> permissions;
  std::optional<PermissionSet> default_set;
};

// Group name ("core:window", "dialog") to group.
using Catalogue = std::map<std::string, PermissionGroup, std::less<>>;

// --- grants ------------------------------------------------------------------

struct LocalContext {
  friend bool operator==(const LocalContext&, const LocalContext&) = default;
};
struct RemoteContext {
  std::string url_pattern;  // a glob over the page's full URL
  friend bool operator==(const RemoteContext&, const RemoteContext&) = default;
};
using ExecutionContext = std::variant<LocalContext, RemoteContext>;

struct Grant {
  ExecutionContext context;
  std::vector<std::string> windows;   // glob patterns over window labels
  std::vector<std::string> webviews;  // glob patterns over web-view labels
  std::optional<std::string> scope_id;
  friend bool operator==(const Grant&, const Grant&) = default;
};

// Hands the permissions and sets named by REFERENCES ("<group>:<permission or
// set>") to pages in CONTEXT whose window or web view matches the patterns.
struct Assignment {
  ExecutionContext context;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::optional<std::string> scope_id;
  std::vector<std::string> references;
};

// --- command keys ------------------------------------------------------------

// "plugin:window|title" is {family "window", command "title"}.
struct CommandKey {
  std::string_view family;
  std::string_view command;
};

Result<CommandKey> parse_command_key(std::string_view key);
// The key under which GROUP's COMMAND is granted: a leading "core:" of the
// group name is dropped ("core:window", "title" -> "plugin:window|title").
std::string command_key(std::string_view group, std::string_view command);

// --- page origins ------------------------------------------------------------

struct PageOrigin {
  enum class Kind { local, remote };
  Kind kind = Kind::remote;
  std::string url;  // the page's full URL when remote; empty when local

  static PageOrigin local() { return {Kind::local, {}}; }
  static PageOrigin remote(std::string page_url) { return {Kind::remote, std::move(page_url)}; }
  bool is_local() const { return kind == Kind::local; }
  friend bool operator==(const PageOrigin&, const PageOrigin&) = default;
};

struct OriginRules {
  // The built-in asset origin, which is also the application's base address.
  std::string asset_scheme{::quorvel::toolkit::asset_scheme};
  std::string asset_host{::quorvel::toolkit::asset_host};
  // Further schemes the toolkit registers with the web view.
  std::vector<std::string> custom_schemes;
};

PageOrigin classify_origin(std::string_view page_url, const OriginRules& rules = {});

// Shell-style glob: '*' any run, '?' any one byte, "[a-z]" / "[!a-z]" a class,
// '\' quotes the next byte.
bool glob_match(std::string_view pattern, std::string_view text);

// --- the table ---------------------------------------------------------------

class PermissionTable {
 public:
  using GrantMap = std::map<std::string, std::vector<Grant>, std::less<>>;

  // Empty: every request is refused.
  PermissionTable() = default;

  // Resolves every assignment's references through CATALOGUE: the commands
  // that the reached permissions allow go to the grant table, those they deny
  // to the denied table. Fails on a reference that names nothing, or on a
  // cycle of sets.
  static Result<PermissionTable> assemble(Catalogue catalogue, std::span<const Assignment> assignments);

  const Catalogue& catalogue() const { return catalogue_; }
  const GrantMap& granted() const { return granted_; }
  const GrantMap& denied() const { return denied_; }
  std::vector<std::string_view> grant_keys() const;  // sorted

  // The grants under which a request may run, or nullopt when it is refused.
  std::optional<std::vector<Grant>> decide(std::string_view command_key, std::string_view window_label,
                                           std::string_view webview_label, const PageOrigin& origin) const;

 private:
  Catalogue catalogue_;
  GrantMap granted_;
  GrantMap denied_;
};

// The answers to a page whose request does not run.
std::string not_allowed_text(std::string_view command);
std::string not_found_text(std::string_view command);

}  // namespace quorvel::toolkit
