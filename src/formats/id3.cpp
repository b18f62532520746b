// ID3 tags through libid3tag: where they are found, how version 1 and
// version 2 tags are combined, and which frames become comments.
#include "formats/id3.h"

#include <id3tag.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct frame_key {
    const char* frame_id;
    const char* comment_key;
};

const frame_key id3tagmap[] = {
    {"TIT2", "Title"}, {"TPE1", "Artist"}, {"TALB", "Album"},   {"TRCK", "Tracknumber"},
    {"TDRC", "Year"},  {"TCON", "Genre"},  {"COMM", "Comment"}, {"TPOS", "Discnumber"},
};

constexpr size_t v1_tag_bytes = 128;
constexpr size_t v2_header_bytes = 10;

// A byte range of the file already taken by a tag.
struct span {
    zuv_uint64_t begin, end;
};

// What the search has gathered so far.
struct tag_search {
    id3_tag* kept = nullptr;
    span read[4] = {};
    size_t nread = 0;
    zuv_uint64_t file_length = 0;
};

// The stream's size; memory streams have no file behind them to ask.
zuv_uint64_t stream_length(zuv_format_t* ft)
{
    if (const zuv_uint64_t length = kwo_filelength(ft))
        return length;
    const zuv_uint64_t here = kwo_tell(ft);
    if (kwo_seeki(ft, 0, SEEK_END))
        return 0;
    const zuv_uint64_t length = kwo_tell(ft);
    kwo_seeki(ft, static_cast<int64_t>(here), SEEK_SET);
    return length;
}

// The tag at the 10 bytes at pos: its first byte and size, following a
// footer back to its header. False when there is none.
bool locate_tag(zuv_format_t* ft, zuv_uint64_t pos, zuv_uint64_t* begin, zuv_uint64_t* size)
{
    id3_byte_t query[v2_header_bytes];
    if (kwo_seeki(ft, static_cast<int64_t>(pos), SEEK_SET) ||
        kwo_readbuf(ft, query, sizeof query) != sizeof query)
        return false;
    signed long found = id3_tag_query(query, sizeof query);
    if (found < 0) {
        const auto back = static_cast<zuv_uint64_t>(-found);
        if (back > pos + v2_header_bytes)
            return false;
        pos = pos + v2_header_bytes - back;
        if (kwo_seeki(ft, static_cast<int64_t>(pos), SEEK_SET) ||
            kwo_readbuf(ft, query, sizeof query) != sizeof query)
            return false;
        found = id3_tag_query(query, sizeof query);
    }
    if (found <= 0)
        return false;
    *begin = pos;
    *size = static_cast<zuv_uint64_t>(found);
    return true;
}

// Reads and parses the tag at pos and adds it to what the search keeps.
void take_tag_at(zuv_format_t* ft, tag_search& search, zuv_uint64_t pos)
{
    zuv_uint64_t begin = 0, size = 0;
    if (!locate_tag(ft, pos, &begin, &size))
        return;
    const span here{begin, begin + size};
    for (size_t i = 0; i < search.nread; ++i) {
        if (search.read[i].begin == here.begin && search.read[i].end == here.end)
            return;
        if (here.begin < search.read[i].end && search.read[i].begin < here.end)
            return;
    }
    // The size is the tag's own claim: it must be backed by the file.
    if (here.end > search.file_length) {
        kwo_warn("ID3 tag of %llu bytes reaches past the end of the file; ignored",
                 static_cast<unsigned long long>(size));
        return;
    }
    auto* bytes = static_cast<id3_byte_t*>(kwo_malloc(size));
    id3_tag* tag = nullptr;
    if (kwo_seeki(ft, static_cast<int64_t>(begin), SEEK_SET) == 0 &&
        kwo_readbuf(ft, bytes, size) == size)
        tag = id3_tag_parse(bytes, size);
    free(bytes);
    if (!tag)
        return;
    if (search.nread < std::size(search.read))
        search.read[search.nread++] = here;

    if (!search.kept) {
        search.kept = tag;
    } else if (search.kept->extendedflags & ID3_TAG_EXTENDEDFLAG_TAGISANUPDATE) {
        for (unsigned i = 0; i < tag->nframes; ++i)
            id3_tag_attachframe(search.kept, tag->frames[i]);
        id3_tag_delete(tag);
    } else {
        id3_tag_delete(search.kept);
        search.kept = tag;
    }
}

