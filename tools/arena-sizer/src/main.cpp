// hcx-arena-sizer: measures the arena sizes a model's network needs.
//
//   hcx-arena-sizer MODEL              prints the bump, stack and heap sizes
//   hcx-arena-sizer MODEL --write OUT  also writes MODEL with exactly those sizes

#include "arenasizer/ArenaSizer.h"

#include "hcxmodel/ModelFile.h"
#include "modelwriter/ModelWriter.h"

#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 2 && !(argc == 4 && std::string(argv[2]) == "--write")) {
        std::cerr << "usage: hcx-arena-sizer MODEL [--write OUT]\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << "hcx-arena-sizer: cannot read " << argv[1] << "\n";
        return 1;
    }
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    hcx::modelwriter::AlignedBuffer aligned(bytes);
    auto decoded = hcx::ModelFile::decode(aligned.data(), aligned.size());
    if (!decoded) {
        std::cerr << "hcx-arena-sizer: " << argv[1] << " is not a valid model file\n";
        return 1;
    }
    try {
        const auto sizes = hcx::arenasizer::measure(decoded.value().definition);
        std::cout << "bump_arena_size " << sizes.bump << "\nstack_arena_size " << sizes.stack
                  << "\nheap_arena_size " << sizes.heap << "\n";
        if (argc == 4) {
            const auto rewritten = hcx::arenasizer::withArenaSizes(bytes, sizes);
            std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(rewritten.data()), std::streamsize(rewritten.size()));
            out.close();
            if (!out) {
                std::cerr << "hcx-arena-sizer: cannot write " << argv[3] << "\n";
                return 1;
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "hcx-arena-sizer: the network cannot run: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
