/*
 * Holds the table that ties a command name to the function that carries it out, together with the
 * lookups over it. Three small builders fill the entries, and the choice of builder settles how a
 * call runs: in place, as a task, or as a task that keeps its arrival order. find_command gives
 * the entry for one call, while command_names and command_count expose the same table as a list
 * and a number. The table is constant, so lookups from several threads need no lock.
 */
#include "commands.h"
#include "console_names.h"

#include <algorithm>
#include <array>

#include "clipboard.h"
#include "encoders.h"
#include "outputs/status.h"
#include "playback/fire.h"
#include "playback/clip_cmds.h"
#include "playback/transport_cmds.h"
#include "playback/player_cmds.h"
#include "playback/endpoint_cmds.h"
#include "playback/quit_cmd.h"
#include "playback/stream_info.h"
#include "library/add_media.h"
#include "library/add_remote.h"
#include "library/edit.h"
#include "library/queries.h"
#include "library/folder_chooser.h"
#include "library/membership.h"
#include "library/orphans.h"
#include "library/regenerate.h"
#include "library/scenes.h"
#include "playback/settings_cmds.h"
#include "remote/access_commands.h"
#include "prep/preflight.h"

namespace vorn {

namespace {

// Fills the inline slot and leaves the task slot null. Going through these builders, instead of
// writing CommandDef by hand, is what keeps exactly one body set per entry.
constexpr CommandDef inline_cmd(std::string_view name, InlineBody body) {
  return CommandDef{name, body, nullptr};
}
// The mirror case: a null inline body and a set task body, with ordered left at its default of
// false.
constexpr CommandDef task_cmd(std::string_view name, TaskBody body) {
  return CommandDef{name, nullptr, body};
}
// Differs from task_cmd in the last field alone. Changing an entry from ordered_cmd to task_cmd
// still compiles and runs, but gives up the arrival order of that command relative to the other
// ordered ones.
constexpr CommandDef ordered_cmd(std::string_view name, TaskBody body) {
  return CommandDef{name, nullptr, body, true};
}

// Every command the console may invoke, and nothing else.
const std::array kCommands = {
    inline_cmd("write_clipboard", write_clipboard),
    inline_cmd("get_available_encoders", get_available_encoders),
    inline_cmd("get_available_kvq_codecs", get_available_kvq_codecs),
    inline_cmd("get_receivers", outputs::get_receivers),
    inline_cmd("get_output_status", outputs::get_output_status),
    inline_cmd("list_pending_clients", remote::list_pending_clients),
    inline_cmd("approve_client", remote::approve_client),
    inline_cmd("deny_client", remote::deny_client),
    task_cmd("preflight_check", prep::preflight_check),
    task_cmd("get_full_state", library::get_full_state),
    task_cmd("get_all_tags", library::get_all_tags),
    task_cmd("add_scene", library::add_scene),
    task_cmd("remove_scene", library::remove_scene),
    task_cmd("rename_scene", library::rename_scene),
    task_cmd("set_active_scene", library::set_active_scene),
    task_cmd("set_scene_grid", library::set_scene_grid),
    task_cmd("reorder_scenes", library::reorder_scenes),
    task_cmd("add_media_to_scene", library::add_media_to_scene),
    task_cmd("remove_media_from_scene", library::remove_media_from_scene),
    task_cmd("reorder_media_in_scene", library::reorder_media_in_scene),
    task_cmd("pick_directory", library::pick_directory),
    task_cmd("add_local_media", library::add_local_media),
    task_cmd("add_remote_media", library::add_remote_media),
    task_cmd("rename_media", library::rename_media),
    task_cmd("update_tags", library::update_tags),
    task_cmd("set_thumbnail", library::set_thumbnail),
    task_cmd("reset_thumbnail", library::reset_thumbnail),
    task_cmd("remove_media", library::remove_media),
    task_cmd("regenerate_thumbnail", library::regenerate_thumbnail),
    task_cmd("generate_thumbnail_at", library::generate_thumbnail_at),
    task_cmd("regenerate_proxy", library::regenerate_proxy),
    task_cmd("retry_download", library::retry_download),
    task_cmd("scan_orphans", library::scan_orphans),
    task_cmd("cleanup_orphans", library::cleanup_orphans),
    ordered_cmd("play_to_ndi", playback::play_to_ndi),
    ordered_cmd("pause_ndi", playback::pause_ndi),
    ordered_cmd("stop_video", playback::stop_video),
    ordered_cmd("stop_audio", playback::stop_audio),
    ordered_cmd("stop_mix_clip", playback::stop_mix_clip),
    ordered_cmd("mix_audio", playback::mix_audio),
    ordered_cmd("set_ndi_end", playback::set_ndi_end),
    ordered_cmd("set_clip_volume", playback::set_clip_volume),
    ordered_cmd("set_loop_mode", playback::set_loop_mode),
    task_cmd("set_in_marker", playback::set_in_marker),
    task_cmd("set_out_marker", playback::set_out_marker),
    task_cmd("clear_markers", playback::clear_markers),
    ordered_cmd("play_media", playback::play_media),
    ordered_cmd("stop_media", playback::stop_media),
    task_cmd("pause_media", playback::pause_media),
    task_cmd("seek_media", playback::seek_media),
    task_cmd("rewind_media", playback::rewind_media),
    task_cmd("get_playback_state", playback::get_playback_state),
    task_cmd("get_playback_position", playback::get_playback_position),
    task_cmd("get_settings", playback::get_settings),
    task_cmd("update_settings", playback::update_settings),
    task_cmd("get_stream_info", playback::get_stream_info),
    task_cmd("get_endpoints", playback::get_endpoints),
    task_cmd("update_endpoints", playback::update_endpoints),
    task_cmd("webhook_fire", playback::webhook_fire),
    task_cmd("quit_app", playback::quit_app),
};
// The array's length is deduced from its entries, so adding or removing a command stops the build
// here until the number is changed on purpose.
static_assert(kCommands.size() == 60);

}  // namespace

// Compares names exactly, case included, and scans from the front. "play_media" gives an entry
// with a null inline_body and ordered set, while "Play_Media" gives nullptr. The pointer refers to
// the table itself, so it stays valid after the call and must not be freed.
const CommandDef* find_command(std::string_view name) {
  auto it = std::find_if(kCommands.begin(), kCommands.end(), [&](const CommandDef& d) { return d.name == name; });
  return it == kCommands.end() ? nullptr : &*it;
}

size_t command_count() { return kCommands.size(); }

// The views point at the string literals in the table, so they remain usable after the returned
// vector is gone.
std::vector<std::string_view> command_names() {
  std::vector<std::string_view> out;
  for (const auto& d : kCommands) out.push_back(d.name);
  return out;
}

}  // namespace vorn
