#pragma once
// The bounded copies live in common/ (below the quoting, which uses them); the launcher's
// folders still include them by this name.
#include "common/wide_buffer.h"
