/*
 * Checks who owns the bytes behind a LoadedModel. A mapped model is shared by two pointers and its
 * mapping has to last until the second is dropped; a borrowed one has to leave the caller's buffer
 * intact after it is destroyed.
 */
#include "hcxmodel/LoadedModel.h"
#include "modelwriter/ModelWriter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace hcx {
namespace {

// Looks the address up in Linux's list of this process's mappings, whose lines start with a
// hexadecimal range lo-hi; hi is exclusive. Asking the kernel avoids touching the address, which
// would crash once it is unmapped.
bool isMapped(const void* address)
{
    std::ifstream maps("/proc/self/maps");
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    std::string line;
    while (std::getline(maps, line)) {
        std::uintptr_t lo = 0, hi = 0;
        char dash = 0;
        std::istringstream in(line);
        in >> std::hex >> lo >> dash >> hi;
        if (a >= lo && a < hi)
            return true;
    }
    return false;
}

TEST(LoadedModel, MappedModelIsUnmappedWithItsLastHolder)
{
    const auto bytes = modelwriter::writeModel(modelwriter::ModelSpec{});
    // mkstemp replaces the X's in place, so path must be a writable array.
    char path[] = "/tmp/hcxmodel-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    // The mapping outlives both the descriptor and the name, so closing and unlinking right after
    // it leaves no file behind.
    void* map = ::mmap(nullptr, bytes.size(), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    ::unlink(path);
    ASSERT_NE(map, MAP_FAILED);

    auto file = ModelFile::decode(static_cast<const std::uint8_t*>(map), bytes.size());
    ASSERT_TRUE(file) << file.error();
    auto model = LoadedModel::mapped(std::move(file).value(), map, bytes.size());
    EXPECT_EQ(model->kind(), LoadedModel::Kind::Mapped);
    auto processorsShare = model;
    model.reset();
    EXPECT_TRUE(isMapped(map));
    EXPECT_EQ(processorsShare->definition().id, "identity");
    processorsShare.reset();
    EXPECT_FALSE(isMapped(map));
}

TEST(LoadedModel, BorrowedBytesAreNeverWrittenOrFreed)
{
    const auto bytes = modelwriter::writeModel(modelwriter::ModelSpec{});
    modelwriter::AlignedBuffer buffer(bytes);
    {
        auto file = ModelFile::decode(buffer.data(), buffer.size());
        ASSERT_TRUE(file);
        auto model = LoadedModel::borrowed(buffer.data(), buffer.size(), std::move(file).value());
        EXPECT_EQ(model->kind(), LoadedModel::Kind::Borrowed);
        EXPECT_EQ(model->file().bytes, buffer.data());
    }
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), buffer.data()));
}

} // namespace
} // namespace hcx
