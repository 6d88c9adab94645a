/*
 * Lets tests check an archive with a reader that shares no code with ZipBuilder. readZipWithPython
 * writes a small script beside the archive, runs it through runCommand and decodes the JSON it
 * prints, where contents travel as hex because JSON strings cannot hold arbitrary bytes.
 */
#pragma once

#include "TestSupport.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <sys/wait.h>

namespace hushcaster::test {

// A status of -1 means that the command could not be started or did not exit normally, for example
// after a signal.
struct CommandResult {
    int status = -1;
    std::string output;
};

inline CommandResult runCommand(const std::string& command)
{
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    std::size_t n;
    // Reads to the end of the output before pclose, so that a command that prints more than the
    // pipe holds is not cut off.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, n);
    const int raw = ::pclose(pipe);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

inline std::string hexOf(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps c >> 4 within 0 to 15; a negative char would index before the
    // digits.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Reads an archive with Python's zipfile (an independent reader): checks every
// CRC and returns each entry's bytes. Fails the test when the reader does.
inline std::map<std::string, std::string> readZipWithPython(const fs::path& archive)
{
    static const char* script =
        "import sys, zipfile, json\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "print(json.dumps({'bad': z.testzip(),\n"
        "  'methods': sorted({i.compress_type for i in z.infolist()}),\n"
        "  'entries': {i.filename: z.read(i).hex() for i in z.infolist()}}))\n";
    const fs::path scriptFile = archive.string() + ".py";
    writeAll(scriptFile, script);
    CommandResult r = runCommand("/usr/bin/python3 '" + scriptFile.string() + "' '" + archive.string() + "'");
    fs::remove(scriptFile);
    EXPECT_EQ(r.status, 0) << r.output;
    std::map<std::string, std::string> entries;
    // After a failure the output holds Python's error text, not JSON, so parsing it would throw.
    if (r.status != 0)
        return entries;
    auto json = nlohmann::json::parse(r.output);
    EXPECT_TRUE(json["bad"].is_null()) << "CRC mismatch in " << json["bad"];
    // The methods are a set, so [0] means that each entry is stored. An archive without entries
    // gives [] and fails here.
    EXPECT_EQ(json["methods"], nlohmann::json::array({0})) << "every entry stored";
    for (auto& [name, hex] : json["entries"].items()) {
        std::string bytes;
        const std::string h = hex.get<std::string>();
        for (std::size_t i = 0; i + 1 < h.size(); i += 2)
            bytes += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
        entries[name] = bytes;
    }
    return entries;
}

} // namespace hushcaster::test
