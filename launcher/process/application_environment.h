#pragma once
// The environment this process hands on: to the child it starts (per run) and to the application
// that runs in it (from the cache). Every variable the launcher sets or removes for them is set
// or removed here (common/variables.h names them); the child's own reading of them is in
// role.h and the per-run target directory's identity in per_run/target_directory.h.

// Removes the spec values ({START}/{TIME}, {TIME_US}, {RANDOM}: START_VARIABLE, TIME_US_VARIABLE,
// RANDOM_VARIABLE), so that the next expansion draws fresh ones.
void remove_spec_values(void);

// Parent role: removes the spec values (remove_spec_values) and sets the marker and the child mark to the
// own process ID.
void prepare_parent_environment(void);

// Sets the two variables the application reads: OMBRIX_ONEFILE_DIRECTORY, the exe's directory
// (the module path's directory part in short form; empty without a module path), and
// OMBRIX_ORIGINAL_ARGV0, argument0 as this process got it (empty for null).
void export_application_variables(const wchar_t *argument0);

// A run from the cache, right before the hand-off: export_application_variables, then removes
// the parent marker and the spec values. A start of this exe by the application is a start of
// its own: it must not take itself for a child of this process, and there is no child role in a
// cache run.
void prepare_application_environment(const wchar_t *argument0);
