// libFuzzer target: append_command_line_element against the command-line split model.
//
// The input becomes a program name and a list of elements of 16-bit units, built mostly from
// the characters that matter to quoting. They are joined the way the launcher builds the
// child's command line (element, blank, element, ...) and split again; the split must give
// back every element unchanged. Then the last append is repeated into a line of a capacity
// taken from the input: it must abort exactly when the text would not fit (capacity - 1
// units), and otherwise write the same line.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <string>
#include <vector>

#include "common/command_line.h"
#include "common/wide_buffer.h"
#include "tests/fuzz/argv_split.h"
#include "tests/fuzz/fuzz_trap.h"

extern "C" [[noreturn]] void __real_abort(void);

namespace {

const wchar_t alphabet[] = {L'\\', L'\\', L'\\', L'"', L'"', L'"', L' ', L' ', L'\t', L'\n',
                            L'\v', L'a', L'b', L'.', L':', 0x00E9, 0x4E2D, 0xD83D, 0xDE00, L'\r'};
const size_t alphabet_size = sizeof alphabet / sizeof alphabet[0];
const size_t line_capacity = 32768;

// Bytes below 0xE0 pick from the alphabet; 0xE0..0xFD take the next two bytes as one unit
// (zero skipped); 0xFE ends the program name and 0xFF an element.
void decode_input(const uint8_t *data, size_t size, std::wstring &program,
                  std::vector<std::wstring> &elements) {
  std::wstring current;
  bool in_program = true;
  for (size_t i = 0; i < size; i++) {
    uint8_t b = data[i];
    if (b == 0xFF || (b == 0xFE && in_program)) {
      if (in_program) {
        program = current;
        in_program = false;
      } else {
        elements.push_back(current);
      }
      current.clear();
    } else if (b >= 0xE0 && b <= 0xFD && i + 2 < size) {
      wchar_t unit = data[i + 1] | (data[i + 2] << 8);
      if (unit != 0) current += unit;
      i += 2;
    } else if (b < 0xE0) {
      current += alphabet[b % alphabet_size];
    }
  }
  if (in_program) {
    program = current;
  } else {
    elements.push_back(current);
  }
}

// A program name is a module path: no double quote, no trailing backslash, not empty. Those
// are what the program-name rule can carry.
std::wstring as_program_name(const std::wstring &text) {
  std::wstring name;
  for (wchar_t c : text) {
    if (c != L'"') name += c;
  }
  while (!name.empty() && name.back() == L'\\') name.pop_back();
  if (name.empty()) name = L"p";
  return name;
}

struct Append {
  wchar_t *line;
  size_t capacity;
  const wchar_t *element;
};

void append_body(void *context) {
  Append *append = static_cast<Append *>(context);
  append_command_line_element(append->line, append->capacity, append->element);
}

[[noreturn]] void fail(const char *what, const std::wstring &line) {
  fprintf(stderr, "command line: %s\nline: ", what);
  for (wchar_t c : line) fprintf(stderr, c >= 0x20 && c < 0x7F ? "%lc" : "<%x>", c);
  fprintf(stderr, "\n");
  __real_abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  uint8_t capacity_choice = data[0];
  std::wstring program;
  std::vector<std::wstring> elements;
  decode_input(data + 1, size - 1, program, elements);
  program = as_program_name(program);
  if (elements.size() > 256) return 0;

  wchar_t *line = static_cast<wchar_t *>(malloc(line_capacity * sizeof(wchar_t)));
  line[0] = L'\0';
  Append append = {line, line_capacity, program.c_str()};
  if (run_trapped(append_body, &append) != TRAP_NONE) fail("program name did not fit", line);
  size_t before_last = wide_length(line);
  for (const std::wstring &element : elements) {
    before_last = wide_length(line);
    bounded_append_units(line, line_capacity, L" ", 1);
    append.element = element.c_str();
    if (run_trapped(append_body, &append) != TRAP_NONE) fail("element did not fit", line);
  }
  std::wstring joined(line);
  free(line);

  std::vector<std::wstring> split = split_command_line(joined);
  std::vector<std::wstring> expected = {program};
  expected.insert(expected.end(), elements.begin(), elements.end());
  if (split != expected) fail("split differs from the elements", joined);

  // The last append again, into a line that may be too short for it.
  if (elements.empty()) return 0;
  size_t prefix = before_last + 1;  // up to and including the blank
  size_t full = joined.size();
  size_t capacity = prefix + 1 + capacity_choice % (full - prefix + 2);
  wchar_t *small = static_cast<wchar_t *>(malloc(capacity * sizeof(wchar_t)));
  wmemcpy(small, joined.c_str(), prefix);
  small[prefix] = L'\0';
  Append bounded = {small, capacity, elements.back().c_str()};
  TrapKind kind = run_trapped(append_body, &bounded);
  bool fits = full <= capacity - 1;
  if (fits && kind != TRAP_NONE) fail("append aborted although the text fits", joined);
  if (!fits && kind != TRAP_ABORT) fail("append did not abort although the text does not fit", joined);
  if (fits && joined != std::wstring(small)) fail("append into an exact buffer wrote another line", joined);
  free(small);
  return 0;
}
