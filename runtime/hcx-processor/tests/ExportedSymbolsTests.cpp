/*
 * Asks nm which names the built library defines for the dynamic linker and compares that set with
 * a fixed list, so both a missing function and an extra symbol fail the test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// The shared library's dynamic symbol table holds exactly the 26 functions
// of the C interface: no C++ internals, no library code linked into it.
TEST(Hushcore, ExportsExactlyTheCInterface)
{
    const std::set<std::string> expected = {
        "hcx_get_compatible_model_version",
        "hcx_get_sdk_version",
        "hcx_set_sdk_wrapper_id",
        "hcx_model_create_from_buffer",
        "hcx_model_create_from_file",
        "hcx_model_destroy",
        "hcx_model_get_id",
        "hcx_model_get_optimal_num_frames",
        "hcx_model_get_optimal_sample_rate",
        "hcx_processor_create",
        "hcx_processor_initialize",
        "hcx_processor_destroy",
        "hcx_processor_process_interleaved",
        "hcx_processor_process_planar",
        "hcx_processor_process_sequential",
        "hcx_processor_context_create",
        "hcx_processor_context_destroy",
        "hcx_processor_context_get_output_delay",
        "hcx_processor_context_get_parameter",
        "hcx_processor_context_set_parameter",
        "hcx_processor_context_reset",
        "hcx_vad_context_create",
        "hcx_vad_context_destroy",
        "hcx_vad_context_get_parameter",
        "hcx_vad_context_set_parameter",
        "hcx_vad_context_is_speech_detected",
    };
    // A set drops duplicates, so a name listed twice by mistake would leave 25 here.
    ASSERT_EQ(expected.size(), 26u);

    // The posix format puts the name first on each line, which the cut at the first space below
    // relies on; the quotes keep a library path with spaces in one piece.
    const std::string command = std::string("nm -D --defined-only --format=posix '") + HUSHCORE_LIBRARY + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> exported;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string name(line);
        name = name.substr(0, name.find(' '));
        // Version-script nodes show up as absolute symbols, not code.
        if (name.find('@') != std::string::npos || name == "HUSHCORE")
            continue;
        exported.insert(name);
    }
    // The status tells a failed nm run apart from a library that exports nothing.
    ASSERT_EQ(::pclose(pipe), 0) << command;
    EXPECT_EQ(exported, expected);
}

} // namespace
