#pragma once
// Host-side support for end-to-end tests, by topic: running processes (process.h), the build's
// Windows programs under Wine (wine.h), the probe application's report (probe_report.h),
// file trees (trees.h), temporary folders and whole files (files.h), an X server of a test's own
// (display.h).
#include "tests/support/display.h"
#include "tests/support/files.h"
#include "tests/support/probe_report.h"
#include "tests/support/process.h"
#include "tests/support/trees.h"
#include "tests/support/wine.h"

namespace ombrix::e2e {

using ombrix::test::read_file;
using ombrix::test::TempDir;
using ombrix::test::write_file;

}  // namespace ombrix::e2e
