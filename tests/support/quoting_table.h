#pragma once
// The table kept in the comment above append_command_line_element: each element and the text
// appended for it. Shared by the Windows test and the host sanitizer test of the quoting.
struct QuotingRow {
  const wchar_t *element;
  const wchar_t *text;
};

inline constexpr QuotingRow documented_quoting_rows[] = {
    {L"abc", L"abc"},
    {L"a b", L"\"a b\""},
    {L"", L"\"\""},
    {L"a\"b", L"\"a\\\"b\""},
    {L"C:\\x\\", L"C:\\x\\"},
    {L"C:\\my dir\\", L"\"C:\\my dir\\\\\""},
    {L"a\\\"b c", L"\"a\\\\\\\"b c\""},
    {L"a\\\\b c", L"\"a\\\\b c\""},
};
