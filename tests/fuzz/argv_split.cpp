/*
 * Splits in one left-to-right pass: the program name is read by its own rule, then one loop builds
 * each later element in current, with quotes and backslashes carrying state between characters.
 */
#include "tests/fuzz/argv_split.h"

static bool is_blank(wchar_t c) { return c == L' ' || c == L'\t'; }

std::vector<std::wstring> split_command_line(const std::wstring &line) {
  std::vector<std::wstring> elements;
  size_t i = 0;
  const size_t n = line.size();
  std::wstring program;
  if (i < n && line[i] == L'"') {
    for (i++; i < n && line[i] != L'"'; i++) program += line[i];
    if (i < n) i++;
  } else {
    for (; i < n && !is_blank(line[i]); i++) program += line[i];
  }
  elements.push_back(program);
  while (i < n && is_blank(line[i])) i++;
  if (i == n) return elements;

  std::wstring current;
  int quotes = 0;          // 0 outside quotes, 1 inside
  size_t backslashes = 0;  // the run of backslashes just copied to current
  while (i < n) {
    wchar_t c = line[i];
    if (is_blank(c) && quotes == 0) {
      elements.push_back(current);
      current.clear();
      while (i < n && is_blank(line[i])) i++;
      backslashes = 0;
      if (i == n) return elements;
    } else if (c == L'\\') {
      current += c;
      backslashes++;
      i++;
    } else if (c == L'"') {
      if (backslashes % 2 == 0) {
        // The backslashes are already in current, so half are taken back: four before a quote
        // leave two.
        current.erase(current.size() - backslashes / 2);
        quotes++;
      } else {
        // Three leave one, followed by the literal quote.
        current.erase(current.size() - backslashes / 2 - 1);
        current += L'"';
      }
      backslashes = 0;
      for (i++; i < n && line[i] == L'"'; i++) {
        if (++quotes == 3) {
          current += L'"';
          quotes = 0;
        }
      }
      // Closed must become 0 again, or the next blank would not end the element.
      if (quotes == 2) quotes = 0;
    } else {
      current += c;
      backslashes = 0;
      i++;
    }
  }
  // Also reached with a quote still open; p "" adds its empty element here.
  elements.push_back(current);
  return elements;
}
