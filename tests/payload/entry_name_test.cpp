// The entry names the payload may carry: only names that stay below the directory they are
// appended to (payload/entry_stream.h).
#include <gtest/gtest.h>

#include <wchar.h>

#include <string>

#include "payload/entry_stream.h"

namespace {

TEST(EntryName, NamesThatLeaveTheirDirectoryAreRefused) {
  struct Case {
    const wchar_t *name;
    bool contained;
  } cases[] = {
      {L"main.dll", true},          {L"lib\\a.dll", true},       {L"a..b\\..c", true},
      {L".hidden\\x", true},        {L"a\\.\\b", true},          {L"..", false},
      {L"..\\x.dll", false},        {L"a\\..\\..\\x", false},    {L"a\\..", false},
      {L"a/../x", false},           {L"../x", false},            {L"\\x", false},
      {L"/x", false},               {L"\\\\server\\x", false},   {L"C:x", false},
      {L"C:\\x", false},            {L"a:stream", false},        {L"...\\x", false},
      {L".. \\x", false},           {L"a\\. .\\x", false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.contained, is_contained_entry_name(c.name)) << std::string(c.name, c.name + wcslen(c.name));
  }
}

}  // namespace
