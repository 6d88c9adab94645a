// hcx-arena-sizer: measures the arena sizes a model's network needs.
//
//   hcx-arena-sizer MODEL              prints the bump, stack and heap sizes
//   hcx-arena-sizer MODEL --write OUT  also writes MODEL with exactly those sizes

#include "arenasizer/Command.h"

#include <iostream>

int main(int argc, char** argv)
{
    return hcx::arenasizer::runCommand(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
