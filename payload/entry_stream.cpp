// Names and sizes of the entry stream.
#include "payload/entry_stream.h"

#include "common/fatal.h"
#include "payload/payload_reader.h"

// Names are UTF-16LE units on the wire; wchar_t is 16 bits on the target, and a unit is
// assembled from its two bytes so the walk means the same on any host that fuzzes it.
static wchar_t read_unit(void) {
  unsigned char bytes[2];
  read_payload(bytes, sizeof bytes);
  return (wchar_t)(bytes[0] | (bytes[1] << 8));
}

// A name that does not end within the buffer is no name the packer writes: the stream is
// damaged, and it ends like every other damaged stream.
bool read_entry_name(wchar_t *name) {
  name[0] = read_unit();
  if (name[0] == L'\0') {
    return false;
  }
  size_t position = 0;
  do {
    position++;
    if (position >= ENTRY_NAME_CAPACITY) {
      fatal_damaged_payload();
    }
    name[position] = read_unit();
  } while (name[position] != L'\0');
  return true;
}

uint64_t read_entry_size(void) {
  unsigned char bytes[8];
  read_payload(bytes, sizeof bytes);
  uint64_t size = 0;
  for (int i = 7; i >= 0; i--) {
    size = (size << 8) | bytes[i];
  }
  return size;
}

static bool is_separator(wchar_t unit) {
  return unit == L'\\' || unit == L'/';
}

// A component of dots and blanks only, with at least two dots, may mean the parent directory.
static bool is_parent_component(const wchar_t *start, const wchar_t *end) {
  int dots = 0;
  for (const wchar_t *unit = start; unit < end; unit++) {
    if (*unit == L'.') {
      dots++;
    } else if (*unit != L' ') {
      return false;
    }
  }
  return dots >= 2;
}

//   name            contained
//   lib\a.dll       yes
//   a..b\..c        yes
//   ..\x.dll        no
//   a\..\..\x       no
//   a/../x          no
//   \x   /x         no
//   C:x   a:stream   no
//   ...\x  .. \x    no
bool is_contained_entry_name(const wchar_t *name) {
  if (name[0] == L'\0' || is_separator(name[0])) {
    return false;
  }
  const wchar_t *component = name;
  for (const wchar_t *unit = name;; unit++) {
    if (*unit == L':') {
      return false;
    }
    if (*unit == L'\0' || is_separator(*unit)) {
      if (is_parent_component(component, unit)) {
        return false;
      }
      if (*unit == L'\0') {
        return true;
      }
      component = unit + 1;
    }
  }
}
