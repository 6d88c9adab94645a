/*
 * Turns a model file into a sentence for the report, chosen by the network's kind and, for the two
 * neural kinds, by how the id begins. Failures come back as text too, so the caller learns whether
 * noise is removed from removesNoise alone. That flag is cleared first and set in one place.
 */
#include "mainjob/Measurements.h"

#include "hcxmodel/ModelFile.h"
#include "modelwriter/ModelWriter.h"
#include "platform/foundation/Files.h"

namespace hushcaster::mainjob {

// What the model file holds, in words a listener can trust.
std::string describeModel(const std::string& path, bool& removesNoise)
{
    removesNoise = false;
    std::error_code ec;
    const std::string bytes = platform::readFile(path, ec);
    if (ec)
        return "unreadable";
    // A string's bytes carry no promise of stricter alignment, so they go through an aligned
    // buffer before decoding.
    hcx::modelwriter::AlignedBuffer aligned(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    auto decoded = hcx::ModelFile::decode(aligned.data(), aligned.size());
    if (!decoded)
        return "not a model file this runtime can read";
    const hcx::ModelDefinition& d = decoded.value().definition;
    switch (d.network.kind) {
    case hcx::ModelNetwork::Kind::Identity:
        return "\"" + d.id
            + "\", a writer-made identity network. No trained weights exist yet: it passes the audio through "
              "unchanged, so NO noise is removed; the run shows the path, its latency and its levels.";
    case hcx::ModelNetwork::Kind::DeepFilterNet:
    case hcx::ModelNetwork::Kind::FastEnhancer: {
        const std::string kind = d.network.kind == hcx::ModelNetwork::Kind::DeepFilterNet
            ? "a DeepFilterNet-style network"
            : "a FastEnhancer network";
        // Only the prefix separates the two cases: "untrained-a" leaves removesNoise false, while
        // an id without it counts as trained.
        if (d.id.starts_with("untrained-"))
            return "\"" + d.id + "\", " + kind
                + " made by the model writer with random, UNTRAINED weights (no trained weights exist yet). The real "
                  "network runs on every block, but it is not trained to remove noise: any change in level is not "
                  "noise removal.";
        removesNoise = true;
        return "\"" + d.id + "\", " + kind + ".";
    }
    }
    // Reached by a kind with no case above: just the id, with removesNoise still false.
    return "\"" + d.id + "\"";
}

} // namespace hushcaster::mainjob
