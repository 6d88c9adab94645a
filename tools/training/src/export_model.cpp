// hcx-training-export: writes a trained network (weights and configuration
// in the reference case format that export.py writes) as a model file at
// the model's own rate, with arena sizes measured exactly. A case with a
// "cfg.df_order" holds a DeepFilterNet-style network, any other a
// FastEnhancer.
//
//   hcx-training-export CASE.bin OUT.hcx ID
//
// The case carries the network configuration as "cfg.<key>" plus
// cfg.sample_rate, cfg.fft_size, cfg.hop_size and cfg.delay_hops, and
// cfg.synthesis_size for asymmetric windows.

#include "networkfixtures/NetworkFixture.h"

#include <fstream>
#include <iostream>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: hcx-training-export CASE.bin OUT.hcx ID\n";
        return 2;
    }
    try {
        const auto trained = tessel::testing::ReferenceCase::load(argv[1]);
        hcx::ModelConfig config;
        config.sample_rate = static_cast<std::uint32_t>(trained.cfg("sample_rate"));
        config.fft_size = trained.cfg("fft_size");
        config.hop_size = trained.cfg("hop_size");
        config.delay_hops = trained.cfg("delay_hops");
        if (trained.has("cfg.synthesis_size"))
            config.synthesis_size = trained.cfg("synthesis_size");
        const std::string kind = trained.has("cfg.df_order") ? "deep_filter_net" : "fast_enhancer";
        const auto bytes = hcx::networkfixtures::modelFromCase(trained, kind, argv[3], config);
        std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        out.close();
        if (!out) {
            std::cerr << "hcx-training-export: cannot write " << argv[2] << "\n";
            return 1;
        }
    } catch (const std::exception& e) {
        std::cerr << "hcx-training-export: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
