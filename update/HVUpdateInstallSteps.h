// File steps of installing an update, shared by the updater and the
// privileged install helper; no Qt.
#pragma once

#include <string>
#include <vector>

// True when the path and the folder that holds it are both writable by
// this process's real user.
bool hv_update_is_writable(const std::string& path);

// True when the volume holding the path is mounted read-only; `known` is
// false when that cannot be told.
bool hv_update_on_read_only_volume(const std::string& path, bool* known);

// The installed path with ".old" inserted before its extension
// ("/opt/Quorvane.app" -> "/opt/Quorvane.old.app").
std::string hv_update_old_path(const std::string& installed);

// Moves a file or folder to the user's freedesktop Trash: the home trash
// ($XDG_DATA_HOME/Trash, else ~/.local/share/Trash) when it lies on the
// item's filesystem, else the filesystem's own ".Trash-<uid>" at its top.
// Writes the ".trashinfo" record first, so an interrupted move leaves at
// most a record without a file. False with a reason in `error`.
bool hv_update_move_to_trash(const std::string& path, std::string* error, std::string* trashedAs = nullptr);

// Puts `from` at a fresh sibling of `to` (".<name>.hvupdate-XXXXXX") on the
// destination's filesystem: a rename when both share one, else a copy that
// keeps links as links. Answers the staged path, or "" with a reason.
std::string hv_update_stage_beside(const std::string& from, const std::string& to, std::string* error);

// Removes a file tree without following links.
bool hv_update_remove_tree(const std::string& path);

// Starts a program detached in a session of its own, not waited for; its
// standard streams are this process's. False when it could not start.
bool hv_update_launch_detached(const std::string& program, const std::vector<std::string>& arguments);
