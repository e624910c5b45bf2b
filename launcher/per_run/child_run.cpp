// The per-run mode's child: from the parent's target directory to the main library.
#include "launcher/per_run/per_run.h"

#include "common/fatal.h"
#include "launcher/per_run/target_directory.h"
#include "launcher/process/hand_off.h"
#include "launcher/shared/launcher_state.h"
#include "payload/entry_stream.h"
#include "payload/payload_reader.h"

int hand_off_from_target_directory(int argument_count, wchar_t **argument_vector) {
  static wchar_t library_name[ENTRY_NAME_CAPACITY];
  if (!read_entry_name(library_name) || !is_contained_entry_name(library_name)) {
    fatal_damaged_payload();
  }
  return hand_off_from_held_target(library_name, argument_count, argument_vector);
}

// The hold comes first: a directory swapped for a link after the check would move the load
// elsewhere, and nothing can be loaded from a link or a file.
int hand_off_from_held_target(const wchar_t *library_name, int argument_count, wchar_t **argument_vector) {
  unsigned long refused = hold_existing_target_directory();
  if (refused != 0) {
    fatal_load_error(refused);
  }
  if (!held_target_directory_is_the_parents()) {
    fatal_load_error(ERROR_FILE_INVALID);
  }
  HandOff hand_off = {held_target_directory(), launcher_state.target_directory, library_name, argument_count,
                      argument_vector};
  return hand_off_to_main_library(&hand_off);
}

int run_child(int argument_count, wchar_t **argument_vector) {
  compute_target_directory();
  open_payload();
  return hand_off_from_target_directory(argument_count, argument_vector);
}
