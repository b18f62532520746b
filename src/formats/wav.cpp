// RIFF WAVE files in their three spellings (RIFF, big-endian RIFX and 64-bit
// RF64): linear PCM, IEEE float, A-law, mu-law, MS and IMA ADPCM, and GSM 6.10
// in the 65-byte two-frame layout.
#include "zuv_i.h"

#include "codecs/adpcm.h"
#include "codecs/gsm.h"
#include "codecs/ima_rw.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Format tags as the fmt chunk stores them. Several have no decoder here and are listed so that a
// refusal can name the coding instead of printing a bare number.
constexpr uint16_t WAVE_FORMAT_UNKNOWN = 0x0000;
constexpr uint16_t WAVE_FORMAT_PCM = 0x0001;
constexpr uint16_t WAVE_FORMAT_ADPCM = 0x0002;
constexpr uint16_t WAVE_FORMAT_IEEE_FLOAT = 0x0003;
constexpr uint16_t WAVE_FORMAT_ALAW = 0x0006;
constexpr uint16_t WAVE_FORMAT_MULAW = 0x0007;
constexpr uint16_t WAVE_FORMAT_OKI_ADPCM = 0x0010;
constexpr uint16_t WAVE_FORMAT_IMA_ADPCM = 0x0011;
constexpr uint16_t WAVE_FORMAT_DIGISTD = 0x0015;
constexpr uint16_t WAVE_FORMAT_DIGIFIX = 0x0016;
constexpr uint16_t WAVE_FORMAT_DOLBY_AC2 = 0x0030;
constexpr uint16_t WAVE_FORMAT_GSM610 = 0x0031;
constexpr uint16_t WAVE_FORMAT_ROCKWELL_ADPCM = 0x003B;
constexpr uint16_t WAVE_FORMAT_ROCKWELL_DIGITALK = 0x003C;
constexpr uint16_t WAVE_FORMAT_G721_ADPCM = 0x0040;
constexpr uint16_t WAVE_FORMAT_G728_CELP = 0x0041;
constexpr uint16_t WAVE_FORMAT_MPEG = 0x0050;
constexpr uint16_t WAVE_FORMAT_MPEGLAYER3 = 0x0055;
constexpr uint16_t WAVE_FORMAT_G726_ADPCM = 0x0064;
constexpr uint16_t WAVE_FORMAT_G722_ADPCM = 0x0065;
// Not a coding of its own: the real tag follows in the sub-format field, and read_extensible puts
// it in formatTag before anything is chosen by tag. It has no entry in s_tags for that reason.
constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

// The data length streaming writers put in a header they cannot fix later.
constexpr uint32_t k_placeholder_length = 0x7FFFF000;
// All ones in a 32-bit size field. In RF64 it sends the reader to the ds64 chunk; elsewhere it
// marks a length the writer did not know or could not store.
constexpr uint32_t k_unknown32 = 0xFFFFFFFF;
// The same number in a 64-bit type, used as the largest value a 32-bit size field can take.
constexpr zuv_uint64_t k_max32 = 0xFFFFFFFF;

// A ds64 chunk without a size table, header included; a JUNK chunk of the
// same size holds its place in files that may need it at close.
constexpr unsigned k_ds64_body = 28;
// Comes to 36 bytes. size_header always counts them, and write_header takes them off again for the
// plain layout.
constexpr unsigned k_ds64_chunk = 8 + k_ds64_body;

constexpr unsigned k_gsm_block_bytes = kwo_gsm_wav49_bytes;
constexpr unsigned k_gsm_block_samples = kwo_gsm_wav49_samples;

// Sizes the state array, which only the ADPCM writers use; choose_geometry refuses more channels
// before that array is touched.
constexpr unsigned k_max_adpcm_channels = 16;
constexpr int k_ima_search_depth = 9;

// Where the header writer puts the 64-bit sizes, decided with the first header.
enum header_layout : uint8_t {
    layout_plain,  // 32-bit sizes only
    layout_junk,   // a JUNK chunk the rewrite can turn into ds64
    layout_rf64    // RF64 with a ds64 chunk
};

// State of one open stream, used by reading or by writing. haveFact, isRF64 and writeFailed are
// only ever set to true here, and release_buffers may run before any buffer exists, so the code
// counts on receiving the structure zeroed. Frame counts are per channel, while signal.length and
// the len arguments count the samples of all channels together.
struct wav_priv_t {
    zuv_uint64_t numSamples;   // reading: frames still to deliver; writing: frames written
    zuv_uint64_t totalFrames;  // reading: frames the header announced
    bool haveFact;             // reading: a fact chunk came before the data
    uint32_t factFrames;       // and the frame count it gives
    zuv_uint64_t dataLength;   // reading: data chunk size; writing ADPCM: bytes of blocks written
    // The coding's own tag. For an extensible header this is the sub-format, not 0xFFFE.
    uint16_t formatTag;
    // Frames in one coded block. The writer sets it to 1 for plain samples, so that the same block
    // arithmetic serves them too.
    uint16_t samplesPerBlock;
    // Bytes in one coded block, or in one frame of plain samples.
    uint16_t blockAlign;
    // File offset of the first data byte; seek counts from it, and the scan for trailing chunks
    // returns to it.
    zuv_uint64_t dataStart;
    // Nonzero makes reading go on to the end of the file without regard to numSamples.
    int ignoreSize;
    // Number of coefficient pairs, so the array below holds twice as many values.
    uint16_t nCoefs;
    short* kwo_ms_adpcm_i_coefs;
    // One coded block as it is in the file, blockAlign bytes long.
    uint8_t* packet;
    // The decoded values of that block, channels interleaved. samplePtr is the next value to hand
    // out or to fill, and sampleTop lies one past the last.
    short* samples;
    short* samplePtr;
    short* sampleTop;
    // Reading: frames of the decoded block not yet handed out; 0 makes read_blocks fetch the next
    // block.
    size_t blockSamplesRemaining;
    // One value per channel, cleared at startwrite and then passed to the coder with each block,
    // so it carries over from block to block.
    int state[k_max_adpcm_channels];
    kwo_gsm_t gsmhandle;
    int16_t gsmsample[k_gsm_block_samples];
    // Next entry of gsmsample to hand out or to fill. Between calls 0 means an empty buffer in
    // both directions.
    int gsmindex;
    // Writing: GSM bytes that reached the file, the final pad byte included, to compare with the
    // data size in the header.
    size_t gsmbytecount;
    bool isRF64;
    // Data size from the ds64 chunk; find_chunk uses it when the data chunk's own 32-bit length is
    // all ones.
    zuv_uint64_t ds64_dataSize;

    header_layout layout;
    zuv_uint64_t announcedLength;  // samples the first header was written for (0: unknown)
    zuv_uint64_t listBytes;        // the LIST chunk written for the comments, header included
    bool writeFailed;              // some data never reached the file
};

wav_priv_t& priv(zuv_format_t* ft)
{
    return kwo_priv<wav_priv_t>(ft);
}

// ------------------------------------------------------------- format tags

struct tag_info {
    uint16_t tag;
    const char* name;     // in messages
    const char* refused;  // short name when the tag can't be read, else null
};

// Searched from the front by find_tag. An entry with a short name in its third field makes
// encoding_of_tag refuse the tag by that name.
const tag_info s_tags[] = {
    {WAVE_FORMAT_UNKNOWN, "Microsoft Official Unknown", nullptr},
    {WAVE_FORMAT_PCM, "Microsoft PCM", nullptr},
    {WAVE_FORMAT_ADPCM, "Microsoft ADPCM", nullptr},
    {WAVE_FORMAT_IEEE_FLOAT, "IEEE Float", nullptr},
    {WAVE_FORMAT_ALAW, "Microsoft A-law", nullptr},
    {WAVE_FORMAT_MULAW, "Microsoft U-law", nullptr},
    {WAVE_FORMAT_OKI_ADPCM, "OKI ADPCM format.", "OKI ADPCM"},
    {WAVE_FORMAT_IMA_ADPCM, "IMA ADPCM", nullptr},
    {WAVE_FORMAT_DIGISTD, "Digistd format.", "Digistd"},
    {WAVE_FORMAT_DIGIFIX, "Digifix format.", "Digifix"},
    {WAVE_FORMAT_DOLBY_AC2, "Dolby AC2", "Dolby AC2"},
    {WAVE_FORMAT_GSM610, "GSM 6.10", nullptr},
    {WAVE_FORMAT_ROCKWELL_ADPCM, "Rockwell ADPCM", "Rockwell ADPCM"},
    {WAVE_FORMAT_ROCKWELL_DIGITALK, "Rockwell DIGITALK", "Rockwell DIGITALK"},
    {WAVE_FORMAT_G721_ADPCM, "G.721 ADPCM", "G.721 ADPCM"},
    {WAVE_FORMAT_G728_CELP, "G.728 CELP", "G.728 CELP"},
    {WAVE_FORMAT_MPEG, "MPEG", "MPEG"},
    {WAVE_FORMAT_MPEGLAYER3, "MPEG Layer 3", "MP3"},
    {WAVE_FORMAT_G726_ADPCM, "G.726 ADPCM", "G.726 ADPCM"},
    {WAVE_FORMAT_G722_ADPCM, "G.722 ADPCM", "G.722 ADPCM"},
};

// Gives null for a tag that is not in the table, which the callers have to test.
const tag_info* find_tag(uint16_t tag)
{
    for (const tag_info& t : s_tags)
        if (t.tag == tag)
            return &t;
    return nullptr;
}

// Never gives null, so the result can go straight into a message.
const char* tag_name(uint16_t tag)
{
    const tag_info* t = find_tag(tag);
    return t ? t->name : "Unknown";
}

// How a tag's data is decoded: by the raw codec, in ADPCM blocks, or by libgsm.
enum decoder_kind { decode_raw, decode_blocks, decode_gsm };

// Tags that can't be read also come out as decode_raw, so the answer means something only after
// encoding_of_tag has accepted the tag.
decoder_kind decoder_of_tag(uint16_t tag)
{
    switch (tag) {
    case WAVE_FORMAT_ADPCM:
    case WAVE_FORMAT_IMA_ADPCM: return decode_blocks;
    case WAVE_FORMAT_GSM610: return decode_gsm;
    default: return decode_raw;
    }
}

// The counterpart for encodings. read_samples picks its decoder with this function while the
// buffers were prepared by tag, so settle_encoding insists that both functions agree before any
// data is read.
decoder_kind decoder_of_encoding(zuv_encoding_t e)
{
    switch (e) {
    case ZUV_ENCODING_MS_ADPCM:
    case ZUV_ENCODING_IMA_ADPCM: return decode_blocks;
    case ZUV_ENCODING_GSM: return decode_gsm;
    default: return decode_raw;
    }
}

// True for the two ADPCM codings only. GSM also works in blocks but has its own buffer and its own
// functions.
bool is_block_coding(zuv_encoding_t e)
{
    return decoder_of_encoding(e) == decode_blocks;
}

// -------------------------------------------------------------- failures

// Records why the operation failed and gives the failure result.
// ------------------------------------------------------------ chunk search

bool same_id(const char* a, const char* b)
{
    // Compares exactly four bytes, so neither side needs a terminator, but both must have four
    // bytes to read.
    return !memcmp(a, b, 4);
}

void read_list(zuv_format_t* ft, zuv_uint64_t length);

