// What a peer or a bundle on disk hands the privileged side: XPC frames,
// code manifests and requirement texts. The first byte picks the parser.
#include "platform/security/CodeManifest.h"
#include "platform/security/Requirement.h"
#include "platform/xpc/XPCMessage.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
    case 0:
        if (auto message = platform::decode(input)) {
            // Whatever decodes must encode back to the same bytes.
            auto again = platform::encode(*message);
            if (!again || *again != input)
                std::abort();
        }
        break;
    case 1:
        if (auto manifest = platform::CodeManifest::parse(input))
            if (manifest->serialize() != input)
                std::abort();
        break;
    default:
        if (auto requirement = platform::Requirement::parse(input))
            (void)requirement->isSatisfiedBy({"zip.Vellik.Hushcaster", true, {"R9MXQ2VBLC"}});
        break;
    }
    return 0;
}
