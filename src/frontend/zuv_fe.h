// The command-line front end's entry point and the pieces of it that are
// useful on their own.
#ifndef ZUV_FE_H
#define ZUV_FE_H

#include <cstddef>
#include <string>
#include <vector>

int zuv_main(int argc, char* argv[]);

// Builds the name of output file number `count` of a numbered series from
// `name` ("%n", "%<digit>n", or three digits before the extension) into a
// buffer of `size` bytes. Returns false, leaving the buffer empty, when the
// name would not fit.
bool zuv_numbered_name(char* buffer, size_t size, const char* name, unsigned long count);

// Splits a line into words with shell-like quoting; the words point into `text`.
std::vector<char*> zuv_strtoargv(char* text);

#endif