// Walks the chunks from the current position to the one called `wanted` and
// leaves the stream at its body, with its unpadded length in *length. LIST
// chunks met on the way to another chunk are read for their comments.
int find_chunk(zuv_format_t* ft, const char* wanted, zuv_uint64_t* length)
{
    wav_priv_t& p = priv(ft);
    kwo_debug("Searching for %2x %2x %2x %2x", wanted[0], wanted[1], wanted[2], wanted[3]);
    // Ends with the wanted chunk or with a failure. Running out of file is such a failure, and
    // scan_trailing_chunks relies on it to end its own loop.
    for (;;) {
        char id[5] = {};
        uint32_t length32;
        if (kwo_readchars(ft, id, 4))
            return kwo_fail_eof(ft, ZUV_EHDR, "WAVE file has missing %s chunk", wanted);
        if (kwo_readdw(ft, &length32))
            return kwo_fail_eof(ft, ZUV_EHDR, "WAVE file %s chunk is too short", id);
        kwo_debug("WAV Chunk %s", id);
        zuv_uint64_t len = length32;

        // Of the 64-bit sizes only that of the data chunk is kept, so another chunk with an
        // all-ones length can't be stepped over. Outside RF64 such a length passes through, and
        // length_is_placeholder judges it for the data chunk.
        if (length32 == k_unknown32 && p.isRF64) {
            if (!same_id(id, "data"))
                return kwo_fail_eof(ft, ZUV_EHDR,
                                "Cannot yet read block sizes of arbitary RF64 chunks, cannot find chunk '%s'",
                                wanted);
            len = p.ds64_dataSize;
        }

        // Some writers declare a ds64 chunk of 32 bytes and put only 28 there.
        if (len == 32 && same_id(wanted, "ds64") && same_id(id, "ds64")) {
            // Looks at the last four bytes of the declared 32. If the body really has 28, the id
            // of the next chunk stands there; finding \"fmt \" brings len down to 28. The position
            // is restored first, because the caller expects the start of the body.
            const zuv_uint64_t here = kwo_tell(ft);
            char next[5] = {};
            if (kwo_seeki(ft, (int64_t)len - 4, SEEK_CUR) || kwo_readchars(ft, next, 4))
                return kwo_fail_eof(ft, ZUV_EHDR, "WAV chunk appears to have invalid size %ld.", (long)len);
            if (kwo_seeki(ft, (int64_t)here, SEEK_SET))
                return kwo_fail_eof(ft, ZUV_EHDR, "Cannot seek backwards to work around possible broken header.");
            if (same_id(next, "fmt "))
                len -= 4;
        }

        // Tested before the LIST and fact cases below, so a search for LIST itself stops at the
        // list and leaves the reading of it to the caller.
        if (same_id(id, wanted)) {
            *length = len;
            return ZUV_SUCCESS;
        }
        if (same_id(id, "LIST") && ft->mode == 'r') {
            // read_list moves past the body and its pad byte, so the skip at the end of the loop
            // must not run as well.
            read_list(ft, len);
            continue;
        }
        // A block coding's data ends on a whole block; the fact chunk says
        // where the sound itself ends.
        if (same_id(id, "fact") && ft->mode == 'r' && len >= 4) {
            if (kwo_readdw(ft, &p.factFrames))
                return kwo_fail_eof(ft, ZUV_EHDR, "WAVE file fact chunk is too short");
            p.haveFact = true;
            // The four bytes just read are taken off, so that the skip below covers only what is
            // left. For the usual length of 4 nothing remains and no seek is made.
            len -= 4;
        }
        // Chunks start at even offsets, and the pad byte is not part of the stored length: a body
        // of 7 bytes takes 8 in the file.
        len += len & 1;
        // Seek offsets are signed, so a length above INT64_MAX would turn negative and move
        // backwards.
        if (len > (zuv_uint64_t)INT64_MAX || (len && kwo_seeki(ft, (int64_t)len, SEEK_CUR)))
            return kwo_fail_eof(ft, ZUV_EHDR, "WAV chunk appears to have invalid size %ld.", (long)len);
    }
}

// ---------------------------------------------------------------- comments

// RIFF INFO texts and the comment keys they stand for.
struct info_key {
    char id[5];
    const char* key;
};

// Used in both directions: an IART text becomes \"Artist=...\" on reading, and that comment
// becomes an IART text again on writing.
const info_key s_info_keys[] = {
    {"INAM", "Title"},     {"IART", "Artist"},     {"IPRD", "Album"},      {"ICRD", "Year"},
    {"IGNR", "Genre"},     {"ITRK", "Tracknumber"}, {"ICMT", "Comment"},   {"ICOP", "Copyright"},
    {"ISFT", "Software"},  {"IENG", "Engineer"},   {"ISBJ", "Subject"},    {"IKEY", "Keywords"},
    {"ITCH", "Technician"}, {"ISRC", "Source"},
};

// Reads a text of `length` bytes piece by piece, so that memory follows the
// bytes that really arrive rather than the size a header claims.
bool read_text(zuv_format_t* ft, zuv_uint64_t length, std::string* text)
{
    char piece[4096];
    while (text->size() < length) {
        // A text of 5000 bytes is read as 4096 and then 904; when the file ends early, no more
        // than the pieces read so far has been allocated for the size claimed.
        const size_t want = (size_t)std::min<zuv_uint64_t>(sizeof piece, length - text->size());
        if (kwo_readchars(ft, piece, want))
            return false;
        text->append(piece, want);
    }
    // Cuts the text at its first zero byte, which drops the terminator and whatever follows it. A
    // text without a zero byte keeps its full length.
    text->resize(strnlen(text->c_str(), text->size()));
    return true;
}

void add_info_comment(zuv_format_t* ft, const char* id, const std::string& value)
{
    // A general comment reads back as the text it was written from.
    if (same_id(id, "ICMT")) {
        zuv_append_comment(&ft->oob.comments, value.c_str());
        return;
    }
    // An id missing from the table serves as its own key, as in \"ICNT=5\". info_of_comment
    // accepts such a key, so the text returns to the same id when it is written.
    const char* key = id;
    for (const info_key& k : s_info_keys)
        if (same_id(k.id, id))
            key = k.key;
    const std::string comment = std::string(key) + "=" + value;
    zuv_append_comment(&ft->oob.comments, comment.c_str());
}

// Reads the texts of an INFO list of `remaining` bytes; false where the
// scan has to end before the list does.
bool read_info_texts(zuv_format_t* ft, zuv_uint64_t* remaining)
{
    // Eight bytes are an id and a length. A shorter remainder can't hold another text and is left
    // for read_list to skip.
    while (*remaining >= 8) {
        char id[5] = {};
        uint32_t len;
        if (kwo_readchars(ft, id, 4) || kwo_readdw(ft, &len))
            return false;
        *remaining -= 8;
        kwo_debug("Chunk %s", id);
        // Added in 64 bits, because a length of 0xFFFFFFFF plus its pad byte would wrap to 0 in
        // 32.
        const zuv_uint64_t padded = (zuv_uint64_t)len + (len & 1);
        // A text can't be longer than what is left of its list. This check also keeps the
        // subtraction from remaining below from wrapping.
        if (len > *remaining)
            return false;
        if ((same_id(id, "ICRD") || same_id(id, "ISFT")) && len > 254) {
            kwo_warn("Possible buffer overflow hack attack (%s)!", id);
            return false;
        }
        std::string value;
        if (!read_text(ft, len, &value))
            return false;
        // An empty text adds no comment, but its bytes are still counted.
        if (!value.empty())
            add_info_comment(ft, id, value);
        *remaining -= len;
        // The pad byte is skipped only while the list has bytes left. A list whose length leaves
        // out the pad of its last text ends here with remaining at 0, and read_list then skips
        // that byte as the pad of the list.
        if (padded > len && *remaining) {
            if (kwo_skipbytes(ft, 1))
                return false;
            --*remaining;
        }
    }
    return true;
}

// Reads a LIST chunk whose body is `length` bytes long and leaves the stream
// after it, pad byte included.
void read_list(zuv_format_t* ft, zuv_uint64_t length)
{
    zuv_uint64_t remaining = length;
    char type[5] = {};
    if (remaining >= 4 && !kwo_readchars(ft, type, 4)) {
        remaining -= 4;
        kwo_debug("Type %s", type);
        // Lists of another type keep their remainder untouched and are skipped whole below.
        if (same_id(type, "INFO") && !read_info_texts(ft, &remaining))
            return;  // the stream is no longer where chunks start
    } else {
        return;
    }
    // Adds the list's own pad byte. A body of 15 bytes, made of the type, one text header and 3
    // bytes of text, leaves remaining at 0 here, and the one byte skipped brings the stream to an
    // even offset.
    remaining += length & 1;
    if (remaining && remaining <= (zuv_uint64_t)INT64_MAX)
        kwo_seeki(ft, (int64_t)remaining, SEEK_CUR);
}

// The INFO text a comment becomes: "Key=value" with a known key or a
// four-character INFO id names its text; anything else is a general comment.
std::pair<std::string, std::string> info_of_comment(const char* comment)
{
    // The first equals sign divides key and text, so a text may contain more of them.
    const char* equals = strchr(comment, '=');
    if (equals) {
        const std::string key(comment, equals);
        // Known keys match in any case, while ids must match exactly: \"artist=X\" and \"IART=X\"
        // both give an IART text of X.
        for (const info_key& k : s_info_keys)
            if (!kwo_strcasecmp(k.key, key.c_str()) || key == k.id)
                return {k.id, equals + 1};
        const auto id_char = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
        if (key.size() == 4 && key[0] == 'I' && std::all_of(key.begin(), key.end(), id_char))
            return {key, equals + 1};
    }
    // The whole comment is kept, key and equals sign included, so that it reads back unchanged.
    return {"ICMT", comment};
}

// The comment the program adds to an output that has no other; a WAV does not
// carry it, so that a plain conversion writes nothing but the sound.
bool is_automatic_comment(const char* comment)
{
    // Asked by list_chunk_bytes and by write_list_chunk alike, so that the size counted and the
    // bytes written leave out the same comments.
    return !strcmp(comment, "Processed by ZuV");
}

// Size of the LIST chunk for the stream's comments, header included; 0 when
// there is nothing to write. The chunk follows the data, so it is written only
// where the header can be rewritten to count it: never on a pipe, where a
// reader would take it for sound.
zuv_uint64_t list_chunk_bytes(zuv_format_t* ft)
{
    if (!ft->seekable)
        return 0;
    // Starts with the four bytes of the \"INFO\" type.
    zuv_uint64_t body = 4;
    bool any = false;
    for (size_t i = 0, n = zuv_num_comments(ft->oob.comments); i < n; ++i) {
        if (is_automatic_comment(ft->oob.comments[i]))
            continue;
        const auto [id, text] = info_of_comment(ft->oob.comments[i]);
        if (text.empty())
            continue;
        // The terminating zero is stored and counted, the pad byte only takes up room. \"Jazz\"
        // has a length of 5 and costs 8 + 5 + 1 = 14 bytes; as the only comment it makes a chunk
        // of 8 + 4 + 14 = 26.
        const zuv_uint64_t len = text.size() + 1;
        body += 8 + len + (len & 1);
        any = true;
    }
    // With no text to store there is no chunk at all, not an empty list.
    return any ? 8 + body : 0;
}

int write_list_chunk(zuv_format_t* ft)
{
    // Must write exactly the bytes list_chunk_bytes counted at startwrite, since the RIFF length
    // in the header includes them. The tests in the loop therefore mirror the ones there, and the
    // comments must not change while the stream is open.
    wav_priv_t& p = priv(ft);
    if (!p.listBytes)
        return ZUV_SUCCESS;
    bool failed = kwo_writes(ft, "LIST") || kwo_writedw(ft, (unsigned)(p.listBytes - 8)) || kwo_writes(ft, "INFO");
    for (size_t i = 0, n = zuv_num_comments(ft->oob.comments); i < n && !failed; ++i) {
        if (is_automatic_comment(ft->oob.comments[i]))
            continue;
        const auto [id, text] = info_of_comment(ft->oob.comments[i]);
        if (text.empty())
            continue;
        // The stored length includes the terminating zero but not the pad byte that may follow it.
        const size_t len = text.size() + 1;
        failed = kwo_writes(ft, id.c_str()) || kwo_writedw(ft, (unsigned)len) ||
                 kwo_writebuf(ft, text.c_str(), len) != len || kwo_padbytes(ft, len & 1);
    }
    return failed ? kwo_fail_eof(ft, ZUV_EOF, "write error") : ZUV_SUCCESS;
}

