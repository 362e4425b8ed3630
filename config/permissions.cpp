/*
 * Builds the permission table from constant tables of command groups. While compiling,
 * description_is_sound() checks those tables for duplicate names and for references that lead
 * nowhere. At run time make_catalogue() turns each group into named permissions and a default set,
 * and built_in_permissions() ties the listed sets to the window and lets the toolkit assemble the
 * result. A right is changed by editing a table row; the derivation code stays as it is.
 */
#include "config/permissions.hpp"

#include <span>
#include <string>
#include <string_view>

// What pages may ask the shell to run. Everything derives from the one
// description below: every command of a group gets an "allow-" and a "deny-"
// permission, a group's default set allows the commands flagged `in`, and the
// grant table is what the sets handed to the "main" window reach.

namespace quorvel::config {
namespace {

// One row of a group's command table. The name has underscores here and in the allow and deny
// lists; only the permission identifiers derived from it have hyphens.
struct Command {
  std::string_view name;
  bool in_default;  // allowed by the group's default set
};

// A permission beyond the two that every command gets.
struct ExtraPermission {
  // Used as it stands, with its "allow-" or "deny-" prefix written out; permission_suffix() is not
  // applied to it.
  std::string_view identifier;
  std::string_view allows;  // a command of the group, or empty
  std::string_view denies;
};

// The last two members have defaults, so a plain group is written as a name and a command table.
// The spans only point at the constexpr arrays below, which exist as long as the program runs.
struct Group {
  std::string_view name;
  std::span<const Command> commands;
  std::span<const ExtraPermission> extra = {};
  // When present, the default set is these references to other groups' sets
  // instead of the flagged commands.
  std::span<const std::string_view> default_references = {};
};

constexpr bool in = true;
// Keeps a command out of its group's default set and nothing more: its "allow-" permission is
// still made and can be referred to by name.
constexpr bool out = false;

// The commands of each group; `in` marks those its default set allows.
constexpr Command app_commands[] = {
    {"app_hide", out},
    {"app_show", out},
    {"bundle_type", in},
    {"default_window_icon", out},
    {"fetch_data_store_identifiers", out},
    {"identifier", in},
    {"name", in},
    {"register_listener", in},
    {"remove_data_store", out},
    {"remove_listener", in},
    {"set_app_theme", out},
    {"set_dock_visibility", out},
    {"supports_multiple_windows", in},
    {"toolkit_version", in},
    {"version", in},
};

constexpr Command event_commands[] = {
    {"emit", in},
    {"emit_to", in},
    {"listen", in},
    {"unlisten", in},
};

constexpr Command image_commands[] = {
    {"from_bytes", in},
    {"from_path", in},
    {"new", in},
    {"rgba", in},
    {"size", in},
};

constexpr Command menu_commands[] = {
    {"append", in},
    {"create_default", in},
    {"get", in},
    {"insert", in},
    {"is_checked", in},
    {"is_enabled", in},
    {"items", in},
    {"new", in},
    {"popup", in},
    {"prepend", in},
    {"remove", in},
    {"remove_at", in},
    {"set_accelerator", in},
    {"set_as_app_menu", in},
    {"set_as_help_menu_for_nsapp", in},
    {"set_as_window_menu", in},
    {"set_as_windows_menu_for_nsapp", in},
    {"set_checked", in},
    {"set_enabled", in},
    {"set_icon", in},
    {"set_text", in},
    {"text", in},
};

constexpr Command path_commands[] = {
    {"basename", in},
    {"dirname", in},
    {"extname", in},
    {"is_absolute", in},
    {"join", in},
    {"normalize", in},
    {"resolve", in},
    {"resolve_directory", in},
};

// "close" is a window command as well. Names have to be unique within one group only, because each
// group holds its own permissions.
constexpr Command resources_commands[] = {
    {"close", in},
};

constexpr Command tray_commands[] = {
    {"get_by_id", in},
    {"new", in},
    {"remove_by_id", in},
    {"set_icon", in},
    {"set_icon_as_template", in},
    {"set_icon_with_as_template", in},
    {"set_menu", in},
    {"set_show_menu_on_left_click", in},
    {"set_temp_dir_path", in},
    {"set_title", in},
    {"set_tooltip", in},
    {"set_visible", in},
};

// In the default set are the list of web views, their position and size, and the developer tools
// toggle; creating, changing, printing and closing stay out.
constexpr Command webview_commands[] = {
    {"clear_all_browsing_data", out},
    {"create_webview", out},
    {"create_webview_window", out},
    {"get_all_webviews", in},
    {"internal_toggle_devtools", in},
    {"print", out},
    {"reparent", out},
    {"set_webview_auto_resize", out},
    {"set_webview_background_color", out},
    {"set_webview_focus", out},
    {"set_webview_position", out},
    {"set_webview_size", out},
    {"set_webview_zoom", out},
    {"webview_close", out},
    {"webview_hide", out},
    {"webview_position", in},
    {"webview_show", out},
    {"webview_size", in},
};

// The default set holds the queries and, as the one command that changes something,
// internal_toggle_maximize; toggle_maximize is a row of its own with its own flag. The main window
// reaches this set through "core:default", so turning a row from `out` to `in` gives that command
// to its local pages.
constexpr Command window_commands[] = {
    {"activity_name", in},
    {"available_monitors", in},
    {"center", out},
    {"close", out},
    {"create", out},
    {"current_monitor", in},
    {"cursor_position", in},
    {"destroy", out},
    {"get_all_windows", in},
    {"hide", out},
    {"inner_position", in},
    {"inner_size", in},
    {"internal_toggle_maximize", in},
    {"is_always_on_top", in},
    {"is_closable", in},
    {"is_decorated", in},
    {"is_enabled", in},
    {"is_focused", in},
    {"is_fullscreen", in},
    {"is_maximizable", in},
    {"is_maximized", in},
    {"is_minimizable", in},
    {"is_minimized", in},
    {"is_resizable", in},
    {"is_visible", in},
    {"maximize", out},
    {"minimize", out},
    {"monitor_from_point", in},
    {"outer_position", in},
    {"outer_size", in},
    {"primary_monitor", in},
    {"request_user_attention", out},
    {"scale_factor", in},
    {"scene_identifier", in},
    {"set_always_on_bottom", out},
    {"set_always_on_top", out},
    {"set_background_color", out},
    {"set_badge_count", out},
    {"set_badge_label", out},
    {"set_closable", out},
    {"set_content_protected", out},
    {"set_cursor_grab", out},
    {"set_cursor_icon", out},
    {"set_cursor_position", out},
    {"set_cursor_visible", out},
    {"set_decorations", out},
    {"set_effects", out},
    {"set_enabled", out},
    {"set_focus", out},
    {"set_focusable", out},
    {"set_fullscreen", out},
    {"set_icon", out},
    {"set_ignore_cursor_events", out},
    {"set_max_size", out},
    {"set_maximizable", out},
    {"set_min_size", out},
    {"set_minimizable", out},
    {"set_overlay_icon", out},
    {"set_position", out},
    {"set_progress_bar", out},
    {"set_resizable", out},
    {"set_shadow", out},
    {"set_simple_fullscreen", out},
    {"set_size", out},
    {"set_size_constraints", out},
    {"set_skip_taskbar", out},
    {"set_theme", out},
    {"set_title", out},
    {"set_title_bar_style", out},
    {"set_visible_on_all_workspaces", out},
    {"show", out},
    {"start_dragging", out},
    {"start_resize_dragging", out},
    {"theme", in},
    {"title", in},
    {"toggle_maximize", out},
    {"unmaximize", out},
    {"unminimize", out},
};

constexpr Command dialog_commands[] = {
    {"message", in},
    {"open", in},
    {"save", in},
};

constexpr Command log_commands[] = {
    {"log", in},
};

constexpr Command process_commands[] = {
    {"exit", in},
    {"restart", in},
};

// All four are flagged `in` and main_window_sets holds "updater:default", so the main window may
// check for, download and install an update.
constexpr Command updater_commands[] = {
    {"check", in},
    {"download", in},
    {"download_and_install", in},
    {"install", in},
};

// "ask" and "confirm" are not commands of the group: permissions with these names allow or deny
// the command "message". They do not enter the default set, which takes only commands flagged
// `in`.
constexpr ExtraPermission dialog_extra[] = {
    {"allow-ask", "message", ""},
    {"allow-confirm", "message", ""},
    {"deny-ask", "", "message"},
    {"deny-confirm", "", "message"},
};

// Each entry must be the ":default" of a group that has no references of its own, or the build
// fails. A new "core:" group is not picked up by itself: without an entry here, "core:default"
// does not include it.
constexpr std::string_view core_default[] = {
    "core:path:default",      "core:event:default", "core:window:default",
    "core:webview:default",   "core:app:default",   "core:image:default",
    "core:resources:default", "core:menu:default",  "core:tray:default",
};

// The list that the compile-time checks and make_catalogue() go through; a command table that is
// not named here has no effect. "core" has neither commands nor extra permissions, so its default
// set consists of the references in core_default alone.
constexpr Group groups[] = {
    {"core", {}, {}, core_default},
    {"core:app", app_commands},
    {"core:event", event_commands},
    {"core:image", image_commands},
    {"core:menu", menu_commands},
    {"core:path", path_commands},
    {"core:resources", resources_commands},
    {"core:tray", tray_commands},
    {"core:webview", webview_commands},
    {"core:window", window_commands},
    {"dialog", dialog_commands, dialog_extra},
    {"log", log_commands},
    {"process", process_commands},
    {"updater", updater_commands},
};

// Granted to local pages in the window labelled "main", and to nobody else.
// The "log" group's default set is left out on purpose: no service serves it.
constexpr std::string_view main_window_sets[] = {
    "core:default",
    "dialog:default",
    "process:default",
    "updater:default",
};

// --- checks on the description, so that assembly cannot fail ---------------

constexpr const Group* find_group(std::string_view name) {
  for (const Group& group : groups)
    if (group.name == name) return &group;
  // Null tells the callers that no group has this name, and they count it as a failed check.
  return nullptr;
}

constexpr bool has_command(const Group& group, std::string_view name) {
  for (const Command& command : group.commands)
    if (command.name == name) return true;
  return false;
}

// "<group>:default" of a group whose default set holds no references itself,
// so that sets never nest deeper than one level and cannot form a cycle.
constexpr bool names_a_flat_default_set(std::string_view reference) {
  // Only the ending is cut off, since a group name may itself contain a colon:
  // "core:window:default" loses its last 8 characters and leaves "core:window".
  constexpr std::string_view suffix = ":default";
  if (!reference.ends_with(suffix)) return false;
  const Group* group = find_group(reference.substr(0, reference.size() - suffix.size()));
  return group != nullptr && group->default_references.empty();
}

// Evaluated by the static_assert below, so a wrong row stops the build instead of the start of the
// program. The checks run group by group, then over the window's sets, and the first violation
// gives false.
constexpr bool description_is_sound() {
  for (std::size_t g = 0; g < std::size(groups); ++g) {
    const Group& group = groups[g];
    // Starting at g + 1 compares each pair once. Two groups of one name would share a catalogue
    // entry, and the default set of the later one would replace that of the earlier.
    for (std::size_t h = g + 1; h < std::size(groups); ++h)
      if (groups[h].name == group.name) return false;
    for (std::size_t c = 0; c < group.commands.size(); ++c)
      for (std::size_t d = c + 1; d < group.commands.size(); ++d)
        if (group.commands[c].name == group.commands[d].name) return false;
    // An empty field means that the permission does not use that side, so only filled fields are
    // looked up among the group's commands.
    for (const ExtraPermission& extra : group.extra)
      if ((!extra.allows.empty() && !has_command(group, extra.allows)) ||
          (!extra.denies.empty() && !has_command(group, extra.denies)))
        return false;
    for (std::string_view reference : group.default_references)
      if (!names_a_flat_default_set(reference)) return false;
  }
  // A set named here may hold references itself, as "core:default" does, so it is enough that the
  // group exists and the ending is right. Cutting at the last colon turns "core:default" into
  // "core"; a text without a colon fails the test of the ending.
  for (std::string_view reference : main_window_sets)
    if (find_group(reference.substr(0, reference.rfind(':'))) == nullptr || !reference.ends_with(":default"))
      return false;
  return true;
}
static_assert(description_is_sound());

// --- derivation ---------------------------------------------------------------

std::string permission_suffix(std::string_view command) {
  // Example: "set_icon_as_template" becomes "set-icon-as-template", which gives the identifiers
  // "allow-set-icon-as-template" and "deny-set-icon-as-template".
  std::string text(command);
  for (char& c : text)
    if (c == '_') c = '-';
  return text;
}

// An empty `allows` or `denies` leaves that list empty; without the tests the permission would
// hold a command with an empty name.
void add_permission(toolkit::PermissionGroup& group, std::string identifier, std::string_view allows,
                    std::string_view denies) {
  // Passed without a move, because the same text is needed again as the key in the last statement.
  toolkit::Permission permission{identifier, {}, {}};
  if (!allows.empty()) permission.allow.emplace_back(allows);
  if (!denies.empty()) permission.deny.emplace_back(denies);
  group.permissions.emplace(std::move(identifier), std::move(permission));
}

// Example: the group "log" with its single command "log" yields the permissions "allow-log" and
// "deny-log" and a default set that refers to "allow-log".
toolkit::Catalogue make_catalogue() {
  toolkit::Catalogue catalogue;
  for (const Group& description : groups) {
    toolkit::PermissionGroup& group = catalogue[std::string(description.name)];
    toolkit::PermissionSet set{"default", "", {}};
    for (const Command& command : description.commands) {
      const std::string suffix = permission_suffix(command.name);
      add_permission(group, "allow-" + suffix, command.name, {});
      add_permission(group, "deny-" + suffix, {}, command.name);
      // Written without a group name, as it means a permission of this same group; references to
      // other groups' sets, added below, carry the full name.
      if (command.in_default) set.references.push_back("allow-" + suffix);
    }
    for (const ExtraPermission& extra : description.extra)
      add_permission(group, std::string(extra.identifier), extra.allows, extra.denies);
    // Added to what the flags gave, not put in its place. A group with both flagged commands and
    // references would get the two together.
    for (std::string_view reference : description.default_references) set.references.emplace_back(reference);
    group.default_set = std::move(set);
  }
  return catalogue;
}

}  // namespace

toolkit::PermissionTable built_in_permissions() {
  toolkit::Assignment main_window{toolkit::LocalContext{}, {"main"}, {}, std::nullopt, {}};
  for (std::string_view reference : main_window_sets) main_window.references.emplace_back(reference);

  // The toolkit takes a list of assignments, here a span of one over the local variable. Rights
  // for a second window would need an array of assignments.
  auto table = toolkit::PermissionTable::assemble(make_catalogue(), std::span(&main_window, 1));
  // Unreachable while description_is_sound() holds; a broken table must
  // not start with fewer or more rights than intended.
  if (!table) abort_with("permission table", table.error().message, 101);
  return std::move(*table);
}

}  // namespace quorvel::config
