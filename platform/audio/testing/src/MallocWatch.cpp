// malloc and its family, counted: what a loaded plug-in allocates through
// the C allocator (its CFAllocatorAllocate) counts as new does. The program
// exports them (ENABLE_EXPORTS) for the plug-in to use.
#include "platform/audio/testing/AllocationWatch.h"

#include <cerrno>
#include <cstddef>

namespace {
[[maybe_unused]] const bool gCountsEveryMalloc = platform::testing::detail::countEveryMalloc();
} // namespace

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer owns malloc: its hook sees every allocation, new included.
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*mallocHook)(const volatile void*, std::size_t), void (*freeHook)(const volatile void*));
namespace {
void mallocHook(const volatile void*, std::size_t) { platform::testing::detail::countAllocation(); }
void freeHook(const volatile void*) { }
[[maybe_unused]] const int gHooked = __sanitizer_install_malloc_and_free_hooks(&mallocHook, &freeHook);
} // namespace
#else
// Counted and passed on to the C library's own.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t size)
{
    platform::testing::detail::countAllocation();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size)
{
    platform::testing::detail::countAllocation();
    return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size)
{
    platform::testing::detail::countAllocation();
    return __libc_realloc(p, size);
}
void* memalign(std::size_t alignment, std::size_t size)
{
    platform::testing::detail::countAllocation();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size)
{
    platform::testing::detail::countAllocation();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size)
{
    platform::testing::detail::countAllocation();
    void* p = __libc_memalign(alignment, size);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}
void free(void* p) { __libc_free(p); }
}
#endif