// ------------------------------------------------------------ header reading

int read_riff_header(zuv_format_t* ft, uint32_t* riff_length)
{
    wav_priv_t& p = priv(ft);
    char magic[5] = {};
    if (kwo_readchars(ft, magic, 4))
        return kwo_fail_eof(ft, ZUV_EHDR, "WAVE: RIFF header not found");
    // The container decides the byte order of everything after it, whatever the user asked.
    if (same_id(magic, "RIFF")) {
        ft->encoding.reverse_bytes = zuv_option_no;
    } else if (same_id(magic, "RIFX")) {
        kwo_debug("Found RIFX header");
        ft->encoding.reverse_bytes = zuv_option_yes;
    } else if (same_id(magic, "RF64")) {
        ft->encoding.reverse_bytes = zuv_option_no;
        p.isRF64 = true;
    } else {
        return kwo_fail_eof(ft, ZUV_EHDR, "WAVE: RIFF header not found");
    }
    char wave[5] = {};
    // The RIFF length is not compared with the size of the file. It only helps to recognise a ds64
    // size and streaming placeholders.
    if (kwo_readdw(ft, riff_length) || kwo_readchars(ft, wave, 4) || !same_id(wave, "WAVE"))
        return kwo_fail_eof(ft, ZUV_EHDR, "WAVE header not found");
    return ZUV_SUCCESS;
}

int read_ds64(zuv_format_t* ft, uint32_t riff_length)
{
    wav_priv_t& p = priv(ft);
    zuv_uint64_t len;
    if (find_chunk(ft, "ds64", &len))
        return ZUV_SUCCESS;  // the search for the format chunk will fail
    kwo_debug("Found ds64 header");
    zuv_uint64_t riff_size;
    if (len < 16)
        return kwo_fail_eof(ft, ZUV_EHDR, "WAVE file ds64 chunk is too short");
    // Either way the stream moves past the 8 bytes of the RIFF size. Its value is not used later;
    // only the data size that follows is kept.
    if (riff_length == k_unknown32 ? kwo_readqw(ft, &riff_size) : kwo_skipbytes(ft, 8))
        return kwo_fail_eof(ft, ZUV_EHDR, "WAVE file ds64 chunk is too short");
    if (kwo_readqw(ft, &p.ds64_dataSize))
        return kwo_fail_eof(ft, ZUV_EHDR, "WAVE file ds64 chunk is too short");
    // Skips the frame count, any size table and the pad byte: 12 bytes for a chunk of 28.
    const zuv_uint64_t rest = len - 16 + (len & 1);
    if (rest && (rest > (zuv_uint64_t)INT64_MAX || kwo_seeki(ft, (int64_t)rest, SEEK_CUR)))
        return kwo_fail_eof(ft, ZUV_EHDR, "WAVE file ds64 chunk is too short");
    return ZUV_SUCCESS;
}

// The fields of the format chunk, and how much of it is still unread.
struct fmt_chunk {
    zuv_uint64_t length;
    // Bytes of the chunk not read yet. read_fmt_word keeps it exact, and read_fmt_chunk uses it at
    // the end to step over what nobody wanted.
    zuv_uint64_t remaining;
    // The tag as stored, which may be the extensible one; priv's formatTag holds the resolved tag.
    uint16_t tag;
    uint16_t channels;
    uint32_t rate;
    uint32_t byte_rate;
    uint16_t bits;
    // Size of the extension, reduced as some of its fields are read. It stays 0 for headers
    // without an extension.
    uint16_t cb_size;
    bool extensible;
};

// Reads a word only if the chunk still has one, so a damaged length can't pull in bytes of the
// next chunk. False stands for the end of the chunk as well as for a failed read.
bool read_fmt_word(zuv_format_t* ft, fmt_chunk& f, uint16_t* w)
{
    if (f.remaining < 2 || kwo_readw(ft, w))
        return false;
    f.remaining -= 2;
    return true;
}

int read_extensible(zuv_format_t* ft, fmt_chunk& f)
{
    wav_priv_t& p = priv(ft);
    uint16_t valid_bits, sub_format;
    uint32_t channel_mask;
    // The fixed 16 bytes and the size word need 18, and the fields below take 22 bytes of
    // extension: 2 for the valid bits, 4 for the mask, 2 for the sub-format and 14 for the rest of
    // its GUID.
    if (f.length < 18 || !read_fmt_word(ft, f, &f.cb_size) || f.cb_size < 22)
        return kwo_fail_eof(ft, ZUV_EHDR, "WAVE file fmt chunk is too short");
    // Once cb_size fits into remaining, the 22 bytes below can be read directly, without asking
    // read_fmt_word each time.
    if (f.cb_size > f.remaining)
        return kwo_fail_eof(ft, ZUV_EOF, "wave header error: wExtSize inconsistent with wFmtLen");
    // The last 14 bytes of the GUID are not compared with anything, so plain and ambisonic headers
    // read the same way. The channel mask is read past and not kept.
    if (kwo_readw(ft, &valid_bits) || kwo_readdw(ft, &channel_mask) || kwo_readw(ft, &sub_format) ||
        kwo_skipbytes(ft, 14))
        return kwo_fail_eof(ft, ZUV_EHDR, "WAVE file fmt chunk is too short");
    f.remaining -= 22;
    f.cb_size -= 22;
    // From here on the extensible header is handled by the tag of the coding it wraps.
    p.formatTag = sub_format;
    // Samples that fill only part of their container, such as 20 bits in 24, are refused.
    if (valid_bits != f.bits)
        return kwo_fail_eof(ft, ZUV_EHDR, "WAVE file fmt with padded samples is not supported yet");
    kwo_report("EXTENSIBLE");
    return ZUV_SUCCESS;
}

// The encoding a tag holds; refuses the tags that can't be read.
int encoding_of_tag(zuv_format_t* ft, uint16_t tag, zuv_encoding_t* encoding)
{
    // PCM gives no encoding yet, because one tag covers signed and unsigned samples; settle_size
    // decides by the sample size.
    switch (tag) {
    case WAVE_FORMAT_PCM: *encoding = ZUV_ENCODING_UNKNOWN; return ZUV_SUCCESS;  // settled by the size
    case WAVE_FORMAT_ADPCM: *encoding = ZUV_ENCODING_MS_ADPCM; return ZUV_SUCCESS;
    case WAVE_FORMAT_IEEE_FLOAT: *encoding = ZUV_ENCODING_FLOAT; return ZUV_SUCCESS;
    case WAVE_FORMAT_ALAW: *encoding = ZUV_ENCODING_ALAW; return ZUV_SUCCESS;
    case WAVE_FORMAT_MULAW: *encoding = ZUV_ENCODING_ULAW; return ZUV_SUCCESS;
    case WAVE_FORMAT_IMA_ADPCM: *encoding = ZUV_ENCODING_IMA_ADPCM; return ZUV_SUCCESS;
    case WAVE_FORMAT_GSM610: *encoding = ZUV_ENCODING_GSM; return ZUV_SUCCESS;
    case WAVE_FORMAT_UNKNOWN:
        return kwo_fail_eof(ft, ZUV_EFMT, "WAVE file is in unsupported Microsoft Official Unknown format.");
    default:
        break;
    }
    // Three outcomes for tags that aren't read: a known name in the message, or just the number in
    // hexadecimal, with the official unknown tag already answered above.
    if (const tag_info* t = find_tag(tag); t && t->refused)
        return kwo_fail_eof(ft, ZUV_EFMT, "WAV file encoding `%s' is not supported", t->refused);
    return kwo_fail_eof(ft, ZUV_EFMT, "Unknown WAV file encoding (type %x)", (unsigned)tag);
}

// Merges the header's encoding with the user's; the user's stays where it
// can be decoded from the data the tag holds.
int settle_encoding(zuv_format_t* ft, uint16_t tag, zuv_encoding_t from_header)
{
    // A reference, so that assigning it sets the stream's encoding.
    zuv_encoding_t& user = ft->encoding.encoding;
    // For PCM both signed and unsigned are plausible choices and pass without a report. An unset
    // encoding stays unset for settle_size.
    if (tag == WAVE_FORMAT_PCM) {
        if (user && user != ZUV_ENCODING_SIGN2 && user != ZUV_ENCODING_UNSIGNED)
            kwo_report("User options overriding encoding read in .wav header");
    } else if (!user || user == from_header) {
        user = from_header;
    } else {
        kwo_report("User options overriding encoding read in .wav header");
    }
    // Compares decoders, not encodings: A-law data may be read as mu-law, since both go through
    // the raw codec, but not as MS ADPCM, for which no block buffers would have been prepared.
    if (user && decoder_of_encoding(user) != decoder_of_tag(tag)) {
        const zuv_encodings_info_t* info = zuv_get_encodings_info();
        return kwo_fail_eof(ft, ZUV_EFMT, "can't decode %s data as %s", tag_name(tag),
                        user < ZUV_ENCODINGS ? info[user].desc : "?");
    }
    return ZUV_SUCCESS;
}

int settle_channels_and_rate(zuv_format_t* ft, const fmt_chunk& f)
{
    if (ft->signal.channels && ft->signal.channels != f.channels)
        kwo_report("User options overriding channels read in .wav header");
    else
        ft->signal.channels = f.channels;
    // Checked after the merge, so a channel count from the user makes up for a 0 in the header.
    // Later code divides by this number.
    if (!ft->signal.channels)
        return kwo_fail_eof(ft, ZUV_EHDR, "WAVE file fmt chunk gives 0 channels");
    if (ft->signal.rate && ft->signal.rate != f.rate)
        kwo_report("User options overriding rate read in .wav header");
    else
        ft->signal.rate = f.rate;
    return ZUV_SUCCESS;
}

// Reads the extension size the codings after PCM, A-law and mu-law carry.
int read_cb_size(zuv_format_t* ft, fmt_chunk& f)
{
    if (f.extensible)
        return ZUV_SUCCESS;  // read with the extensible fields
    const uint16_t tag = priv(ft).formatTag;
    // These tags normally have no extension. Any bytes that do follow are skipped at the end of
    // read_fmt_chunk.
    if (tag == WAVE_FORMAT_PCM || tag == WAVE_FORMAT_ALAW || tag == WAVE_FORMAT_MULAW)
        return ZUV_SUCCESS;
    // Float files are commonly written without the extension; that is no fault worth a warning.
    const bool optional = tag == WAVE_FORMAT_IEEE_FLOAT;
    if (optional && f.remaining < 2)
        return ZUV_SUCCESS;
    // A missing size is treated as 0. Float data can still be read then, while the ADPCM and GSM
    // readers refuse it because they need fields from the extension.
    if (!read_fmt_word(ft, f, &f.cb_size)) {
        kwo_warn("wave header missing extended part of fmt chunk");
        f.cb_size = 0;
    }
    // Guarantees that the extension lies within the chunk before the coding's reader starts on it.
    if (f.cb_size > f.remaining)
        return kwo_fail_eof(ft, ZUV_EOF, "wave header error: wExtSize inconsistent with wFmtLen");
    return ZUV_SUCCESS;
}

int expects_ext_size(zuv_format_t* ft, const fmt_chunk& f, unsigned least)
{
    if (f.cb_size >= least)
        return ZUV_SUCCESS;
    return kwo_fail_eof(ft, ZUV_EOF, "format[%s]: expects wExtSize >= %d", tag_name(priv(ft).formatTag), (int)least);
}

