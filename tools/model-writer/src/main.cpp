// hcx-model-writer: writes model files for tests, tools and the fuzzer's
// seed corpus.
//
//   hcx-model-writer [--id ID] [--sample-rate HZ] [--fft N] [--hop N]
//                    [--delay-hops N] [--default-level F]
//                    [--level-multiplier F] [--default-sensitivity F] OUT
//   hcx-model-writer --sample NAME OUT   one named sample (see --list)
//   hcx-model-writer --corpus DIR        every sample as DIR/NAME.hcx
//   hcx-model-writer --list              the sample names

#include "modelwriter/ModelWriter.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace {

using hcx::modelwriter::ModelSpec;

int usage()
{
    std::cerr << "usage: hcx-model-writer [--id ID] [--sample-rate HZ] [--fft N] [--hop N] [--delay-hops N]\n"
                 "                        [--default-level F] [--level-multiplier F] [--default-sensitivity F] OUT\n"
                 "       hcx-model-writer --sample NAME OUT | --corpus DIR | --list\n";
    // Exit status 2 stands for a bad command line, 1 for a file that could not be written.
    return 2;
}

// Replaces whatever the path held. A failure is reported here, so callers only turn the result
// into an exit status.
bool writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // Closing comes before the check because buffered bytes may reach the file only now. A failed
    // open, write or close leaves the stream in a failed state, so the one test below covers all
    // three.
    out.close();
    if (!out) {
        std::cerr << "hcx-model-writer: cannot write " << path << "\n";
        return false;
    }
    return true;
}

// Accepts the text only if the whole of it is a number that T can hold: "480" passes, while "480x"
// stops at the x and fails, as do an empty text and a leading space or plus sign.
template <class T>
bool parseNumber(const char* text, T& out)
{
    const char* end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, out);
    return ec == std::errc() && ptr == end;
}

} // namespace

int main(int argc, char** argv)
{
    // Options overwrite single fields, so one that is not given keeps the default and one given
    // twice keeps its last value.
    ModelSpec modelSpec;
    std::string out;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A look at the next argument without consuming it; null when this is the last one.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        // Parses in the field's own type, so a number outside that type's range is refused.
        // Capturing i by reference lets it skip the value: for "--fft 960 OUT" i goes from 1 to 2
        // here, and the loop then moves on to OUT at 3.
        auto number = [&](auto& field) {
            if (!value || !parseNumber(value, field)) {
                std::cerr << "hcx-model-writer: " << arg << " needs a number\n";
                std::exit(2);
            }
            ++i;
        };
        // Parses into a plain float first, as from_chars cannot fill an optional. The field stays
        // unset unless its option is given.
        auto optionalFloat = [&](std::optional<float>& field) {
            float f = 0;
            number(f);
            field = f;
        };
        // --list, --corpus and --sample act as soon as they are reached: later arguments are not
        // read, and model options before them have no effect on the samples.
        if (arg == "--list") {
            for (const auto& name : hcx::modelwriter::sampleNames())
                std::cout << name << "\n";
            return 0;
        } else if (arg == "--corpus" && value) {
            std::filesystem::create_directories(value);
            // The dereference relies on writeSample() knowing every name that sampleNames() lists.
            for (const auto& name : hcx::modelwriter::sampleNames())
                if (!writeFile(std::filesystem::path(value) / (name + ".hcx"), *hcx::modelwriter::writeSample(name)))
                    return 1;
            return 0;
        } else if (arg == "--sample" && value && i + 2 < argc) {
            const auto bytes = hcx::modelwriter::writeSample(value);
            if (!bytes) {
                std::cerr << "hcx-model-writer: no sample named " << value << "\n";
                return 2;
            }
            return writeFile(argv[i + 2], *bytes) ? 0 : 1;
        } else if (arg == "--id" && value) {
            modelSpec.id = value;
            ++i;
        } else if (arg == "--sample-rate") {
            number(modelSpec.config.sample_rate);
        } else if (arg == "--fft") {
            number(modelSpec.config.fft_size);
        } else if (arg == "--hop") {
            number(modelSpec.config.hop_size);
        } else if (arg == "--delay-hops") {
            number(modelSpec.config.delay_hops);
        } else if (arg == "--default-level") {
            optionalFloat(modelSpec.config.default_level);
        } else if (arg == "--level-multiplier") {
            optionalFloat(modelSpec.config.level_multiplier);
        } else if (arg == "--default-sensitivity") {
            // Also catches --corpus, --sample and --id when their values are missing, since those
            // branches were skipped, and a second output path.
            optionalFloat(modelSpec.config.default_sensitivity);
        } else if (arg.starts_with("--") || !out.empty()) {
            return usage();
        } else {
            out = arg;
        }
    }
    if (out.empty())
        return usage();
    return writeFile(out, hcx::modelwriter::writeModel(modelSpec)) ? 0 : 1;
}