// The frame's text as UTF-8, or empty: the last non-empty string of its text
// list, the full text of a comment frame.
std::string frame_text(const id3_tag* tag, const char* frame_id)
{
    const id3_frame* frame = id3_tag_findframe(tag, frame_id, 0);
    if (!frame)
        return "";
    const id3_ucs4_t* text = nullptr;
    if (strcmp(frame_id, "COMM") == 0) {
        if (const id3_field* field = id3_frame_field(frame, 3))
            text = id3_field_getfullstring(field);
    } else if (const id3_field* field = id3_frame_field(frame, 1)) {
        for (unsigned i = id3_field_getnstrings(field); i-- > 0 && !text;) {
            const id3_ucs4_t* s = id3_field_getstrings(field, i);
            if (s && *s)
                text = s;
        }
    }
    if (!text || !*text)
        return "";
    // Genres may be given by their number in the ID3v1 list, bare or in
    // parentheses; a text after the parentheses refines it and is kept.
    id3_ucs4_t number[8] = {};
    if (strcmp(frame_id, "TCON") == 0) {
        const id3_ucs4_t* digits = text;
        if (*digits == '(') {
            size_t n = 0;
            while (n + 1 < std::size(number) && digits[n + 1] >= '0' && digits[n + 1] <= '9') {
                number[n] = digits[n + 1];
                ++n;
            }
            if (n && digits[n + 1] == ')' && digits[n + 2] == 0)
                digits = number;
        }
        if (const id3_ucs4_t* name = id3_genre_name(digits); name && *name)
            text = name;
    }
    id3_utf8_t* utf8 = id3_ucs4_utf8duplicate(text);
    std::string result = utf8 ? reinterpret_cast<const char*>(utf8) : "";
    free(utf8);
    return result;
}

void add_comments(zuv_format_t* ft, const id3_tag* tag)
{
    for (const frame_key& entry : id3tagmap) {
        const std::string value = frame_text(tag, entry.frame_id);
        if (!value.empty())
            zuv_append_comment(&ft->oob.comments, (std::string(entry.comment_key) + "=" + value).c_str());
    }
    const std::string tlen = frame_text(tag, "TLEN");
    if (tlen.empty() || tlen.find_first_not_of("0123456789") != std::string::npos)
        return;
    errno = 0;
    const unsigned long long ms = strtoull(tlen.c_str(), nullptr, 10);
    if (errno == 0 && ms >= 1 && ms <= ZUV_IGNORE_LENGTH - 1) {
        ft->signal.length = ms;
        kwo_debug("got exact duration from ID3 TLEN");
    }
}

}  // namespace

size_t kwo_id3_tag_size(const unsigned char* data, size_t length)
{
    if (length >= 3 && memcmp(data, "TAG", 3) == 0)
        return v1_tag_bytes;
    if (length < v2_header_bytes || memcmp(data, "ID3", 3) != 0 || data[3] == 0xFF ||
        data[4] == 0xFF || (data[6] | data[7] | data[8] | data[9]) & 0x80)
        return 0;
    size_t size = v2_header_bytes + (size_t{data[6]} << 21 | size_t{data[7]} << 14 |
                                     size_t{data[8]} << 7 | size_t{data[9]});
    if (data[5] & ID3_TAG_FLAG_FOOTERPRESENT)
        size += v2_header_bytes;
    while (size < length && data[size] == 0)
        ++size;
    return size;
}

void kwo_id3_read_tag(zuv_format_t* ft, zuv_bool search)
{
    if (!ft->seekable)
        return;
    tag_search found;
    found.file_length = stream_length(ft);
    const zuv_uint64_t length = found.file_length;
    if (!search) {
        take_tag_at(ft, found, kwo_tell(ft));
    } else {
        if (length >= v1_tag_bytes)
            take_tag_at(ft, found, length - v1_tag_bytes);
        const bool v1_at_end = found.kept && found.kept->version >= 0x100 && found.kept->version < 0x200;
        take_tag_at(ft, found, 0);
        // An ID3v2 tag appended at the end announces itself by its footer,
        // which sits before the ID3v1 tag when there is one.
        const zuv_uint64_t footer_back = v1_at_end ? v1_tag_bytes + v2_header_bytes : v2_header_bytes;
        if (length >= footer_back)
            take_tag_at(ft, found, length - footer_back);
    }
    if (found.kept) {
        add_comments(ft, found.kept);
        id3_tag_delete(found.kept);
    }
}