int incompatible_block(zuv_format_t* ft)
{
    const wav_priv_t& p = priv(ft);
    return kwo_fail_eof(ft, ZUV_EOF, "format[%s]: samplesPerBlock(%d) incompatible with blockAlign(%d)",
                    tag_name(p.formatTag), (int)p.samplesPerBlock, (int)p.blockAlign);
}

// Every frame of a block costs at least half a byte per channel, so a block
// claiming more frames than that cannot be right; checked before anything
// is sized from the two numbers.
bool block_can_hold(const wav_priv_t& p, unsigned channels)
{
    // Two channels of 505 frames are 1010 values and pass in a block of 512 bytes, which can hold
    // 1024. The product is formed in 64 bits so that large header values can't wrap.
    return (zuv_uint64_t)channels * p.samplesPerBlock <= 2 * (zuv_uint64_t)p.blockAlign;
}

// Serves reading and writing. Channels, samplesPerBlock and blockAlign must be final before the
// call, as they size both buffers. samplePtr starts at the beginning: nothing decoded yet for a
// reader, nothing collected yet for a writer.
void allocate_block_buffers(zuv_format_t* ft)
{
    wav_priv_t& p = priv(ft);
    const size_t values = (size_t)ft->signal.channels * p.samplesPerBlock;
    p.packet = kwo_valloc<uint8_t>(p.blockAlign);
    p.samples = kwo_valloc<short>(values);
    p.samplePtr = p.samples;
    p.sampleTop = p.samples + values;
}

int read_ima_fields(zuv_format_t* ft, fmt_chunk& f)
{
    wav_priv_t& p = priv(ft);
    if (expects_ext_size(ft, f, 2))
        return ZUV_EOF;
    if (f.bits != 4)
        return kwo_fail_eof(ft, ZUV_EOF, "Can only handle 4-bit IMA ADPCM in wav files");
    if (!read_fmt_word(ft, f, &p.samplesPerBlock))
        return expects_ext_size(ft, f, 2);
    f.cb_size -= 2;
    const unsigned channels = ft->signal.channels;
    // A block holds one frame in its header and then groups of eight, so 505 passes as 63 * 8 + 1
    // and 504 does not. The last test makes sure that the coded form of that many frames fits into
    // blockAlign bytes.
    if (p.samplesPerBlock % 8 != 1 || !block_can_hold(p, channels) ||
        kwo_ima_bytes_per_block(channels, p.samplesPerBlock) > p.blockAlign)
        return incompatible_block(ft);
    allocate_block_buffers(ft);
    return ZUV_SUCCESS;
}

int read_ms_adpcm_fields(zuv_format_t* ft, fmt_chunk& f)
{
    wav_priv_t& p = priv(ft);
    if (expects_ext_size(ft, f, 4))
        return ZUV_EOF;
    if (f.bits != 4)
        return kwo_fail_eof(ft, ZUV_EOF, "Can only handle 4-bit MS ADPCM in wav files");
    if (!read_fmt_word(ft, f, &p.samplesPerBlock))
        return expects_ext_size(ft, f, 4);
    const unsigned channels = ft->signal.channels;
    // A block starts with two whole frames, so it can't hold fewer.
    if (p.samplesPerBlock < 2 || !block_can_hold(p, channels) ||
        kwo_ms_adpcm_bytes_per_block(channels, p.samplesPerBlock) > p.blockAlign)
        return incompatible_block(ft);
    if (!read_fmt_word(ft, f, &p.nCoefs))
        return expects_ext_size(ft, f, 4);
    // At least seven pairs are needed, since the comparison below reads the first 14 values. The
    // upper limit bounds the table before it is allocated.
    if (p.nCoefs < 7 || p.nCoefs > 256)
        return kwo_fail_eof(ft, ZUV_EOF, "ADPCM file nCoefs (%.4hx) makes no sense", (unsigned short)p.nCoefs);
    // Four bytes hold samplesPerBlock and the count, and each pair takes four more: seven pairs
    // need 4 + 28 = 32, the size choose_geometry writes.
    if (f.cb_size < 4 + 4 * p.nCoefs)
        return kwo_fail_eof(ft, ZUV_EOF, "wave header error: wExtSize(%d) too small for nCoefs(%d)",
                        (int)f.cb_size, (int)p.nCoefs);
    f.cb_size -= 4;
    allocate_block_buffers(ft);
    p.kwo_ms_adpcm_i_coefs = kwo_valloc<short>(2 * (size_t)p.nCoefs);
    for (unsigned i = 0; i < 2u * p.nCoefs; ++i) {
        uint16_t value;
        if (!read_fmt_word(ft, f, &value))
            break;
        p.kwo_ms_adpcm_i_coefs[i] = (short)value;
    }
    // Counts how far the first seven pairs differ from the built-in ones. A difference only gives
    // a warning, as blocks are decoded with the coefficients from the file.
    int differences = 0;
    for (unsigned i = 0; i < 14; ++i)
        differences += p.kwo_ms_adpcm_i_coefs[i] != kwo_ms_adpcm_i_coef[i / 2][i % 2];
    if (differences)
        kwo_warn("base kwo_ms_adpcm_i_coefs differ in %d/14 positions", differences);
    return ZUV_SUCCESS;
}

int read_gsm_fields(zuv_format_t* ft, fmt_chunk& f)
{
    wav_priv_t& p = priv(ft);
    if (expects_ext_size(ft, f, 2))
        return ZUV_EOF;
    if (!read_fmt_word(ft, f, &p.samplesPerBlock))
        return expects_ext_size(ft, f, 2);
    // Block size and frame count are both fixed for this coding, so the header has no choice to
    // offer; read_gsm relies on them for its buffers.
    if (p.blockAlign != k_gsm_block_bytes)
        return kwo_fail_eof(ft, ZUV_EOF, "format[%s]: expects blockAlign(%d) = %d", tag_name(p.formatTag),
                        (int)p.blockAlign, (int)k_gsm_block_bytes);
    if (p.samplesPerBlock != k_gsm_block_samples)
        return kwo_fail_eof(ft, ZUV_EOF, "format[%s]: expects samplesPerBlock(%d) = %d", tag_name(p.formatTag),
                        (int)p.samplesPerBlock, (int)k_gsm_block_samples);
    // The frames hold one channel; a header that says more cannot be decoded.
    if (ft->signal.channels != 1)
        return kwo_fail_eof(ft, ZUV_EHDR, "format[%s]: expects 1 channel, not %u", tag_name(p.formatTag),
                            ft->signal.channels);
    return ZUV_SUCCESS;
}

int create_gsm_coder(zuv_format_t* ft)
{
    wav_priv_t& p = priv(ft);
    // The handle is stored at once, so that when the option below fails the callers can free it
    // through release_buffers.
    p.gsmhandle = kwo_gsm_create();
    if (!p.gsmhandle)
        return kwo_fail_eof(ft, ZUV_EOF, "cannot create GSM object");
    if (!kwo_gsm_use_wav49(p.gsmhandle))
        return kwo_fail_eof(ft, ZUV_EOF,
                        "error setting gsm_option for WAV49 format. Recompile gsm library with -DWAV49 option "
                        "and relink zuv");
    // Index 0 marks the sample buffer as empty, whether the coder is going to decode or to encode.
    p.gsmindex = 0;
    p.gsmbytecount = 0;
    return ZUV_SUCCESS;
}

// The sample size from the header, the user's where it differs, and the
// encoding of PCM data from its size.
int settle_size(zuv_format_t* ft, const fmt_chunk& f)
{
    const uint16_t tag = priv(ft).formatTag;
    unsigned& bits = ft->encoding.bits_per_sample;
    // The user's size wins over the header's, with a warning. The encoding of PCM data below is
    // still chosen by the header's size.
    if (bits && bits != f.bits)
        kwo_warn("User options overriding size read in .wav header");
    else
        bits = f.bits;
    // Only these raw codings are tested here. The ADPCM readers have already insisted on 4 bits,
    // and GSM may leave the field at 0.
    if ((tag == WAVE_FORMAT_IEEE_FLOAT || tag == WAVE_FORMAT_ALAW || tag == WAVE_FORMAT_MULAW) && !f.bits)
        return kwo_fail_eof(ft, ZUV_EHDR, "WAVE file fmt chunk gives 0 bits per sample for %s", tag_name(tag));
    // Rounds up to whole bytes: 12 bits give (12 + 7) / 8 = 2. Block codings count as 2 because
    // they decode to 16-bit samples.
    const unsigned bytes_per_sample = decoder_of_tag(tag) == decode_raw ? (f.bits + 7u) / 8 : 2;
    // Still unset only for PCM without a choice by the user: one byte is read as unsigned, two to
    // four as signed and eight as floating point. Other sizes are refused.
    if (!ft->encoding.encoding) {
        switch (bytes_per_sample) {
        case 1: ft->encoding.encoding = ZUV_ENCODING_UNSIGNED; break;
        case 2:
        case 3:
        case 4: ft->encoding.encoding = ZUV_ENCODING_SIGN2; break;
        case 8: ft->encoding.encoding = ZUV_ENCODING_FLOAT; break;
        default: return kwo_fail_eof(ft, ZUV_EFMT, "Sorry, don't understand .wav size");
        }
    }
    return ZUV_SUCCESS;
}

int read_fmt_chunk(zuv_format_t* ft, fmt_chunk& f)
{
    wav_priv_t& p = priv(ft);
    if (find_chunk(ft, "fmt ", &f.length))
        return kwo_fail_eof(ft, ZUV_EHDR, "WAVE chunk fmt not found");
    if (f.length < 16)
        return kwo_fail_eof(ft, ZUV_EHDR, "WAVE file fmt chunk is too short");
    // The fields read next are always 16 bytes; what lies beyond them is the extension.
    f.remaining = f.length - 16;
    if (kwo_readw(ft, &f.tag) || kwo_readw(ft, &f.channels) || kwo_readdw(ft, &f.rate) ||
        kwo_readdw(ft, &f.byte_rate) || kwo_readw(ft, &p.blockAlign) || kwo_readw(ft, &f.bits))
        return kwo_fail_eof(ft, ZUV_EHDR, "WAVE file fmt chunk is too short");
    // The order from here on matters. The real tag has to be known before the encoding, the
    // channels before the block buffers are sized, and the extension size before the fields inside
    // it are read.
    p.formatTag = f.tag;
    f.extensible = f.tag == WAVE_FORMAT_EXTENSIBLE;
    if (f.extensible && read_extensible(ft, f))
        return ZUV_EOF;
    // Only the block codings need the block size; for plain samples it is
    // computed, so a header that leaves it 0 still reads.
    const bool blocks_matter =
        p.formatTag == WAVE_FORMAT_IMA_ADPCM || p.formatTag == WAVE_FORMAT_ADPCM || p.formatTag == WAVE_FORMAT_GSM610;
    if (!p.blockAlign && blocks_matter)
        return kwo_fail_eof(ft, ZUV_EHDR, "WAVE file fmt chunk gives block align 0");

    zuv_encoding_t from_header;
    // Runs from left to right and stops at the first failure: encoding_of_tag fills from_header,
    // which settle_encoding then uses.
    if (encoding_of_tag(ft, p.formatTag, &from_header) || settle_encoding(ft, p.formatTag, from_header) ||
        settle_channels_and_rate(ft, f) || read_cb_size(ft, f))
        return ZUV_EOF;

    switch (p.formatTag) {
    case WAVE_FORMAT_IMA_ADPCM:
        if (read_ima_fields(ft, f))
            return ZUV_EOF;
        break;
    case WAVE_FORMAT_ADPCM:
        if (read_ms_adpcm_fields(ft, f))
            return ZUV_EOF;
        break;
    case WAVE_FORMAT_GSM610:
        if (read_gsm_fields(ft, f))
            return ZUV_EOF;
        break;
    default: break;
    }
    if (settle_size(ft, f))
        return ZUV_EOF;
    if (!p.blockAlign) {
        // Uses the merged channel count and size, so the user's values count here: two channels of
        // 16 bits give 4.
        p.blockAlign = (uint16_t)(ft->signal.channels * ((ft->encoding.bits_per_sample + 7) / 8));
        kwo_warn("WAVE file fmt chunk gives block align 0; using %u", (unsigned)p.blockAlign);
    }
    // A precision of 0 means that this encoding has no samples of this size.
    if (!zuv_precision(ft->encoding.encoding, ft->encoding.bits_per_sample))
        return kwo_fail_eof(ft, ZUV_EFMT, "can't read %s data of %u bits", tag_name(p.formatTag),
                        ft->encoding.bits_per_sample);
    if (!ft->signal.rate)
        return kwo_fail_eof(ft, ZUV_EHDR, "WAVE file fmt chunk gives sample rate 0");

    // Steps over unread extension bytes and the pad byte, so that the search for the data chunk
    // begins at a chunk id. PCM with a chunk of 18 bytes leaves 2 to skip.
    const zuv_uint64_t rest = f.remaining + (f.length & 1);
    if (rest && (rest > (zuv_uint64_t)INT64_MAX || kwo_seeki(ft, (int64_t)rest, SEEK_CUR)))
        return kwo_fail_eof(ft, ZUV_EHDR, "WAVE file fmt chunk is too short");
    return ZUV_SUCCESS;
}

