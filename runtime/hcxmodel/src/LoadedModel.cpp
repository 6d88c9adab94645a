/*
 * Keeps a decoded model behind a shared pointer together with the memory range it was read from.
 * When the last reference goes, a mapped range is unmapped, while borrowed bytes are left to the
 * caller.
 */
#include "hcxmodel/LoadedModel.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace hcx {
namespace {

std::uintptr_t page_size()
{
    static const std::uintptr_t size = std::uintptr_t(::sysconf(_SC_PAGESIZE));
    return size;
}

} // namespace

LoadedModel::LoadedModel(Kind kind, ModelFile file, const void* address, std::uint64_t length)
    : kind_(kind), file_(std::move(file)), address_(address), length_(length)
{
}

std::shared_ptr<const LoadedModel> LoadedModel::mapped(ModelFile file, const void* address,
                                                       std::uint64_t mapped_length)
{
    return std::shared_ptr<const LoadedModel>(new LoadedModel(Kind::Mapped, std::move(file), address, mapped_length));
}

std::shared_ptr<const LoadedModel> LoadedModel::borrowed(const std::uint8_t* bytes, std::uint64_t length,
                                                         ModelFile file)
{
    return std::shared_ptr<const LoadedModel>(new LoadedModel(Kind::Borrowed, std::move(file), bytes, length));
}

LoadedModel::~LoadedModel()
{
    if (kind_ != Kind::Mapped)
        return;
    const auto address = reinterpret_cast<std::uintptr_t>(address_);
    // munmap needs a page-aligned start, so the address is rounded down and the length grows by
    // the same amount: with 4096-byte pages, 0x12340 gives start 0x12000 and 0x340 extra bytes. A
    // length of 0 would be refused, hence at least 1.
    const std::uintptr_t start = address - address % page_size();
    ::munmap(reinterpret_cast<void*>(start), std::max<std::uint64_t>(length_ + (address - start), 1));
}

} // namespace hcx
