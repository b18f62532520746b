// Allocation that never hands back null for a real request: running out of
// memory ends the process, so callers need no failure paths of their own.
#include "zuv_i.h"

#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void out_of_memory()
{
    kwo_fail("out of memory");
    exit(2);
}

void* checked(void* block)
{
    if (!block)
        out_of_memory();
    return block;
}

}  // namespace

// A zero-byte request still gets a block, so null always means failure.
void* kwo_malloc(size_t size)
{
    return checked(malloc(size ? size : 1));
}

void* kwo_calloc(size_t n, size_t size)
{
    return checked(calloc(n ? n : 1, size ? size : 1));
}

void* kwo_realloc(void* ptr, size_t newsize)
{
    if (ptr && newsize == 0) {
        free(ptr);
        return nullptr;
    }
    return checked(realloc(ptr, newsize ? newsize : 1));
}

char* kwo_strdup(const char* s)
{
    const size_t size = strlen(s) + 1;
    return static_cast<char*>(memcpy(kwo_malloc(size), s, size));
}