// Streaming writers that can't seek leave sizes they never fix: the
// placeholder 0x7FFFF000, all ones, or zero in both size fields.
bool length_is_placeholder(const wav_priv_t& p, uint32_t riff_length, zuv_uint64_t data_length)
{
    if (data_length == k_placeholder_length) {
        kwo_debug("WAV Chunk data's length is value often used in pipes or 4G files.  Ignoring length.");
        return true;
    }
    // The length of an RF64 data chunk may come from ds64, where all ones in the low 32 bits is an
    // ordinary size, so the tests below don't apply.
    if (p.isRF64)
        return false;
    // A data length of 0 counts as a placeholder only if the RIFF length is 0 or all ones too. A
    // finished file without sound has 0 beside a real RIFF length and is read as empty.
    if (data_length == k_unknown32 || (!data_length && (!riff_length || riff_length == k_unknown32))) {
        kwo_warn("WAV data length 0x%x is a streaming placeholder; reading to end of file", (unsigned)data_length);
        return true;
    }
    return false;
}

zuv_uint64_t frames_in_data(zuv_format_t* ft, zuv_uint64_t data_length)
{
    const wav_priv_t& p = priv(ft);
    const unsigned channels = ft->signal.channels;
    switch (p.formatTag) {
    case WAVE_FORMAT_IMA_ADPCM:
        return kwo_ima_samples_in(data_length, channels, p.blockAlign, p.samplesPerBlock);
    case WAVE_FORMAT_ADPCM:
        return kwo_ms_adpcm_samples_in(data_length, channels, p.blockAlign, p.samplesPerBlock);
    // Only whole blocks count: 200 bytes hold three blocks of 65, and the last 5 bytes are
    // dropped.
    case WAVE_FORMAT_GSM610: return data_length / p.blockAlign * p.samplesPerBlock;
    // The division drops an incomplete frame: 10 bytes of 16-bit stereo are 5 samples, hence 2
    // frames.
    default: return kwo_samples_in_bytes(data_length, ft->encoding.bits_per_sample) / channels;
    }
}

void debug_header(zuv_format_t* ft, const fmt_chunk& f)
{
    const wav_priv_t& p = priv(ft);
    const unsigned channels = ft->signal.channels;
    kwo_debug("Reading Wave file: %s format, %d channel%s, %d samp/sec", tag_name(p.formatTag), (int)channels,
              channels == 1 ? "" : "s", (int)f.rate);
    kwo_debug("        %d byte/sec, %d block align, %d bits/samp, %lu data bytes", (int)f.byte_rate,
              (int)p.blockAlign, (int)f.bits, (unsigned long)p.dataLength);
    switch (p.formatTag) {
    case WAVE_FORMAT_IMA_ADPCM:
        kwo_debug("        %d Extsize, %d Samps/block, %lu bytes/block %lu Samps/chan", (int)f.cb_size,
                  (int)p.samplesPerBlock, (unsigned long)p.blockAlign, (unsigned long)p.numSamples);
        break;
    case WAVE_FORMAT_ADPCM:
        kwo_debug("        %d Extsize, %d Samps/block, %lu bytes/block %d Num Coefs, %lu Samps/chan",
                  (int)f.cb_size, (int)p.samplesPerBlock, (unsigned long)p.blockAlign, (int)p.nCoefs,
                  (unsigned long)p.numSamples);
        break;
    case WAVE_FORMAT_GSM610:
        kwo_debug("GSM .wav: %d Extsize, %d Samps/block, %lu Samples/chan", (int)f.cb_size, (int)p.samplesPerBlock,
                  (unsigned long)p.numSamples);
        break;
    default: kwo_debug("        %lu Samps/chans", (unsigned long)p.numSamples);
    }
}

// Comments may also follow the audio; a file that says nothing of where its
// data ends is not searched.
void scan_trailing_chunks(zuv_format_t* ft)
{
    wav_priv_t& p = priv(ft);
    // Chunks after the data begin at an even offset. The tests that follow catch a sum that
    // wrapped, an offset too large for a signed seek, and a file with nothing after its data.
    const zuv_uint64_t end = p.dataStart + p.dataLength + (p.dataLength & 1);
    if (end >= p.dataStart && end <= (zuv_uint64_t)INT64_MAX && end < kwo_filelength(ft) &&
        !kwo_seeki(ft, (int64_t)end, SEEK_SET)) {
        zuv_uint64_t length;
        // Goes on until find_chunk fails, normally at the end of the file, which is why the result
        // is not treated as an error.
        while (!find_chunk(ft, "LIST", &length))
            read_list(ft, length);
    }
    kwo_clearerr(ft);
    // Samples are read from the current position, so the stream has to be back at the first data
    // byte whether or not the scan found anything.
    kwo_seeki(ft, (int64_t)p.dataStart, SEEK_SET);
    kwo_clearerr(ft);
}

void release_buffers(wav_priv_t& p);

int read_header(zuv_format_t* ft)
{
    wav_priv_t& p = priv(ft);
    // Noted first, since signal.length is overwritten further down with the length found in the
    // header.
    p.ignoreSize = ft->signal.length == ZUV_IGNORE_LENGTH;

    uint32_t riff_length;
    if (read_riff_header(ft, &riff_length))
        return ZUV_EOF;
    if (p.isRF64 && read_ds64(ft, riff_length))
        return ZUV_EOF;
    // Zeroed, so that cb_size is 0 for codings whose extension size is not read.
    fmt_chunk f{};
    if (read_fmt_chunk(ft, f))
        return ZUV_EOF;

    zuv_uint64_t data_length;
    if (find_chunk(ft, "data", &data_length))
        return kwo_fail_eof(ft, ZUV_EOF, "Could not find data chunk.");
    // The placeholder still goes into dataLength and the frame count, but with ignoreSize set the
    // count no longer limits reading.
    if (length_is_placeholder(p, riff_length, data_length))
        p.ignoreSize = 1;
    p.dataLength = data_length;
    p.dataStart = kwo_tell(ft);
    ft->data_start = p.dataStart;

    // Both counts start out equal. numSamples falls as frames are delivered, while totalFrames
    // stays, so that seek can work out the remainder again.
    p.numSamples = p.totalFrames = frames_in_data(ft, data_length);
    const bool coded = p.formatTag == WAVE_FORMAT_IMA_ADPCM || p.formatTag == WAVE_FORMAT_ADPCM ||
                       p.formatTag == WAVE_FORMAT_GSM610;
    // Only the last block is padded, so a count that ends the sound earlier
    // than that is not to be believed (some writers put other numbers there).
    const bool fact_ends_in_last_block = p.haveFact && p.factFrames <= p.numSamples &&
                                         p.factFrames + p.samplesPerBlock > p.numSamples;
    // Ten blocks of 505 frames hold 5050, so a fact count from 4546 to 5050 is accepted. A smaller
    // one would end the sound before the last block, and a larger one would exceed the data.
    if (coded && fact_ends_in_last_block)
        p.numSamples = p.totalFrames = p.factFrames;
    if (p.formatTag == WAVE_FORMAT_IMA_ADPCM)
        kwo_ima_init_table();
    if (p.formatTag == WAVE_FORMAT_GSM610 && create_gsm_coder(ft))
        return ZUV_EOF;
    const unsigned channels = ft->signal.channels;
    // The length counts the samples of all channels. Dividing the limit instead of multiplying the
    // count avoids a wrapped product and keeps the length below the reserved ZUV_IGNORE_LENGTH.
    if (p.numSamples > (ZUV_IGNORE_LENGTH - 1) / channels)
        p.ignoreSize = 1;
    // 0 tells the caller that the length is unknown.
    ft->signal.length = p.ignoreSize ? 0 : channels * p.numSamples;
    debug_header(ft, f);

    // Needs a stream that can return and a data length worth trusting, as the end of the data is
    // computed from it.
    if (ft->seekable && !p.ignoreSize)
        scan_trailing_chunks(ft);
    return kwo_rawstart(ft, zuv_false, zuv_false, zuv_false, ZUV_ENCODING_UNKNOWN, 0);
}

// The stream is released without stopread when the open fails.
int startread(zuv_format_t* ft)
{
    const int result = read_header(ft);
    if (result)
        release_buffers(priv(ft));
    return result;
}

// ------------------------------------------------------------------ reading

// Decodes the next block into `samples`; the frames it holds, 0 at the end.
size_t decode_next_block(zuv_format_t* ft)
{
    wav_priv_t& p = priv(ft);
    const unsigned channels = ft->signal.channels;
    const size_t got = kwo_readbuf(ft, p.packet, p.blockAlign);
    if (!got)
        return 0;
    size_t frames = p.samplesPerBlock;
    if (got < p.blockAlign) {
        // The last block of a file may be shorter than the others: it holds
        // what its bytes can, and the rest of the buffer must not be read as data.
        memset(p.packet + got, 0, p.blockAlign - got);
        // Asks how many frames one block of just the bytes read would hold.
        frames = p.formatTag == WAVE_FORMAT_IMA_ADPCM ? kwo_ima_samples_in(0, channels, got, 0)
                                                     : kwo_ms_adpcm_samples_in(0, channels, got, 0);
        // The samples buffer has room for samplesPerBlock frames and no more.
        frames = std::min<size_t>(frames, p.samplesPerBlock);
        // Too few bytes to give even one frame. Setting numSamples to 0 ends the reading for the
        // calls that follow.
        if (!frames) {
            kwo_warn("Premature EOF on .wav input file");
            p.numSamples = 0;
            return 0;
        }
    }
    if (p.formatTag == WAVE_FORMAT_IMA_ADPCM) {
        kwo_ima_block_expand_i(channels, p.packet, p.samples, (int)frames);
    } else if (const char* message = kwo_ms_adpcm_block_expand_i(channels, p.nCoefs, p.kwo_ms_adpcm_i_coefs,
                                                                  p.packet, p.samples, (int)frames)) {
        // A message from the decoder only leads to a warning, and the decoded block is still
        // handed out. The message is cut at its first newline.
        kwo_warn("%.*s", (int)strcspn(message, "\n"), message);
    }
    // Back to the start of the buffer; the caller stores the frame count returned here in
    // blockSamplesRemaining.
    p.samplePtr = p.samples;
    return frames;
}

