#pragma once
// The verified cache. An exe packed with --cache carries a cache table (payload/cache_table.h)
// and unpacks its payload once per content, into an entry of its own below the cache folder,
// through staging folders (the name forms: cache/cache_names.h), where the cache folder is the table's spec expanded (by default {CACHE_DIR}\Ombrix\APP_NAME).
// The application runs from the entry in this very process: no child, nothing to delete after.

// Parent role only, before anything of the per-run mode happens. Without a cache table (or with
// one that does not parse) returns false at once. Otherwise:
//   - checks the entry and holds it (cache_verify.h); when it is missing, or differs in any way,
//     unpacks the payload into a new staging folder (protected and held like the per-run target
//     directory), every name and size compared with the table, and publishes it with one rename;
//     a differing entry is first claimed (renamed to a staging name of this run's) and deleted
//     with the contained delete; a rename that loses to another start's publish deletes its own
//     staging and checks the winner's entry. The check runs again after every publish, so what
//     is used was always checked through the handles that are then kept;
//   - removes, at most 64 of them within about a second, other entries and staging folders of
//     the cache folder that no live run holds (the sweep of held/sweep.h; where the platform
//     keeps descriptors, only those with a protected DACL and this run's owner), silently;
//   - exports OMBRIX_ONEFILE_DIRECTORY and OMBRIX_ORIGINAL_ARGV0 (argument_vector[0] as given),
//     removes the parent marker and the spec values from the environment (a start of this exe by
//     the application is a start of its own), puts the module path in argument 0 (as a per-run
//     child gets it), and hands off to the main library (process/hand_off.h) through the held
//     entry, after checking it is still where it was checked ("Error, load DLL." if not);
//   - ends the windows (windows->end).
// *status is then run_code's result and the result is true.
// Returns false, with nothing left in the cache folder but what it found and with the payload
// closed, when the cache cannot be used; the caller then runs in per-run mode. The exits, each
// once (docs/cache.md lists the same):
//   - no table, or one that does not parse;
//   - the spec does not expand, or leaves no room for the longest name;
//   - the cache folder cannot be made or held (open_directory_unfollowed);
//   - the entry is busy (another process acts on it) after one brief wait (wait_while_busy);
//   - the entry cannot be held for want of handles (it stays as it is);
//   - a differing entry cannot be claimed: a live run holds it (replace_differing_entry);
//   - a staging folder cannot be made, a write fails (a full disk), or the staging folder is not
//     exactly the table's once written (publish_new_entry);
//   - the entry this run published fails its check;
//   - the entry still fails after ROUND_LIMIT (four) rounds.
// windows (NULL for none) are started right before the first unpack, without a session window,
// and show the progress window of a long one; they watch for the application's window.
struct ParentWindows;

bool run_from_cache(int argument_count, wchar_t **argument_vector, const ParentWindows *windows, int *status);
