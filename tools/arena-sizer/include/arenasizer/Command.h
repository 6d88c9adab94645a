#pragma once

// The hcx-arena-sizer command line, kept apart from main() so tests can run
// it:
//   hcx-arena-sizer MODEL              prints the bump, stack and heap sizes
//   hcx-arena-sizer MODEL --write OUT  also writes MODEL with exactly those sizes

#include <ostream>
#include <string>
#include <vector>

namespace hcx::arenasizer {

// `args` without the program name. Writes the sizes to `out` and every
// failure, one line naming the file and the reason, to `err`. Returns the
// exit status: 0 done, 1 the model could not be read, used or written,
// 2 wrong arguments.
int runCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace hcx::arenasizer
