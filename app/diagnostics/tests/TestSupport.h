/*
 * Supplies scratch folders, whole-file helpers and fakes for the process, host, system-control and
 * UUID sources. The fakes give predictable answers, which lets tests compare complete digests and
 * texts. Two of them count calls in mutable atomics, because the overridden methods are const and
 * may be reached from several threads at once.
 */
#pragma once

#include "platform/foundation/SystemInfo.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace hushcaster::test {

namespace fs = std::filesystem;

// A fresh folder, removed with everything in it at the end of the test.
class ScratchFolder {
public:
    ScratchFolder()
    {
        // mkdtemp() overwrites the six X's in place, so it needs a writable string.
        std::string pattern = (fs::temp_directory_path() / "hc-diag-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchFolder()
    {
        // The error_code overload reports a failed removal without throwing, which a destructor
        // must not do.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// Returns an empty string when the file can't be opened.
inline std::string readAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces existing content. The parent folder must already exist, as ofstream doesn't create it.
inline void writeAll(const fs::path& p, const std::string& bytes)
{
    std::ofstream(p, std::ios::binary) << bytes;
}

// Lists one level only. A missing folder gives an empty set instead of an exception.
inline std::set<std::string> names(const fs::path& dir)
{
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        out.insert(e.path().filename().string());
    return out;
}

// Counts in UTC, so the result doesn't depend on the local time zone.
inline std::chrono::system_clock::time_point at(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0)
{
    using namespace std::chrono;
    return sys_days{year{y} / mo / d} + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms);
}

// --- Fixed system sources ---------------------------------------------------

class FakeProcessInfo final : public platform::ProcessInfo {
public:
    std::string operatingSystemVersionString() const override { return "Debian GNU/Linux 12 (bookworm) (Linux 6.1.0)"; }
    // The number makes each call's result different, so a repeated call shows up in the digest.
    std::string globallyUniqueString() const override { return "unique-" + std::to_string(++uniqueCalls); }
    std::string hostName() const override { return "build-host.local"; }
    mutable std::atomic<int> uniqueCalls{0};
};

class FakeHost final : public platform::Host {
public:
    explicit FakeHost(std::optional<std::string> name = std::nullopt) : name_(std::move(name)) {}
    std::optional<std::string> localizedName() const override { return name_; }

private:
    std::optional<std::string> name_;
};

class FakeSystemControls final : public platform::SystemControls {
public:
    std::map<std::string, std::string> values; // raw bytes, as the system returns them
    // Supports the usual two calls: a null oldp asks for the size, then a second call fetches the
    // bytes. For a five-byte value, a buffer of 4 fails with ENOMEM and copies nothing, while one
    // of 5 or more succeeds and sets the length to 5.
    int sysctlbyname(const char* name, void* oldp, std::size_t* oldlenp) const override
    {
        auto it = values.find(name);
        if (it == values.end()) {
            errno = ENOENT;
            return -1;
        }
        if (oldp) {
            if (*oldlenp < it->second.size()) {
                errno = ENOMEM;
                return -1;
            }
            std::memcpy(oldp, it->second.data(), it->second.size());
        }
        *oldlenp = it->second.size();
        return 0;
    }
};

class FakePlatformUUID final : public platform::PlatformUUIDSource {
public:
    explicit FakePlatformUUID(std::optional<std::string> uuid) : uuid_(std::move(uuid)) {}
    std::optional<std::string> platformUUID() const override
    {
        ++calls;
        return uuid_;
    }
    mutable std::atomic<int> calls{0};

private:
    std::optional<std::string> uuid_;
};

} // namespace hushcaster::test
