// ID3 tags (version 1 and 2) of MPEG audio and DSD files, read into a
// stream's comments.
#ifndef ZUV_ID3_H
#define ZUV_ID3_H

#include "zuv_i.h"

#include <cstddef>

// Collects the ID3 tags of a seekable input into its comments. With search,
// the tags are looked for at the end of the file, at its start and before an
// ID3v1 tag; without, one tag is read at the current position. A TLEN frame
// sets signal.length to the duration it gives in milliseconds.
void kwo_id3_read_tag(zuv_format_t* ft, zuv_bool search);

// Bytes of the tag that starts data (128 for an ID3v1 tag; header, body,
// footer and the zero padding after it, as far as length reaches, for an
// ID3v2 tag), or 0 when no tag starts there.
size_t kwo_id3_tag_size(const unsigned char* data, size_t length);

#endif