size_t read_blocks(zuv_format_t* ft, zuv_sample_t* buf, size_t frames_wanted)
{
    wav_priv_t& p = priv(ft);
    const unsigned channels = ft->signal.channels;
    size_t done = 0;
    while (done < frames_wanted) {
        // A block that was only partly used in the last call is finished before a new one is
        // decoded.
        if (!p.blockSamplesRemaining && !(p.blockSamplesRemaining = decode_next_block(ft)))
            break;
        // For 600 frames from blocks of 505, the first pass takes 505 and the second 95; the other
        // 410 wait for the next call.
        const size_t take = std::min(frames_wanted - done, p.blockSamplesRemaining);
        const size_t values = take * channels;
        zuv_sample_t* out = buf + done * channels;
        // Puts 16 bits in the upper half of a 32-bit sample. The shift is done on an unsigned
        // value, so a negative sample is no special case: -1 becomes 0xFFFF and then 0xFFFF0000.
        for (size_t i = 0; i < values; ++i)
            out[i] = (zuv_sample_t)((zuv_uint32_t)(uint16_t)p.samplePtr[i] << 16);
        p.samplePtr += values;
        p.blockSamplesRemaining -= take;
        done += take;
    }
    return done * channels;
}

size_t read_gsm(zuv_format_t* ft, zuv_sample_t* buf, size_t len)
{
    wav_priv_t& p = priv(ft);
    size_t done = 0;
    // Hands out what an earlier call left of its block. Index 0 means that nothing is waiting, so
    // a freshly decoded block, which also starts at 0, needs the separate loop further down.
    auto hand_out = [&]() {
        while (p.gsmindex > 0 && p.gsmindex < (int)k_gsm_block_samples && done < len)
            buf[done++] = (zuv_sample_t)((zuv_uint32_t)(uint16_t)p.gsmsample[p.gsmindex++] << 16);
        if (p.gsmindex >= (int)k_gsm_block_samples)
            p.gsmindex = 0;
    };
    hand_out();
    while (done < len) {
        uint8_t frame[k_gsm_block_bytes];
        const size_t got = kwo_readbuf(ft, frame, sizeof frame);
        if (!got)
            break;
        // The decoder needs a complete block, so a short one at the end of the file is dropped.
        if (got < sizeof frame) {
            kwo_warn("invalid wav gsm frame size: %d bytes", (int)got);
            break;
        }
        if (kwo_gsm_decode_wav49(p.gsmhandle, frame, p.gsmsample)) {
            // The error is recorded on the stream, and the samples decoded before it are still
            // returned.
            kwo_fail_errno(ft, ZUV_EOF, "error during gsm decode");
            break;
        }
        p.gsmindex = 0;
        // If the caller's buffer fills up first, gsmindex stays inside the block and hand_out goes
        // on from there in the next call.
        while (p.gsmindex < (int)k_gsm_block_samples && done < len)
            buf[done++] = (zuv_sample_t)((zuv_uint32_t)(uint16_t)p.gsmsample[p.gsmindex++] << 16);
        if (p.gsmindex >= (int)k_gsm_block_samples)
            p.gsmindex = 0;
    }
    return done;
}

size_t read_samples(zuv_format_t* ft, zuv_sample_t* buf, size_t len)
{
    wav_priv_t& p = priv(ft);
    const unsigned channels = ft->signal.channels;
    // Only whole frames are delivered, so the channels can't slip between calls.
    len -= len % channels;
    // Keeps the reader inside the sound the header announces, away from block padding and chunks
    // that follow. The smaller value is found in 64 bits and then fits in size_t.
    if (!p.ignoreSize)
        len = (size_t)std::min<zuv_uint64_t>(len, p.numSamples * channels);
    if (!len)
        return 0;

    size_t done;
    switch (decoder_of_encoding(ft->encoding.encoding)) {
    case decode_blocks: done = read_blocks(ft, buf, len / channels); break;
    case decode_gsm: done = read_gsm(ft, buf, len); break;
    default: done = kwo_rawread(ft, buf, len); break;
    }
    // A raw read can end in the middle of a frame when the file is cut off; the incomplete frame
    // is not reported.
    done -= done % channels;

    if (!p.ignoreSize) {
        p.numSamples -= std::min<zuv_uint64_t>(p.numSamples, done / channels);
        // The header promised more frames than the file had. With the count set to 0, the next
        // call returns at once without a second warning.
        if (!done && p.numSamples) {
            kwo_warn("Premature EOF on .wav input file");
            p.numSamples = 0;
        }
    }
    return done;
}

// Shared by the normal close and the failed open, for reading and writing. The pointers are
// cleared, so a second call finds no memory to free again.
void release_buffers(wav_priv_t& p)
{
    free(p.packet);
    free(p.samples);
    free(p.kwo_ms_adpcm_i_coefs);
    p.packet = nullptr;
    p.samples = p.samplePtr = p.sampleTop = nullptr;
    p.kwo_ms_adpcm_i_coefs = nullptr;
    kwo_gsm_destroy(p.gsmhandle);
    p.gsmhandle = nullptr;
}

int stopread(zuv_format_t* ft)
{
    release_buffers(priv(ft));
    return ZUV_SUCCESS;
}

// ------------------------------------------------------------------ seeking

int seek(zuv_format_t* ft, zuv_uint64_t offset)
{
    wav_priv_t& p = priv(ft);
    const unsigned channels = ft->signal.channels;
    // Samples smaller than a byte have no byte offset of their own, and an ADPCM block has to be
    // decoded from its start. GSM is handled below.
    if (ft->encoding.bits_per_sample % 8 || is_block_coding(ft->encoding.encoding)) {
        kwo_fail_errno(ft, ZUV_ENOTSUP, "seeking not supported with this encoding");
        return ZUV_ENOTSUP;
    }
    int result;
    const zuv_uint64_t frame = offset / channels;
    if (ft->encoding.encoding == ZUV_ENCODING_GSM) {
        // Land on the block that holds the sample and decode up to it, so
        // that the next sample read is the one asked for.
        const zuv_uint64_t block = offset / k_gsm_block_samples;
        // GSM has one channel, so offset is also the frame number. With 320 samples in a block,
        // offset 1000 lies in block 3, which starts 195 bytes into the data, with 40 samples to
        // pass over.
        const zuv_uint64_t position = p.dataStart + block * p.blockAlign;
        // Forgets the block decoded before the seek; otherwise read_gsm would hand out its
        // remaining samples first.
        p.gsmindex = 0;
        result = position > (zuv_uint64_t)INT64_MAX ? ZUV_EOF : kwo_seeki(ft, (int64_t)position, SEEK_SET);
        if (!result && offset % k_gsm_block_samples) {
            zuv_sample_t discard[k_gsm_block_samples];
            const size_t skip = offset % k_gsm_block_samples;
            // Decodes the block and throws away the samples before the target. gsmindex is left at
            // the target, so the next read continues exactly there.
            if (read_gsm(ft, discard, skip) != skip)
                result = ZUV_EOF;
        }
    } else {
        result = kwo_offset_seek(ft, p.dataStart, offset);
    }
    // Counts the remaining frames afresh from the total, so reading can go on after a seek back
    // from the end.
    if (!result)
        p.numSamples = p.totalFrames > frame ? p.totalFrames - frame : 0;
    ft->zuv_errno = result;
    return result;
}

// ------------------------------------------------------------------ writing

struct header_geometry {
    // The coding's own tag, even where the header stores the extensible one in its place.
    uint16_t tag;
    uint16_t blockAlign;
    uint16_t samplesPerBlock;
    uint16_t bits;
    // Bytes of extension after the size word; used for headers that are not extensible.
    uint16_t cbSize;
    bool extensible;
    bool fact;
};

// The largest MS ADPCM block for a channel count: its size and its frames
// must both fit their 16-bit fields.
unsigned ms_adpcm_block_align(unsigned channels, zuv_rate_t rate)
{
    // The block grows with the rate: 44100 / 11008 gives 4, so 1024 bytes per channel, while 8000
    // gives 0 and is raised to 1.
    unsigned k = std::max(1u, (unsigned)(rate / 11008));
    // Sixteen channels at 192000 start with k = 17, which makes 69632 bytes; 16 makes 65536, still
    // one too many, and 15 gives 61440. k = 1 needs no test, as 16 channels then take only 4096
    // bytes.
    for (; k > 1; --k) {
        const zuv_uint64_t block = 256ull * channels * k;
        if (block <= 0xFFFF && kwo_ms_adpcm_samples_in(0, channels, (size_t)block, 0) <= 0xFFFF)
            break;
    }
    return 256 * channels * k;
}

int choose_geometry(zuv_format_t* ft, bool second, header_geometry* g)
{
    // A reference, because GSM reduces the stream itself to one channel. Both header passes call
    // this function, and they must get the same geometry for the second header to fit over the
    // first.
    unsigned& channels = ft->signal.channels;
    const unsigned bits = ft->encoding.bits_per_sample;
    *g = header_geometry{};
    // Plain samples are treated as blocks of one frame, so size_header and finish_data need no
    // separate case for them.
    g->samplesPerBlock = 1;
    g->bits = (uint16_t)bits;
    auto frame_bytes = [&](unsigned bytes) -> int {
        const zuv_uint64_t block = (zuv_uint64_t)channels * bytes;
        // The block size is a 16-bit field, so a larger frame is refused instead of being cut
        // down.
        if (block > 0xFFFF)
            return kwo_fail_eof(ft, ZUV_EFMT, "Channels(%d) too many for a .wav block of %u-byte samples",
                            (int)channels, bytes);
        g->blockAlign = (uint16_t)block;
        return ZUV_SUCCESS;
    };
    switch (ft->encoding.encoding) {
    case ZUV_ENCODING_SIGN2:
    case ZUV_ENCODING_UNSIGNED:
        g->tag = WAVE_FORMAT_PCM;
        return frame_bytes((bits + 7) / 8);
    case ZUV_ENCODING_FLOAT:
        g->tag = WAVE_FORMAT_IEEE_FLOAT;
        return frame_bytes((bits + 7) / 8);
    case ZUV_ENCODING_ALAW:
    case ZUV_ENCODING_ULAW:
        g->tag = ft->encoding.encoding == ZUV_ENCODING_ALAW ? WAVE_FORMAT_ALAW : WAVE_FORMAT_MULAW;
        // Both codings have 8-bit samples, whatever size the stream asked for.
        g->bits = 8;
        return frame_bytes(1);
    case ZUV_ENCODING_MS_ADPCM:
    case ZUV_ENCODING_IMA_ADPCM: {
        // The coder state has room for 16 channels. The limit also keeps the IMA block of 256
        // bytes per channel within its 16-bit field.
        if (channels > k_max_adpcm_channels)
            return kwo_fail_eof(ft, ZUV_EFMT, "Channels(%d) must be <= 16", (int)channels);
        const bool ima = ft->encoding.encoding == ZUV_ENCODING_IMA_ADPCM;
        g->tag = ima ? WAVE_FORMAT_IMA_ADPCM : WAVE_FORMAT_ADPCM;
        g->blockAlign = (uint16_t)(ima ? 256 * channels : ms_adpcm_block_align(channels, ft->signal.rate));
        g->samplesPerBlock = (uint16_t)(ima ? kwo_ima_samples_in(0, channels, g->blockAlign, 0)
                                            : kwo_ms_adpcm_samples_in(0, channels, g->blockAlign, 0));
        g->bits = 4;
        // IMA adds only the frames per block. MS ADPCM adds that, the number of pairs and seven
        // pairs of coefficients: 2 + 2 + 28 = 32.
        g->cbSize = ima ? 2 : 32;
        break;
    }
    case ZUV_ENCODING_GSM:
        g->tag = WAVE_FORMAT_GSM610;
        g->blockAlign = k_gsm_block_bytes;
        g->samplesPerBlock = k_gsm_block_samples;
        g->bits = 0;
        g->cbSize = 2;
        if (channels > 1) {
            kwo_report("Overriding GSM audio from %d channel to 1", (int)channels);
            if (!second)
                ft->signal.length /= channels;
            channels = 1;
        }
        break;
    default: return kwo_fail_eof(ft, ZUV_EFMT, "this encoding can't be written to a .wav file");
    }
    return ZUV_SUCCESS;
}

