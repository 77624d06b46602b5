// File steps of installing an update, shared by the updater and the
// privileged install helper; no Qt.
#pragma once

#include <string>
#include <vector>

// A path without its trailing slashes; the folder holding it, and its last piece.
std::string hv_update_without_slash(std::string path);
std::string hv_update_parent_of(const std::string& path);
std::string hv_update_last_piece(const std::string& path);

// True when the path and the folder that holds it are both writable by
// this process's real user.
bool hv_update_is_writable(const std::string& path);

// True when the volume holding the path is mounted read-only; `known` is
// false when that cannot be told.
bool hv_update_on_read_only_volume(const std::string& path, bool* known);

// Moves a file or folder to the user's freedesktop Trash: the home trash
// ($XDG_DATA_HOME/Trash, else ~/.local/share/Trash) when it lies on the
// item's filesystem, else the filesystem's own ".Trash-<uid>" at its top.
// The record names `recordedPath` (by default the item's own path) as where
// the item was, and the item is trashed under that path's last piece.
// Writes the ".trashinfo" record first, so an interrupted move leaves at
// most a record without a file. False with a reason in `error`.
bool hv_update_move_to_trash(const std::string& path, std::string* error, std::string* trashedAs = nullptr,
                             const std::string& recordedPath = {});

// Puts `from` at a fresh sibling of `to` (".<name>.hvupdate-XXXXXX") on the
// destination's filesystem: a rename when both share one, else a copy that
// keeps links as links and leaves `from` in place (`copied` tells which).
// Answers the staged path, or "" with a reason.
std::string hv_update_stage_beside(const std::string& from, const std::string& to, std::string* error,
                                   bool* copied = nullptr);

// Swaps two paths on one filesystem in a single step (renameat2 with
// RENAME_EXCHANGE), so that each always names a whole copy. The filesystem
// is synced first, so that after a power cut the swapped-in copy is whole,
// and the folder of `b` after. False with errno set when the filesystem
// cannot swap.
bool hv_update_exchange(const std::string& a, const std::string& b);

// A free name beside an installed copy for keeping its previous version:
// "/opt/Quorvane.app" -> "/opt/Quorvane.old-20260301-120000.app".
std::string hv_update_dated_old_path(const std::string& installed);

// The folder of the update framework's downloads and notes, on disk:
// $XDG_CACHE_HOME/HVUpdate, else ~/.cache/HVUpdate; "" when neither is known.
std::string hv_update_cache_folder();
// Makes a folder and its missing parents, each new one with mode 0700.
bool hv_update_make_private_folders(const std::string& path);
// Removes the private download folders ("HVUpdater-*", real folders this
// user owns) directly in `root` that were last changed more than
// `olderThanSeconds` ago; links and anything else are left alone.
void hv_update_sweep_downloads(const std::string& root, long olderThanSeconds);

// The note left for the next start of a program when its previous version
// could not go to the Trash and was kept beside it (the kept path, one line),
// in the cache folder under the program's bundle identifier.
std::string hv_update_kept_copy_note(const std::string& bundleIdentifier);

// Removes a file tree without following links.
bool hv_update_remove_tree(const std::string& path);

// Starts a program detached in a session of its own, not waited for; its
// standard streams are this process's. False when it could not start.
bool hv_update_launch_detached(const std::string& program, const std::vector<std::string>& arguments);
