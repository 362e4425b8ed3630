/*
 * Checks which commands a page may run, from the permissions built into the application down to
 * the matching of single labels. Assignments name references such as "core:window:allow-title";
 * assembling resolves them through the catalogue into command keys such as "plugin:window|title",
 * each with its grants. A decision then takes a key, a window label, a web-view label and the
 * page's origin, and yields the matching grants or nothing. Tests of the built-in permissions
 * share one table and only read it, so their order does not matter. Most tests run over a table of
 * cases, with a trace naming the failing one.
 */
#include "toolkit/acl.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/permissions.hpp"
#include "shell/shell.hpp"
#include "toolkit/bridge.hpp"

namespace {

using namespace quorvel::toolkit;

// Built on the first call and kept until the process ends, so references and views taken from it
// stay usable in every test.
const PermissionTable& shell_table() {
  static const PermissionTable table = quorvel::config::built_in_permissions();
  return table;
}

// The family is given with its "plugin:" prefix. The "|" added before comparing keeps
// "plugin:window" from also collecting a longer family that merely begins the same way. Keys stay
// in the table's order, so comparing the result with a list checks the order too.
std::vector<std::string> keys_of_family(std::string_view family) {
  std::vector<std::string> keys;
  for (auto key : shell_table().grant_keys())
    if (key.starts_with(std::string(family) + "|")) keys.emplace_back(key);
  return keys;
}

// Takes the commands by value and rewrites that copy: "title" with "plugin:window" becomes
// "plugin:window|title".
std::vector<std::string> prefixed(std::string_view family, std::vector<std::string> commands) {
  for (auto& c : commands) c = std::string(family) + "|" + c;
  return commands;
}

// An HTTP page on the loopback address. The tests below expect it to be remote: being served from
// the same machine does not make a page local.
constexpr std::string_view server_page = "http://127.0.0.1:43127/?token=0b7f2c1e-5a4d-4e8f-9c3b-2d1a6f8e4b70";

// "set_title" is granted as "allow-set-title".
std::string permission_name(std::string_view command) {
  std::string name(command);
  std::ranges::replace(name, '_', '-');
  return name;
}

// Commands are collected from the permissions themselves and the permissions are then checked
// against them, so a command named by only one half of its pair is caught as well.
TEST(PermissionCatalogue, GroupsAndTheirPermissions) {
  // Permissions beyond the allow-/deny- pair that every command gets.
  const std::set<std::string> extras = {"dialog:allow-ask", "dialog:allow-confirm", "dialog:deny-ask",
                                        "dialog:deny-confirm"};
  const auto& catalogue = shell_table().catalogue();
  const std::set<std::string> groups = {"core", "core:app", "core:event", "core:image", "core:menu",
                                        "core:path", "core:resources", "core:tray", "core:webview",
                                        "core:window", "dialog", "log", "process", "updater"};
  std::set<std::string> names;
  for (const auto& [name, group] : catalogue) names.insert(name);
  EXPECT_EQ(names, groups);

  std::set<std::string> extras_seen;
  for (const auto& [name, group] : catalogue) {
    SCOPED_TRACE(name);
    // Must stop the test on failure, because the next lines dereference the optional default set.
    ASSERT_TRUE(group.default_set);
    EXPECT_EQ(group.default_set->identifier, "default");
    EXPECT_EQ(group.default_set->description, "");
    // The group's commands are what its permissions name; each has its pair.
    std::set<std::string> commands;
    for (const auto& [id, permission] : group.permissions) {
      commands.insert(permission.allow.begin(), permission.allow.end());
      commands.insert(permission.deny.begin(), permission.deny.end());
    }
    for (const auto& command : commands) {
      // Both lookups are asserted before use, since an end iterator must not be dereferenced
      // below.
      const auto allow = group.permissions.find("allow-" + permission_name(command));
      const auto deny = group.permissions.find("deny-" + permission_name(command));
      ASSERT_NE(allow, group.permissions.end()) << command;
      ASSERT_NE(deny, group.permissions.end()) << command;
      // Each half names exactly one command and leaves the opposite list empty; a permission that
      // both allowed and denied would fail here.
      EXPECT_EQ(allow->second.allow, std::vector<std::string>{command});
      EXPECT_TRUE(allow->second.deny.empty());
      EXPECT_EQ(deny->second.deny, std::vector<std::string>{command});
      EXPECT_TRUE(deny->second.allow.empty());
    }
    // Nothing else but the extras.
    for (const auto& [id, permission] : group.permissions) {
      // Pairs are recognised by the names built from the collected commands. In "dialog",
      // "allow-ask" names the command "message", so "ask" is never collected and "allow-ask"
      // counts as an extra.
      const bool pair = std::ranges::any_of(commands, [&](const std::string& c) {
        return id == "allow-" + permission_name(c) || id == "deny-" + permission_name(c);
      });
      if (!pair) {
        EXPECT_TRUE(extras.contains(name + ":" + id)) << id;
        extras_seen.insert(name + ":" + id);
      }
    }
  }
  // The check inside the loop catches an extra that is not expected; this one catches an expected
  // extra that has disappeared.
  EXPECT_EQ(extras_seen, extras);

  // Compared as vectors, so the order of the references counts, not just their presence.
  EXPECT_EQ(catalogue.at("core").default_set->references,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
  EXPECT_EQ(catalogue.at("log").default_set->references, std::vector<std::string>{"allow-log"});
  EXPECT_EQ(catalogue.at("dialog").default_set->references,
            (std::vector<std::string>{"allow-message", "allow-open", "allow-save"}));

  struct Case {
    std::string group, identifier;
    std::vector<std::string> allow, deny;
  };
  // The "ask" and "confirm" permissions act on the command "message", so denying either one denies
  // every message dialog.
  const Case cases[] = {
      {"core:app", "allow-toolkit-version", {"toolkit_version"}, {}},
      {"core:app", "deny-toolkit-version", {}, {"toolkit_version"}},
      {"core:window", "allow-set-title", {"set_title"}, {}},
      {"dialog", "allow-ask", {"message"}, {}},
      {"dialog", "allow-confirm", {"message"}, {}},
      {"dialog", "deny-ask", {}, {"message"}},
      {"dialog", "deny-confirm", {}, {"message"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group + " " + c.identifier);
    // A missing group or permission makes at() throw, which GoogleTest reports as a failure of
    // this test.
    const auto& permission = catalogue.at(c.group).permissions.at(c.identifier);
    EXPECT_EQ(permission.identifier, c.identifier);
    EXPECT_EQ(permission.allow, c.allow);
    EXPECT_EQ(permission.deny, c.deny);
  }
}

TEST(PermissionGrants, KeysByFamilyAndTheirOneGrant) {
  const auto& table = shell_table();
  EXPECT_TRUE(table.denied().empty());

  // Every granted key is a command of its group that the group's default set
  // allows, and the "log" group (served by nobody) is granted nothing.
  const auto& catalogue = table.catalogue();
  for (auto key : table.grant_keys()) {
    auto parsed = parse_command_key(key);
    ASSERT_TRUE(parsed) << key;
    const std::string family(parsed->family);
    // Keys carry no "core:" prefix, so the group is looked up under both names: "dialog" is found
    // as it stands, while "window" is not a group and becomes "core:window".
    const auto group = catalogue.find(catalogue.contains(family) ? family : "core:" + family);
    ASSERT_NE(group, catalogue.end()) << key;
    const auto& references = group->second.default_set->references;
    EXPECT_NE(std::ranges::find(references, "allow-" + permission_name(parsed->command)), references.end()) << key;
    // Needs its own check: the default set of "log" does reference "allow-log", so a granted
    // "plugin:log|log" would pass the check above.
    EXPECT_NE(family, "log") << key;
  }

  // The single grant expected everywhere: local pages, the window label "main", no web-view
  // patterns and no further value.
  const Grant only{LocalContext{}, {"main"}, {}, std::nullopt};
  // Comparing with a vector of one also catches a key that was granted twice.
  for (const auto& [key, grants] : table.granted()) EXPECT_EQ(grants, std::vector<Grant>{only}) << key;

  // Complete lists in ascending order, as the table gives its keys. A command added to a default
  // set that the shell grants has to be entered here at its sorted place. "title" is present and
  // "set_title" is not, which the decisions on the shell table rely on.
  EXPECT_EQ(keys_of_family("plugin:window"),
            prefixed("plugin:window",
                     {"activity_name",   "available_monitors", "current_monitor", "cursor_position",
                      "get_all_windows", "inner_position",     "inner_size",      "internal_toggle_maximize",
                      "is_always_on_top", "is_closable",       "is_decorated",    "is_enabled",
                      "is_focused",      "is_fullscreen",      "is_maximizable",  "is_maximized",
                      "is_minimizable",  "is_minimized",       "is_resizable",    "is_visible",
                      "monitor_from_point", "outer_position",  "outer_size",      "primary_monitor",
                      "scale_factor",    "scene_identifier",   "theme",           "title"}));
  EXPECT_EQ(keys_of_family("plugin:webview"),
            prefixed("plugin:webview",
                     {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}));
  EXPECT_EQ(keys_of_family("plugin:app"),
            prefixed("plugin:app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                                    "supports_multiple_windows", "toolkit_version", "version"}));
  EXPECT_EQ(keys_of_family("plugin:dialog"), prefixed("plugin:dialog", {"message", "open", "save"}));
}

// A page may be granted a command that nothing serves (it is answered "not
// found"), but only one on these lists.
TEST(PermissionGrants, EveryGrantedCommandHasAHandlerOrIsListedAsServedByNone) {
  const std::set<std::string> families_served_by_none = {"event", "image", "menu", "path",
                                                         "resources", "tray", "webview", "window"};
  const std::set<std::string> commands_served_by_none = {
      "plugin:app|register_listener", "plugin:app|remove_listener", "plugin:app|supports_multiple_windows"};
  const auto services = quorvel::shell::services();
  // The "app" family is answered from app_commands() alone; every other family is looked for among
  // the services, by name and then by command.
  auto served = [&](std::string_view family, std::string_view command) {
    auto lists = [&](std::span<const std::string_view> commands) {
      return std::ranges::find(commands, command) != commands.end();
    };
    if (family == "app") return lists(app_commands());
    return std::ranges::any_of(services, [&](const auto& s) { return s->name() == family && lists(s->commands()); });
  };
  std::set<std::string> granted;
  for (auto key : shell_table().grant_keys()) {
    const auto parsed = parse_command_key(key);
    ASSERT_TRUE(parsed) << key;
    const bool listed = families_served_by_none.contains(std::string(parsed->family)) ||
                        commands_served_by_none.contains(std::string(key));
    // Two booleans that must differ: a granted command is either served or listed, never both and
    // never neither. Once "plugin:app|register_listener" gets a handler, both are true and this
    // fails until its entry is removed from the list.
    EXPECT_NE(served(parsed->family, parsed->command), listed) << key << (listed ? " is served" : " is served by none");
    granted.emplace(key);
  }
  // The lists name only what is granted, and every command served is granted.
  for (const auto& key : commands_served_by_none) EXPECT_TRUE(granted.contains(key)) << key;
  // The opposite direction: keys are built from what the services offer, so a handler that no page
  // could ever reach is noticed.
  for (const auto& service : services)
    for (auto command : service->commands())
      EXPECT_TRUE(granted.contains(command_key(service->name(), command))) << service->name() << " " << command;
  for (auto command : app_commands()) EXPECT_TRUE(granted.contains(command_key("app", command))) << command;
}

TEST(PermissionDecision, ShellTable) {
  const auto server = classify_origin(server_page);
  const auto local = classify_origin("quorvel://localhost/index.html");
  // The cases below are only meaningful if these two origins really fall on different sides, so
  // the test stops here otherwise.
  ASSERT_FALSE(server.is_local());
  ASSERT_TRUE(local.is_local());

  struct Case {
    std::string key, window;
    PageOrigin origin;
    bool runs;
  };
  // A refusal can come from any part of the request. "plugin:updater|check" runs for the local
  // page but not for the server's; "main2" and the empty label fail because the pattern "main" has
  // no wildcard; "plugin:dialog|ask" fails because "ask" names a permission, not a command;
  // "greet" is no plugin key at all.
  const Case cases[] = {
      {"plugin:updater|check", "main", server, false},
      {"plugin:updater|check", "main", local, true},
      {"plugin:window|title", "main", server, false},
      {"plugin:log|log", "main", local, false},
      {"plugin:log|log", "main", server, false},
      {"plugin:window|set_title", "main", local, false},
      {"plugin:window|title", "main", local, true},
      {"plugin:window|title", "main2", local, false},
      {"plugin:window|title", "", local, false},
      {"plugin:dialog|message", "main", local, true},
      {"plugin:dialog|ask", "main", local, false},
      {"plugin:window|frobnicate", "main", local, false},
      {"greet", "main", local, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " in " + c.window + (c.origin.is_local() ? " local" : " remote"));
    // The same label serves as window and web view. The built-in grants hold no web-view patterns,
    // so only the window label can match.
    const auto grants = shell_table().decide(c.key, c.window, c.window, c.origin);
    EXPECT_EQ(grants.has_value(), c.runs);
    if (grants) { EXPECT_EQ(grants->size(), 1u); }
  }

  // Two different answers: the first for a command the table refuses, the second for one that
  // nothing serves.
  EXPECT_EQ(not_allowed_text("plugin:updater|check"), "Command plugin:updater|check not allowed by ACL");
  EXPECT_EQ(not_found_text("plugin:log|log"), "Command plugin:log|log not found");
}

TEST(PermissionDecision, AssignmentsOverTheShellCatalogue) {
  const auto& catalogue = shell_table().catalogue();
  const auto remote = PageOrigin::remote("https://docs.example.com/guide");
  const auto elsewhere = PageOrigin::remote("https://example.org/");

  struct Case {
    std::string name;
    std::vector<Assignment> assignments;
    std::string key, window, webview;
    PageOrigin origin;
    std::optional<std::size_t> grants;  // nullopt: refused
  };
  // Three references that all reach "message": the default set through "allow-message", and the
  // other two directly. They still yield one grant, because they come from one assignment.
  const Assignment ask{LocalContext{}, {"main"}, {}, std::nullopt,
                       {"dialog:default", "dialog:allow-ask", "dialog:allow-confirm"}};
  const Assignment deny_ask{LocalContext{}, {"main"}, {}, std::nullopt, {"dialog:deny-ask"}};
  const Assignment docs{RemoteContext{"https://*.example.com/*"}, {"*"}, {}, std::nullopt, {"core:window:allow-title"}};
  // Has web-view patterns and no window patterns. An empty window list matches no window rather
  // than all of them, so web view "main" in window "main" is refused.
  const Assignment panels{LocalContext{}, {}, {"panel-*"}, std::nullopt, {"core:window:allow-title"}};
  const Assignment second{LocalContext{}, {"main"}, {}, "scope-a", {"core:window:allow-title"}};
  // A window match or a web-view match is enough. In "two grants", window "main" matches the first
  // assignment and web view "panel-1" the other, so both grants are returned. A denial outweighs
  // any number of grants.
  const Case cases[] = {
      {"ask and confirm add nothing", {ask}, "plugin:dialog|message", "main", "main", PageOrigin::local(), 1},
      {"a denial wins", {ask, deny_ask}, "plugin:dialog|message", "main", "main", PageOrigin::local(), std::nullopt},
      {"remote pattern matches", {docs}, "plugin:window|title", "any", "any", remote, 1},
      {"remote pattern misses", {docs}, "plugin:window|title", "any", "any", elsewhere, std::nullopt},
      {"remote grant, local page", {docs}, "plugin:window|title", "any", "any", PageOrigin::local(), std::nullopt},
      {"web-view pattern", {panels}, "plugin:window|title", "main", "panel-2", PageOrigin::local(), 1},
      {"web-view pattern misses", {panels}, "plugin:window|title", "main", "main", PageOrigin::local(), std::nullopt},
      {"two grants", {second, panels}, "plugin:window|title", "main", "panel-1", PageOrigin::local(), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = PermissionTable::assemble(catalogue, c.assignments);
    ASSERT_TRUE(table) << table.error().message;
    const auto grants = table->decide(c.key, c.window, c.webview, c.origin);
    // Asserted so that the expected count is only dereferenced when the case has one.
    ASSERT_EQ(grants.has_value(), c.grants.has_value());
    if (grants) { EXPECT_EQ(grants->size(), *c.grants); }
  }

  auto with_ask = PermissionTable::assemble(catalogue, std::span(&ask, 1));
  ASSERT_TRUE(with_ask);
  // "message" appears once although three permissions of the assignment lead to it.
  EXPECT_EQ(with_ask->grant_keys(),
            (std::vector<std::string_view>{"plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save"}));

  // In turn: an unknown permission of a known group, an unknown group, a reference without a
  // group, and an empty permission name. One bad reference makes the whole assembly fail instead
  // of being skipped.
  for (std::string reference : {"dialog:allow-nothing", "nowhere:default", "default", "core:window:"}) {
    const Assignment bad{LocalContext{}, {"main"}, {}, std::nullopt, {reference}};
    EXPECT_FALSE(PermissionTable::assemble(catalogue, std::span(&bad, 1))) << reference;
  }

  // Two default sets that refer to each other. Resolving "a:default" leads to "b:default" and
  // back, so assembling has to notice the cycle and return an error instead of following it
  // without end.
  Catalogue looping;
  looping["a"].default_set = PermissionSet{"default", "", {"b:default"}};
  looping["b"].default_set = PermissionSet{"default", "", {"a:default"}};
  const Assignment loop{LocalContext{}, {"main"}, {}, std::nullopt, {"a:default"}};
  EXPECT_FALSE(PermissionTable::assemble(looping, std::span(&loop, 1)));
}

TEST(PermissionDecision, EmptyTableRefusesEverything) {
  // A table without any assignment has no grants, and the absence of a grant is a refusal, even
  // for a local page in "main".
  EXPECT_FALSE(PermissionTable{}.decide("plugin:window|title", "main", "main", PageOrigin::local()));
}

TEST(OriginClassification, Table) {
  OriginRules rules;
  rules.custom_schemes = {"ipc", "quorvel-media"};
  struct Case {
    std::string url;
    bool local;
    std::string remote_url;  // when remote
  };
  // For "quorvel" the host must be exactly "localhost", while port, path and query do not matter:
  // "localhost.evil.example" only begins with it and stays remote. For the further schemes any
  // host counts and letter case is ignored. A remote origin keeps its text unchanged, even when it
  // is no URL.
  const Case cases[] = {
      {std::string(server_page), false, std::string(server_page)},
      {"quorvel://localhost", true, ""},
      {"quorvel://localhost/", true, ""},
      {"quorvel://localhost/index.html", true, ""},
      {"quorvel://localhost:9000/deep/page?x=1#top", true, ""},
      {"quorvel://localhost.evil.example/", false, "quorvel://localhost.evil.example/"},
      {"quorvel://evil.example/localhost", false, "quorvel://evil.example/localhost"},
      {"http://localhost/", false, "http://localhost/"},
      {"https://quorvel.localhost/", false, "https://quorvel.localhost/"},
      {"ipc://localhost/", true, ""},
      {"IPC://anything/at/all", true, ""},
      {"quorvel-media://clip/1", true, ""},
      {"about:blank", false, "about:blank"},
      {"data:text/html,<p>hi</p>", false, "data:text/html,<p>hi</p>"},
      {"not a url", false, "not a url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto origin = classify_origin(c.url, rules);
    // Compares whole origins, so a remote result must also carry the exact address and not just be
    // remote.
    EXPECT_EQ(origin, c.local ? PageOrigin::local() : PageOrigin::remote(c.remote_url));
  }

  // Only the asset origin counts when the web view has no further schemes.
  EXPECT_TRUE(classify_origin("quorvel://localhost/").is_local());
  EXPECT_FALSE(classify_origin("ipc://localhost/").is_local());
}

// What the web views refuse to navigate to (the bridge scheme) and where they
// show no engine error page (every local-origin address).
TEST(OriginClassification, BridgeAndLocalAddresses) {
  struct Case {
    std::string_view uri;
    bool bridge;
    bool local;
  };
  // The scheme is compared as a whole and without regard to case: "QUORVEL-IPC" is the bridge,
  // "quorvel-ipcx" is not, although it begins with the same letters. Bridge addresses count as
  // local too, whatever their host.
  const Case cases[] = {
      {"quorvel-ipc://localhost/plugin%3Aapp%7Cversion", true, true},
      {"QUORVEL-IPC://elsewhere/x", true, true},
      {"quorvel://localhost/missing", false, true},
      {server_page, false, false},
      {"about:blank", false, false},
      {"quorvel-ipcx://localhost/", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(is_bridge_address(c.uri), c.bridge);
    EXPECT_EQ(classify_view_origin(c.uri).is_local(), c.local);
  }
}

TEST(CommandKeys, Parse) {
  struct Case {
    std::string key;
    bool ok;
    std::string family, command;
  };
  // A key needs the "plugin:" prefix, exactly one "|" and text on both sides of it.
  // "plugin:window|a|b" is refused rather than split at the first or last bar.
  const Case cases[] = {
      {"plugin:window|title", true, "window", "title"},
      {"plugin:updater|download_and_install", true, "updater", "download_and_install"},
      {"plugin:window", false, "", ""},
      {"window|title", false, "", ""},
      {"plugin:|title", false, "", ""},
      {"plugin:window|", false, "", ""},
      {"plugin:window|a|b", false, "", ""},
      {"greet", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto parsed = parse_command_key(c.key);
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (parsed) {
      EXPECT_EQ(parsed->family, c.family);
      EXPECT_EQ(parsed->command, c.command);
    }
  }
  // The "core:" of a group name is dropped when a key is made, so parsing the key gives back
  // "window" and not "core:window".
  EXPECT_EQ(command_key("core:window", "title"), "plugin:window|title");
  EXPECT_EQ(command_key("updater", "check"), "plugin:updater|check");
}

TEST(LabelPatterns, Glob) {
  struct Case {
    std::string pattern, text;
    bool match;
  };
  // The pattern has to cover the whole text: "main" does not match "main2", and "a*b*c" fails on
  // "axxbyy" for want of a final "c". "*" also matches nothing at all, "?" takes exactly one
  // character, a backslash makes the next character literal, and a bracket that is never closed
  // stands for itself.
  const Case cases[] = {
      {"main", "main", true},    {"main", "main2", false},  {"main", "mai", false},     {"main*", "main2", true},
      {"*", "", true},           {"", "", true},            {"", "x", false},          {"m?in", "main", true},
      {"m?in", "min", false},    {"*in", "main", true},     {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false},
      {"[mn]ain", "nain", true}, {"[!m]ain", "main", false}, {"[a-c]x", "bx", true},   {"[a-c]x", "dx", false},
      {"a\\*", "a*", true},      {"a\\*", "ab", false},     {"[abc", "[abc", true},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

}  // namespace