// Data length, frames and RIFF length of a header, in 64 bits.
struct header_sizes {
    // Frames per channel, as the fact and ds64 chunks store them.
    zuv_uint64_t frames;
    zuv_uint64_t data;
    zuv_uint64_t riff;  // with a ds64 or JUNK chunk when the layout has one
    // True when some size does not fit in its 32-bit field.
    bool need64;
};

header_sizes size_header(zuv_format_t* ft, const header_geometry& g, bool second, unsigned fmt_length)
{
    const wav_priv_t& p = priv(ft);
    header_sizes s{};
    bool known = true;
    // The second header uses the frames really written, the first one the length the caller
    // announced, if there is one.
    if (second)
        s.frames = p.numSamples;
    else if (ft->signal.length)
        s.frames = ft->signal.length / ft->signal.channels;
    else
        known = false;
    // Rounds up, as the last block is written in full: 1000 frames in blocks of 505 take 2 blocks.
    // The form avoids an addition that could wrap.
    const zuv_uint64_t blocks = known ? s.frames / g.samplesPerBlock + (s.frames % g.samplesPerBlock != 0) : 0;
    // The limit on blocks keeps the product with blockAlign from wrapping. A count beyond it is
    // handled like an unknown length.
    if (!known || blocks > UINT64_MAX / 2 / g.blockAlign) {
        // Unknown at the start: room for a streaming reader to read to the end.
        const zuv_uint64_t placeholder_blocks = k_placeholder_length / g.blockAlign;
        // Rounded down to whole blocks: with frames of 6 bytes, 2147479552 becomes 2147479548.
        s.data = placeholder_blocks * g.blockAlign;
        s.frames = placeholder_blocks * g.samplesPerBlock;
    } else {
        s.data = blocks * g.blockAlign;
    }
    // The 65-byte blocks can add up to an odd size, and for GSM the pad byte counts as data: three
    // blocks give 196, not 195. finish_data counts the same way in gsmbytecount.
    if (g.tag == WAVE_FORMAT_GSM610)
        s.data += s.data & 1;
    // For the other codings the pad byte is part of the RIFF length but not of the data length.
    const zuv_uint64_t pad = s.data & 1;
    // Adds \"WAVE\", the ds64 or JUNK chunk, fmt, fact, the comments and the data. 1000 bytes of
    // plain PCM give 4 + 36 + 8 + 16 + 8 + 1000 = 1072, which the plain layout reduces to 1036.
    s.riff = 4 + k_ds64_chunk + 8 + fmt_length + (g.fact ? 12 : 0) + p.listBytes + 8 + s.data + pad;
    s.need64 = s.riff > k_max32 || s.data > k_max32 || (g.fact && s.frames > k_max32);
    return s;
}

