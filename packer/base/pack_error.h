#pragma once
// The one error type of the packer: its message goes to stderr as it is, and the run ends
// with status 1 and no output file.
#include <stdexcept>
#include <string>

namespace ombrix {

struct PackError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace ombrix
