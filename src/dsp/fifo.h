// fifo_t: a queue of fixed-size items in one growing byte buffer. Readers get
// pointers into the buffer, valid until the next reservation; consumed bytes
// are reclaimed by moving the rest down once more than fifo_min of them have
// piled up, so the move is rare.
#ifndef ZUV_FIFO_H
#define ZUV_FIFO_H

#include "zuv_i.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

constexpr size_t fifo_min = 16384;

struct fifo_t {
    char* data;
    size_t allocation;  // bytes in data
    size_t item_size;   // bytes per item
    size_t begin;       // offset of the first unread byte
    size_t end;         // offset after the last written byte
};

inline void fifo_clear(fifo_t* f)
{
    f->end = f->begin = 0;
}

inline void fifo_create(fifo_t* f, size_t item_size)
{
    f->item_size = item_size;
    f->allocation = fifo_min;
    f->data = static_cast<char*>(kwo_malloc(f->allocation));
    fifo_clear(f);
}

inline void fifo_delete(fifo_t* f)
{
    free(f->data);
    f->data = nullptr;
    f->allocation = 0;
    fifo_clear(f);
}

inline size_t fifo_occupancy(const fifo_t* f)
{
    return (f->end - f->begin) / f->item_size;
}

// Room for n items at the end; the caller fills them.
inline void* fifo_reserve(fifo_t* f, size_t n)
{
    n *= f->item_size;
    if (f->begin == f->end)
        fifo_clear(f);
    while (f->end + n > f->allocation) {
        if (f->begin > fifo_min) {
            memmove(f->data, f->data + f->begin, f->end - f->begin);
            f->end -= f->begin;
            f->begin = 0;
            continue;
        }
        f->allocation += n;
        f->data = static_cast<char*>(kwo_realloc(f->data, f->allocation));
    }
    void* p = f->data + f->end;
    f->end += n;
    return p;
}

// Appends n items; null data leaves them unset.
inline void* fifo_write(fifo_t* f, size_t n, const void* data)
{
    void* p = fifo_reserve(f, n);
    if (data)
        memcpy(p, data, n * f->item_size);
    return p;
}

// Takes n items from the front: a pointer to them (copied to data as well
// when given), or null, changing nothing, when fewer are stored. n 0 gives
// the read position.
inline void* fifo_read(fifo_t* f, size_t n, void* data)
{
    char* p = f->data + f->begin;
    n *= f->item_size;
    if (n > f->end - f->begin)
        return nullptr;
    if (data)
        memcpy(data, p, n);
    f->begin += n;
    return p;
}

inline void* fifo_read_ptr(fifo_t* f)
{
    return fifo_read(f, 0, nullptr);
}

// Drops all but the first n items.
inline void fifo_trim_to(fifo_t* f, size_t n)
{
    f->end = f->begin + n * f->item_size;
}

// Gives back the last n items written.
inline void fifo_trim_by(fifo_t* f, size_t n)
{
    f->end -= n * f->item_size;
}

#endif
