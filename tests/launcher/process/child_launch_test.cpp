// The child's start: what becomes of a child that is made but cannot be resumed.
#include <gtest/gtest.h>

#include <stdio.h>

#include "common/fatal.h"
#include "launcher/process/child_launch.h"
#include "common/command_line.h"
#include "launcher/process/own_module.h"
#include "common/capacities.h"
#include "import_hooks.h"
#include "launcher_test_support.h"

namespace {

// The fatal epilogue runs after the message and before the process ends: it says on standard
// error whether the child whose resume was refused had ended by then, and with which status.
void report_refused_child(void) {
  HANDLE child = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, refused_resume_process_id());
  DWORD status = 0;
  bool ended = child != NULL && WaitForSingleObject(child, 0) == WAIT_OBJECT_0 && GetExitCodeProcess(child, &status);
  fprintf(stderr, ended ? "child ended 0x%lX\n" : "child not ended\n", (unsigned long)status);
  if (child != NULL) CloseHandle(child);
}

// A child left suspended would be waited for without end. The resume is made to fail through
// the import table seam: the child is terminated (with the interrupted status) and has ended
// before the run ends with the launch message, status 2.
TEST(ChildLaunchTest, AChildThatCannotBeResumedIsTerminatedAndTheLaunchFails) {
  ASSERT_TRUE(install_import_hooks());
  EXPECT_EXIT(
      {
        reset_launcher_state();
        wchar_t line[COMMAND_LINE_CAPACITY] = L"";
        // The child is this program (start_child starts the own module); it never runs.
        append_command_line_element(line, COMMAND_LINE_CAPACITY, own_module_path());
        set_refused_resume(ERROR_ACCESS_DENIED);
        set_fatal_epilogue(report_refused_child);
        start_child(line);
        ExitProcess(90);
      },
      ::testing::ExitedWithCode(2),
      "^Error, couldn't launch child \\(\\[Error 5\\] .+\\)\r?\nchild ended 0xC000013A\r?\n$");
  set_refused_resume(0);
}

}  // namespace
