// hushcaster-network-model: writes one of the writer's network models (a
// real DeepFilterNet-style or FastEnhancer network with random, untrained
// weights from the reference cases in $TESSEL_NETWORK_DIR) as a model file.
//
//   hushcaster-network-model KIND NAME OUT
//
// The model's id is "untrained-" + NAME, so that whoever runs it can say
// plainly what it is.

#include "networkfixtures/NetworkFixture.h"

#include <fstream>
#include <iostream>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: hushcaster-network-model deep_filter_net|fast_enhancer NAME OUT\n";
        return 2;
    }
    try {
        const hcx::networkfixtures::NetworkCase which{argv[1], argv[2]};
        const auto reference = hcx::networkfixtures::loadCase(which);
        const auto bytes = hcx::networkfixtures::modelFromCase(reference, which.kind, std::string("untrained-") + argv[2]);
        std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        out.close();
        if (!out) {
            std::cerr << "hushcaster-network-model: cannot write " << argv[3] << "\n";
            return 1;
        }
    } catch (const std::exception& e) {
        std::cerr << "hushcaster-network-model: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