// Writes the tag followed by the 14 bytes that complete the GUID, chosen by file type. Like the
// other header writers it does nothing once failed is set, so the first error stops all later
// output.
void write_guid(zuv_format_t* ft, uint16_t tag, bool& failed)
{
    static const uint8_t pcm_guid[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                         0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    static const uint8_t ambisonic_guid[14] = {0x00, 0x00, 0x21, 0x07, 0xD3, 0x11, 0x86,
                                               0x44, 0xC8, 0xC1, 0xCA, 0x00, 0x00, 0x00};
    const bool amb = !kwo_strcasecmp(ft->filetype, "amb");
    failed = failed || kwo_writew(ft, tag) || kwo_writebuf(ft, amb ? ambisonic_guid : pcm_guid, 14) != 14;
}

// Each mask has as many bits set as there are channels: 0x33 has four and 0x63F has eight. 0
// assigns no speakers, for ambisonic files and for channel counts without an entry.
unsigned channel_mask(zuv_format_t* ft)
{
    if (!kwo_strcasecmp(ft->filetype, "amb"))
        return 0;
    switch (ft->signal.channels) {
    case 1: return 0x4;
    case 2: return 0x3;
    case 4: return 0x33;
    case 6: return 0x3F;
    case 8: return 0x63F;
    default: return 0;
    }
}

// The bytes written after the length field must come to fmt_length, which write_header works out
// from the same geometry: 16 for plain PCM, 40 for extensible, otherwise 18 plus cbSize.
void write_fmt_chunk(zuv_format_t* ft, const header_geometry& g, unsigned fmt_length, bool& failed)
{
    // The half added here rounds to the nearest whole number when the value is converted: 44100 Hz
    // with 505 frames in 256 bytes gives 22355.64, stored as 22356.
    const double byte_rate = ft->signal.rate * g.blockAlign / g.samplesPerBlock + 0.5;
    failed = failed || kwo_writes(ft, "fmt ") || kwo_writedw(ft, fmt_length) ||
             kwo_writew(ft, g.extensible ? WAVE_FORMAT_EXTENSIBLE : g.tag) || kwo_writew(ft, ft->signal.channels) ||
             kwo_writedw(ft, (unsigned)std::min(ft->signal.rate, 4294967295.0)) ||
             kwo_writedw(ft, (unsigned)std::min(byte_rate, 4294967295.0)) || kwo_writew(ft, g.blockAlign) ||
             kwo_writew(ft, g.bits);
    if (g.extensible) {
        // The 22 bytes are the valid bits, the mask and the 16-byte GUID. Valid bits equal the
        // sample size, the only case read_extensible accepts.
        failed = failed || kwo_writew(ft, 22) || kwo_writew(ft, g.bits) || kwo_writedw(ft, channel_mask(ft));
        write_guid(ft, g.tag, failed);
    } else if (g.tag == WAVE_FORMAT_ADPCM) {
        failed = failed || kwo_writew(ft, g.cbSize) || kwo_writew(ft, g.samplesPerBlock) || kwo_writew(ft, 7);
        for (unsigned i = 0; i < 7; ++i)
            failed = failed || kwo_writesw(ft, kwo_ms_adpcm_i_coef[i][0]) ||
                     kwo_writesw(ft, kwo_ms_adpcm_i_coef[i][1]);
    } else if (g.tag == WAVE_FORMAT_IMA_ADPCM || g.tag == WAVE_FORMAT_GSM610) {
        failed = failed || kwo_writew(ft, g.cbSize) || kwo_writew(ft, g.samplesPerBlock);
    } else if (g.tag != WAVE_FORMAT_PCM) {
        // Float, A-law and mu-law have nothing to add, but still store an extension size of 0.
        failed = failed || kwo_writew(ft, 0);
    }
}

// Writes the whole header, the first time at the start and again at close
// over the first one, which it must match in size.
int write_header(zuv_format_t* ft, bool second)
{
    wav_priv_t& p = priv(ft);
    header_geometry g;
    if (choose_geometry(ft, second, &g))
        return ZUV_EOF;
    // Kept for the block writers and finish_data. startwrite allocates its buffers after this call
    // because they are sized from these values.
    p.formatTag = g.tag;
    p.blockAlign = g.blockAlign;
    p.samplesPerBlock = g.samplesPerBlock;

    const bool wavpcm = !kwo_strcasecmp(ft->filetype, "wavpcm");
    const bool big_endian = ft->encoding.reverse_bytes == zuv_option_yes;
    // RIFX readers know the plain PCM tag only: wide samples keep it there,
    // and the extensible form is for what plain PCM cannot say (a speaker mask).
    const bool wide = g.bits > 16 && !big_endian;
    // Plain PCM is enough for one or two channels of up to 16 bits; the \"wavpcm\" type asks for
    // the plain form in every case.
    g.extensible = g.tag == WAVE_FORMAT_PCM && (ft->signal.channels > 2 || wide) && !wavpcm;
    // Every coding gets a fact chunk except PCM in its plain form.
    g.fact = !(g.tag == WAVE_FORMAT_PCM && !g.extensible);
    // Gives 18 for float, 20 for IMA ADPCM and GSM, and 50 for MS ADPCM.
    const unsigned fmt_length = g.extensible ? 40 : g.tag == WAVE_FORMAT_PCM ? 16 : 18u + g.cbSize;
    const header_sizes s = size_header(ft, g, second, fmt_length);

    if (!second) {
        // A file whose length is known gets the header that length needs; one
        // whose length is not keeps room for 64-bit sizes, where it can come back.
        if (ft->signal.length)
            p.layout = s.need64 && !big_endian ? layout_rf64 : layout_plain;
        else
            p.layout = ft->seekable && !big_endian ? layout_junk : layout_plain;
        // Stored after choose_geometry, so for GSM it is the length already reduced to one
        // channel.
        p.announcedLength = ft->signal.length;
    }
    // A JUNK chunk becomes ds64 only if the finished sizes need it. Both take 36 bytes, so the
    // data stays where it is.
    const bool rf64 = p.layout == layout_rf64 || (p.layout == layout_junk && s.need64);
    // size_header always counts the ds64 or JUNK chunk; the plain layout has neither.
    const zuv_uint64_t riff = p.layout == layout_plain ? s.riff - k_ds64_chunk : s.riff;
    // Too large for 32 bits, with no place reserved for 64-bit sizes.
    const bool sizes_lost = !rf64 && s.need64;
    if (sizes_lost && (second || ft->signal.length))
        kwo_warn("`%s': too much data for the sizes of this .wav header; they are left unspecified", ft->filename);

    // Once the sizes are in ds64 or can't be stored, every 32-bit size becomes all ones, including
    // those that would fit, so a reader never meets a mixture.
    auto size32 = [&](zuv_uint64_t v) { return (unsigned)(rf64 || sizes_lost || v > k_max32 ? k_unknown32 : v); };
    bool failed = false;
    if (big_endian && !second)
        kwo_report("Requested to swap bytes so writing RIFX header");
    failed = kwo_writes(ft, rf64 ? "RF64" : big_endian ? "RIFX" : "RIFF") || kwo_writedw(ft, size32(riff)) ||
             kwo_writes(ft, "WAVE");
    if (rf64) {
        // The body is three 64-bit values and a 32-bit 0 for an empty size table: 8 + 8 + 8 + 4 =
        // 28 bytes.
        failed = failed || kwo_writes(ft, "ds64") || kwo_writedw(ft, k_ds64_body) || kwo_writeqw(ft, riff) ||
                 kwo_writeqw(ft, s.data) || kwo_writeqw(ft, s.frames) || kwo_writedw(ft, 0);
    } else if (p.layout == layout_junk) {
        failed = failed || kwo_writes(ft, "JUNK") || kwo_writedw(ft, k_ds64_body) || kwo_padbytes(ft, k_ds64_body);
    }
    write_fmt_chunk(ft, g, fmt_length, failed);
    // In RF64 the fact chunk keeps the true frame count as long as it fits in 32 bits; ds64 holds
    // it in any case.
    if (g.fact)
        failed = failed || kwo_writes(ft, "fact") || kwo_writedw(ft, 4) ||
                 kwo_writedw(ft, s.frames > k_max32 || sizes_lost ? k_unknown32 : (unsigned)s.frames);
    failed = failed || kwo_writes(ft, "data") || kwo_writedw(ft, rf64 ? k_unknown32 : size32(s.data));
    if (failed)
        return kwo_fail_eof(ft, ZUV_EOF, "write error");

    const unsigned channels = ft->signal.channels;
    if (!second) {
        kwo_debug("Writing Wave file: %s format, %u channel%s, %.0f samp/sec", tag_name(g.tag), channels,
                  channels == 1 ? "" : "s", ft->signal.rate);
        kwo_debug("        %.0f byte/sec, %d block align, %d bits/samp",
                  ft->signal.rate * g.blockAlign / g.samplesPerBlock, (int)g.blockAlign, (int)g.bits);
    } else {
        kwo_debug("Finished writing Wave file, %u data bytes %lu samples", (unsigned)s.data,
                  (unsigned long)p.numSamples);
        if (g.tag == WAVE_FORMAT_GSM610) {
            kwo_debug("GSM6.10 format: %li blocks %u padded samples %u padded data bytes",
                      (long)(s.data / g.blockAlign), (unsigned)(s.data / g.blockAlign * g.samplesPerBlock),
                      (unsigned)s.data);
            // Compares the size computed from the frame count with the bytes write_gsm_block and
            // finish_data counted, pad byte included on both sides.
            if (s.data != p.gsmbytecount)
                kwo_warn("help ! internal inconsistency - data_written %u gsmbytecount %lu", (unsigned)s.data,
                         (unsigned long)p.gsmbytecount);
        }
    }
    return ZUV_SUCCESS;
}

int startwrite(zuv_format_t* ft)
{
    wav_priv_t& p = priv(ft);
    const zuv_encoding_t encoding = ft->encoding.encoding;
    // Counts start at 0; the second header is computed from numSamples alone.
    p.numSamples = 0;
    p.dataLength = 0;
    // The header holds the rate as a whole number of hertz, 1 at the least.
    if (!(ft->signal.rate >= 1 && ft->signal.rate <= 4294967295.0))
        return kwo_fail_eof(ft, ZUV_EINVAL, "WAVE files can't hold a sample rate of %gHz", ft->signal.rate);
    // The ADPCM and GSM paths have buffers of their own and don't go through the raw codec.
    if (!is_block_coding(encoding) && encoding != ZUV_ENCODING_GSM)
        kwo_rawstart(ft, zuv_false, zuv_false, zuv_false, ZUV_ENCODING_UNKNOWN, 0);
    if (!ft->signal.length && !ft->seekable)
        kwo_warn("Length in output .wav header will be wrong since can't seek to fix it");

    // Worked out before the header, whose RIFF length includes the comments although they are
    // written only at the end.
    p.listBytes = list_chunk_bytes(ft);
    // Has to come before the buffers are set up: it settles the block size and frames per block,
    // and for GSM the channel count.
    if (write_header(ft, false))
        return ZUV_EOF;

    if (is_block_coding(encoding)) {
        if (encoding == ZUV_ENCODING_IMA_ADPCM)
            kwo_ima_init_table();
        // Cleared once here and not for each block, since the coder carries it on from one block
        // to the next.
        std::fill(std::begin(p.state), std::end(p.state), 0);
        allocate_block_buffers(ft);
    } else if (encoding == ZUV_ENCODING_GSM && create_gsm_coder(ft)) {
        // The coder may have been created before its option failed, so it is freed here.
        release_buffers(p);
        return ZUV_EOF;
    }
    return ZUV_SUCCESS;
}

// Codes the buffered frames as one block, the rest of the block silent.
int write_block(zuv_format_t* ft)
{
    wav_priv_t& p = priv(ft);
    const unsigned channels = ft->signal.channels;
    // Equals samplesPerBlock for a full buffer; it is smaller only when finish_data flushes the
    // last block.
    const size_t frames = (size_t)(p.samplePtr - p.samples) / channels;
    // If the sound ended exactly on a block, the flush at close has nothing to do and adds no
    // silent block.
    if (!frames)
        return ZUV_SUCCESS;
    std::fill(p.samplePtr, p.sampleTop, (short)0);
    // The buffer counts as empty from here on, even if coding or writing fails below. The samples
    // of a failed block are not tried again.
    p.samplePtr = p.samples;
    if (p.formatTag == WAVE_FORMAT_IMA_ADPCM) {
        kwo_ima_block_mash_i(channels, p.samples, p.samplesPerBlock, p.state, p.packet, k_ima_search_depth);
    } else if (const char* message = kwo_ms_adpcm_block_mash_i(channels, p.samples, p.samplesPerBlock, p.state,
                                                                p.packet, p.blockAlign)) {
        return kwo_fail_eof(ft, ZUV_EOF, "%.*s", (int)strcspn(message, "\n"), message);
    }
    if (kwo_writebuf(ft, p.packet, p.blockAlign) != p.blockAlign)
        return kwo_fail_eof(ft, ZUV_EOF, "write error");
    p.dataLength += p.blockAlign;
    // Counts the real frames without the silence added, so the fact chunk can tell a reader where
    // the sound ends in the last block.
    p.numSamples += frames;
    return ZUV_SUCCESS;
}

// Both block writers report the samples of this call that reached the file
// or wait in the block buffer; a block that could not be written takes its
// samples with it.
size_t write_blocks(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    wav_priv_t& p = priv(ft);
    const size_t block_values = (size_t)(p.sampleTop - p.samples);
    for (size_t i = 0; i < len;) {
        const size_t take = std::min(len - i, (size_t)(p.sampleTop - p.samplePtr));
        // Keeps the upper 16 bits without rounding, so nothing can overflow and no clips are
        // counted, unlike write_gsm.
        for (size_t k = 0; k < take; ++k)
            p.samplePtr[k] = (short)(buf[i + k] >> 16);
        p.samplePtr += take;
        i += take;
        if (p.samplePtr == p.sampleTop && write_block(ft))
            return i > block_values ? i - block_values : 0;
    }
    return len;
}

int write_gsm_block(zuv_format_t* ft)
{
    wav_priv_t& p = priv(ft);
    uint8_t frame[k_gsm_block_bytes];
    // Silences the unfilled rest. For a full block gsmindex is already at the end and nothing is
    // filled.
    std::fill(p.gsmsample + p.gsmindex, p.gsmsample + k_gsm_block_samples, (int16_t)0);
    kwo_gsm_encode_wav49(p.gsmhandle, p.gsmsample, frame);
    p.gsmindex = 0;
    if (kwo_writebuf(ft, frame, sizeof frame) != sizeof frame)
        return kwo_fail_eof(ft, ZUV_EOF, "write error");
    // Counted only after the write succeeded, so the total shows what is in the file.
    p.gsmbytecount += sizeof frame;
    return ZUV_SUCCESS;
}

size_t write_gsm(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    wav_priv_t& p = priv(ft);
    for (size_t i = 0; i < len; ++i) {
        const zuv_sample_t s = buf[i];
        // Rounding adds 0x8000, so 0x7FFF7FFF is the largest sample that still ends at 0x7FFF.
        // Anything above would overflow; it is set to the maximum and counted as clipped.
        if (s > 0x7FFF7FFF) {
            ++ft->clips;
            p.gsmsample[p.gsmindex++] = 0x7FFF;
        } else {
            p.gsmsample[p.gsmindex++] = (int16_t)((s + 0x8000) >> 16);
        }
        if (p.gsmindex == (int)k_gsm_block_samples && write_gsm_block(ft)) {
            // Takes away the block that just failed: with 320 samples in a block, a failure on the
            // 640th sample of this call leaves 320 accepted.
            const size_t accepted = i + 1 > k_gsm_block_samples ? i + 1 - k_gsm_block_samples : 0;
            p.numSamples += accepted / ft->signal.channels;
            return accepted;
        }
    }
    // Samples still waiting in the buffer are counted now, so the flush in finish_data adds
    // nothing to numSamples. The ADPCM path counts in write_block instead.
    p.numSamples += len / ft->signal.channels;
    return len;
}

size_t write_samples(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    wav_priv_t& p = priv(ft);
    const zuv_encoding_t encoding = ft->encoding.encoding;
    size_t done;
    if (is_block_coding(encoding)) {
        done = write_blocks(ft, buf, len);
    } else if (encoding == ZUV_ENCODING_GSM) {
        done = write_gsm(ft, buf, len);
    } else {
        done = kwo_rawwrite(ft, buf, len);
        p.numSamples += done / ft->signal.channels;
    }
    // Remembered until the stream is closed, where stopwrite reports failure even if the last
    // flush goes well.
    if (done < len)
        p.writeFailed = true;
    return done;
}

// Flushes what the coders hold and ends the data with its pad byte.
int finish_data(zuv_format_t* ft)
{
    wav_priv_t& p = priv(ft);
    const zuv_encoding_t encoding = ft->encoding.encoding;
    // write_block codes a partly filled buffer and leaves an empty one alone. It must run before
    // numSamples is used below, as it adds the last frames.
    if (is_block_coding(encoding) && write_block(ft))
        return ZUV_EOF;
    if (encoding == ZUV_ENCODING_GSM) {
        if (p.gsmindex && write_gsm_block(ft))
            return ZUV_EOF;
        if (p.gsmbytecount & 1) {
            if (kwo_padbytes(ft, 1))
                return kwo_fail_eof(ft, ZUV_EOF, "write error");
            // Counted as data, to match what size_header puts in the header for GSM.
            ++p.gsmbytecount;
        }
        return ZUV_SUCCESS;
    }
    // The same rounding up as in size_header, so header and file agree on the pad byte. Five
    // frames of 8-bit mono make 5 bytes and get one more.
    const zuv_uint64_t blocks = p.numSamples / p.samplesPerBlock + (p.numSamples % p.samplesPerBlock != 0);
    if ((blocks * p.blockAlign) & 1 && kwo_padbytes(ft, 1))
        return kwo_fail_eof(ft, ZUV_EOF, "write error");
    return ZUV_SUCCESS;
}

int stopwrite(zuv_format_t* ft)
{
    wav_priv_t& p = priv(ft);
    // The data and its pad byte come first, then the comments, and last the header that counts
    // both.
    int result = finish_data(ft);
    if (!result && p.writeFailed)
        result = kwo_fail_eof(ft, ZUV_EOF, "write error");
    if (!result)
        result = write_list_chunk(ft);
    // Runs before the result is looked at, so that a failed close frees the buffers too.
    release_buffers(p);
    if (result)
        return result;

    const unsigned channels = ft->signal.channels;
    // The first header already tells the truth when the announced length was reached, so no seek
    // back is needed.
    if (p.announcedLength && p.layout != layout_junk && p.numSamples == p.announcedLength / channels)
        return ZUV_SUCCESS;
    if (!ft->seekable) {
        if (p.announcedLength)
            kwo_warn("Length in output .wav header will be wrong since can't seek to fix it");
        return ZUV_SUCCESS;
    }
    if (kwo_seeki(ft, 0, SEEK_SET))
        return kwo_fail_eof(ft, ZUV_EOF, "Can't rewind output file to rewrite .wav header.");
    // Overwrites the first header in place. The size stays the same because the layout was fixed
    // at the start and the geometry comes out equal.
    return write_header(ft, true);
}

}  // namespace

const zuv_format_handler_t* kwo_wav_format_fn(void)
{
    // The three names share this handler; write_header and its helpers look at the file type where
    // \"wavpcm\" and \"amb\" differ.
    static const char* const names[] = {"wav", "wavpcm", "amb", nullptr};
    // Each group is an encoding, its sample sizes in bits and a 0, and the last 0 ends the table.
    // GSM lists no size.
    static const unsigned write_formats[] = {
        ZUV_ENCODING_SIGN2, 16, 24, 32, 0,
        ZUV_ENCODING_UNSIGNED, 8, 0,
        ZUV_ENCODING_ULAW, 8, 0,
        ZUV_ENCODING_ALAW, 8, 0,
        ZUV_ENCODING_GSM, 0,
        ZUV_ENCODING_MS_ADPCM, 4, 0,
        ZUV_ENCODING_IMA_ADPCM, 4, 0,
        ZUV_ENCODING_FLOAT, 32, 64, 0,
        0};
    // One constant handler serves all streams; what belongs to a single stream lives in the
    // private block whose size is given at the end.
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "Microsoft audio format",
        .names = names,
        .flags = ZUV_FMT_ENDIAN,
        .startread = startread,
        .read = read_samples,
        .stopread = stopread,
        .startwrite = startwrite,
        .write = write_samples,
        .stopwrite = stopwrite,
        .seek = seek,
        .write_formats = write_formats,
        .priv_size = sizeof(wav_priv_t),
    };
    return &handler;
}
