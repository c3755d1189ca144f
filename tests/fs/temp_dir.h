#pragma once

#include "support/temp_dir.h"

namespace ruvela::fs::testing {
using ruvela::testing::read_file;
using ruvela::testing::TempDir;
using ruvela::testing::write_file;
}  // namespace ruvela::fs::testing
