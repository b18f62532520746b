// delay_line_t: a circular line of the last `length` values pushed into
// storage the caller owns (allocated once, at start). Every operation is
// inline, so a per-sample loop over it costs an index and a remainder.
#ifndef ZUV_DELAY_LINE_H
#define ZUV_DELAY_LINE_H

#include <cstddef>

template <class T>
struct delay_line_t {
    T* cells;          // `length` values
    ptrdiff_t length;
    ptrdiff_t latest;  // where the latest push went

    // Starts on storage whose values count as pushed before anything else.
    void reset(T* storage, size_t n)
    {
        cells = storage;
        length = static_cast<ptrdiff_t>(n);
        latest = length - 1;
    }

    void push(T value)
    {
        latest = (latest + 1) % length;
        cells[latest] = value;
    }

    // The value pushed `back` pushes before the latest one: 0 is the latest
    // itself, length - 1 the oldest. Counted round the line, so that any
    // value up to twice the length is taken modulo it (-1 is the oldest too).
    T ago(ptrdiff_t back) const { return cells[(latest + 2 * length - back) % length]; }

    // Puts a value in place of the oldest and hands that back: the line as a
    // delay of exactly its length.
    T exchange(T value)
    {
        latest = (latest + 1) % length;
        const T oldest = cells[latest];
        cells[latest] = value;
        return oldest;
    }
};

#endif
