// Macintosh FSSD sound files with Huffman-coded 8-bit unsigned mono data:
// a 128-byte Macintosh file header, then the data fork holding the code tree,
// the first sample and the codes of the differences between samples packed
// into big-endian 32-bit words. Writing collects every sample and compresses
// them when the file is closed.
#include "zuv_i.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Keeps the code tree in one dictionary array for both directions, with the root at entry 0. On
// reading, startread loads and checks the tree, read walks it bit by bit and can pause after any
// sample, and stopread compares the count and the checksum. On writing, write only gathers bytes
// in a growing buffer. stopwrite then has compress turn them into differences, build the tree and
// pack the codes, because the tree depends on the frequencies in the whole sound.
constexpr unsigned k_max_nodes = 511;
constexpr size_t k_chunk = 10240;
constexpr size_t k_mac_header = 128;

// A tree node. With dict_leftson -1 it is a leaf and dict_rightson is its value; otherwise both
// are indexes of child entries, left for bit 0 and right for bit 1. frequ matters only while
// compress builds the tree and holds negated counts.
struct dictent {
    long frequ;
    int16_t dict_leftson;
    int16_t dict_rightson;
};

struct hcom_priv_t {
    dictent dictionary[k_max_nodes];
    int32_t checksum;
    int deltacompression;
    // Samples still to be delivered, the uncoded first one included.
    long huffcount;
    // Running sum of the data words read, compared modulo 2^32 with checksum at the end.
    long cksum;
    // Node reached in the tree walk; back to 0, the root, after each sample.
    int dictentry;
    // Unused bits left in current, or -1 while the first sample has not been read.
    int nrbits;
    // The word being decoded, shifted so that the next bit is on top.
    uint32_t current;
    short sample;
    // Next free dictionary entry while the tree is built.
    int de;
    int32_t new_checksum;
    // Bits gathered in curword so far; a word goes out when it reaches 32.
    int nbits;
    int32_t curword;
    uint8_t* data;
    // Allocated and used bytes of data.
    size_t size, pos;
};

hcom_priv_t& priv(zuv_format_t* ft)
{
    return kwo_priv<hcom_priv_t>(ft);
}

// Takes at most 4 bytes, the size of the local buffer. On a short read value is left untouched.
bool read_be(zuv_format_t* ft, unsigned bytes, uint32_t* value)
{
    uint8_t b[4];
    if (kwo_readbuf(ft, b, bytes) != bytes)
        return false;
    *value = 0;
    for (unsigned i = 0; i < bytes; ++i)
        *value = *value << 8 | b[i];
    return true;
}

void put_be(std::vector<uint8_t>& out, uint32_t value, unsigned bytes)
{
    for (unsigned i = bytes; i-- > 0;)
        out.push_back(uint8_t(value >> (8 * i)));
}

// ------------------------------------------------------------ reading

int startread(zuv_format_t* ft)
{
    hcom_priv_t& p = priv(ft);
    char id[5] = {};
    // The type stands at offset 65. The steps after it, 14 + 4 + 4 + 37 bytes from offset 69, lead
    // to 128, where the data fork begins with its own mark.
    if (kwo_skipbytes(ft, 65) || kwo_readchars(ft, id, 4) || memcmp(id, "FSSD", 4))
        return kwo_fail_eof(ft, ZUV_EHDR, "Mac header type is not FSSD");
    uint32_t data_length, resource_length;
    if (kwo_skipbytes(ft, 14) || !read_be(ft, 4, &data_length) || !read_be(ft, 4, &resource_length) ||
        kwo_skipbytes(ft, 37) || kwo_readchars(ft, id, 4) || memcmp(id, "HCOM", 4))
        return kwo_fail_eof(ft, ZUV_EHDR, "Mac data fork is not HCOM");
    uint32_t count, checksum, compression, divisor, nodes;
    if (!read_be(ft, 4, &count) || !read_be(ft, 4, &checksum) || !read_be(ft, 4, &compression) ||
        !read_be(ft, 4, &divisor) || !read_be(ft, 2, &nodes))
        return kwo_fail_eof(ft, ZUV_EHDR, "unexpected EOF in HCOM header");
    if (compression > 1)
        return kwo_fail_eof(ft, ZUV_EHDR, "Bad compression type in HCOM header");
    if (divisor < 1 || divisor > 4)
        return kwo_fail_eof(ft, ZUV_EHDR, "Bad sampling rate divisor in HCOM header");
    if (nodes < 1 || nodes > k_max_nodes)
        return kwo_fail_eof(ft, ZUV_EHDR, "HCOM dictionary has %u entries, not 1 to %u", unsigned(nodes),
                            k_max_nodes);
    for (unsigned i = 0; i < nodes; ++i) {
        uint32_t left, right;
        if (!read_be(ft, 2, &left) || !read_be(ft, 2, &right))
            return kwo_fail_eof(ft, ZUV_EHDR, "unexpected EOF in HCOM header");
        dictent& d = p.dictionary[i];
        d.frequ = 0;
        d.dict_leftson = int16_t(left);
        d.dict_rightson = int16_t(right);
        kwo_debug("%d %d", int(d.dict_leftson), int(d.dict_rightson));
        // Children are checked here once so that read can follow indexes without testing them. A
        // leaf's value is not checked, as read cuts the result to 8 bits.
        const bool leaf = d.dict_leftson == -1;
        if (!leaf && (d.dict_leftson < 0 || unsigned(d.dict_leftson) >= nodes || d.dict_rightson < 0 ||
                      unsigned(d.dict_rightson) >= nodes))
            return kwo_fail_eof(ft, ZUV_EHDR, "HCOM dictionary entry %u points outside its %u entries", i,
                                unsigned(nodes));
    }
    // The walk in read takes a step before it looks for a leaf, so a root that is itself a leaf
    // would lead to index -1. With at most one sample the tree is not walked at all.
    if (p.dictionary[0].dict_leftson == -1 && count > 1)
        return kwo_fail_eof(ft, ZUV_EHDR, "HCOM dictionary has no codes");
    // compress writes a zero byte here, between the tree and the first sample.
    if (kwo_skipbytes(ft, 1))
        return kwo_fail_eof(ft, ZUV_EHDR, "unexpected EOF in HCOM header");
    p.checksum = int32_t(checksum);
    p.deltacompression = int(compression);
    if (!p.deltacompression)
        kwo_debug("HCOM data using value compression");
    p.cksum = 0;
    p.dictentry = 0;
    p.nrbits = -1;
    p.huffcount = long(count);
    return kwo_check_read_params(ft, 1, zuv_rate_t(22050 / divisor), ZUV_ENCODING_HCOM, 8, count, zuv_false);
}

// Decodes up to len samples. The word, its remaining bits and the node are kept in the private
// state, so a call can end in the middle of a word and the next one carries on there.
size_t read(zuv_format_t* ft, zuv_sample_t* buf, size_t len)
{
    hcom_priv_t& p = priv(ft);
    size_t done = 0;
    // The first sample is stored as a plain byte, since there is nothing before it to differ from.
    // It goes into no checksum.
    if (p.nrbits < 0) {
        if (p.huffcount == 0 || len == 0)
            return 0;
        uint8_t first;
        if (kwo_readbuf(ft, &first, 1) != 1)
            return 0;
        p.sample = short(first);
        buf[done++] = ZUV_UNSIGNED_TO_SAMPLE(8, first);
        p.nrbits = 0;
        p.huffcount--;
    }
    while (done < len && p.huffcount > 0) {
        do {
            if (p.nrbits == 0) {
                uint32_t word;
                if (!read_be(ft, 4, &word)) {
                    kwo_fail_errno(ft, ZUV_EFMT, "unexpected EOF in HCOM data");
                    return done;
                }
                p.current = word;
                p.cksum = long(uint32_t(p.cksum) + word);
                p.nrbits = 32;
            }
            const dictent& d = p.dictionary[p.dictentry];
            p.dictentry = (p.current & 0x80000000u) ? d.dict_rightson : d.dict_leftson;
            p.current <<= 1;
            p.nrbits--;
        } while (p.dictionary[p.dictentry].dict_leftson != -1);
        const int v = p.dictionary[p.dictentry].dict_rightson;
        // Differences wrap modulo 256: after 250, a difference of 10 gives 260, cut to 4. With
        // value compression the previous sample is left out of the sum.
        p.sample = short(((p.deltacompression ? p.sample : 0) + v) & 0xFF);
        buf[done++] = ZUV_UNSIGNED_TO_SAMPLE(8, uint32_t(p.sample));
        p.huffcount--;
        p.dictentry = 0;
    }
    return done;
}

// Fails as well when the caller stopped before the last sample, because the checksum is complete
// only after all words have been read.
int stopread(zuv_format_t* ft)
{
    hcom_priv_t& p = priv(ft);
    if (p.huffcount != 0)
        return kwo_fail_eof(ft, ZUV_EFMT, "not all HCOM data read");
    // Both sides are cut to 32 bits, since long may be wider and would hold a sum with the top bit
    // set as a positive number.
    if (uint32_t(p.checksum) != uint32_t(p.cksum))
        return kwo_fail_eof(ft, ZUV_EFMT, "checksum error in HCOM data");
    return ZUV_SUCCESS;
}

// ------------------------------------------------------------ writing

int startwrite(zuv_format_t* ft)
{
    hcom_priv_t& p = priv(ft);
    p.data = static_cast<uint8_t*>(kwo_malloc(k_chunk));
    p.size = k_chunk;
    p.pos = 0;
    return ZUV_SUCCESS;
}

size_t write(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    hcom_priv_t& p = priv(ft);
    // Grows to the next multiple of the chunk above the need: 10000 bytes held and 500 more give 2
    // * 10240 = 20480.
    if (p.pos + len > p.size) {
        p.size = ((p.pos + len) / k_chunk + 1) * k_chunk;
        p.data = static_cast<uint8_t*>(kwo_realloc(p.data, p.size));
    }
    for (size_t i = 0; i < len; ++i) {
        const zuv_sample_t s = buf[i];
        // Above this limit, adding the rounding half 0x800000 would overflow 32 bits, so the
        // sample is clipped to the top value. Below it, the top byte is moved to unsigned: 0
        // becomes 128 and the lowest sample 0.
        if (s > 0x7F7FFFFF) {
            p.data[p.pos++] = 255;
            ft->clips++;
        } else {
            p.data[p.pos++] = uint8_t((uint32_t(s + 0x800000) >> 24) - 128);
        }
    }
    return len;
}

// Walks the tree: the path to each leaf is its code, first branch first.
void makecodes(const dictent* dict, int e, std::vector<uint8_t>& path, std::vector<std::vector<uint8_t>>& codes)
{
    if (dict[e].dict_leftson == -1) {
        codes[size_t(dict[e].dict_rightson)] = path;
        return;
    }
    // path is shared by the whole recursion: the last element is this node's branch, switched from
    // 0 to 1 and removed again, so the caller finds its path unchanged.
    path.push_back(0);
    makecodes(dict, dict[e].dict_leftson, path, codes);
    path.back() = 1;
    makecodes(dict, dict[e].dict_rightson, path, codes);
    path.pop_back();
}

// Returns the complete data fork. Needs at least one sample in the buffer, which stopwrite checks,
// and overwrites all but the first with differences.
std::vector<uint8_t> compress(zuv_format_t* ft, double rate)
{
    hcom_priv_t& p = priv(ft);
    uint8_t* d = p.data;
    const size_t length = p.pos;
    long frequtable[256] = {};
    uint8_t previous = d[0];
    // previous keeps the original value, as d[i - 1] already holds a difference. The first sample
    // is not counted because it gets no code.
    for (size_t i = 1; i < length; ++i) {
        const uint8_t here = d[i];
        d[i] = uint8_t(here - previous);
        previous = here;
        frequtable[d[i]]++;
    }
    dictent* dict = p.dictionary;
    int n = 0;
    for (int v = 0; v < 256; ++v)
        if (frequtable[v])
            dict[n++] = {-frequtable[v], -1, int16_t(v)};
    // A tree needs two leaves: values that never occur make up the number.
    for (int v = 0; n < 2; ++v)
        if (!frequtable[v])
            dict[n++] = {0, -1, int16_t(v)};
    // Counts are negated, so ascending order puts the most frequent value first and the rarest
    // last.
    for (int j = 0; j < n - 1; ++j)
        for (int i = j + 1; i < n; ++i)
            if (dict[i].frequ < dict[j].frequ)
                std::swap(dict[i], dict[j]);
    p.de = n;
    // Entries 0 to m-1 are the subtrees still to be joined. The last two, the rarest, become
    // children: one stays at m-1, which later rounds leave alone, the other moves to a free entry,
    // and their parent is inserted in order. Counts 5, 3, 1 first join 3 and 1 into a node of 4,
    // then that with 5, which leaves the root at entry 0.
    for (int m = n; m > 1; --m) {
        const int free_entry = p.de++;
        dict[free_entry] = dict[m - 2];
        const dictent node{dict[m - 2].frequ + dict[m - 1].frequ, int16_t(m - 1), int16_t(free_entry)};
        int at = 0;
        while (at < m - 2 && dict[at].frequ <= node.frequ)
            ++at;
        for (int i = m - 2; i > at; --i)
            dict[i] = dict[i - 1];
        dict[at] = node;
    }
    // n leaves need n - 1 inner nodes, so 256 values fill exactly the 511 entries of the
    // dictionary.
    const unsigned nodes = unsigned(2 * n - 1);

    std::vector<std::vector<uint8_t>> codes(256);
    std::vector<uint8_t> path;
    makecodes(dict, 0, path, codes);
    zuv_uint64_t bits = 0;
    for (int v = 0; v < 256; ++v)
        bits += zuv_uint64_t(frequtable[v]) * codes[size_t(v)].size();
    // The 24 bytes are 22 of fields before the tree, the zero byte and the first sample. Three
    // values and 13 code bits give 4 * 5 + 4 + 24 = 48.
    const zuv_uint64_t out_size = 4 * zuv_uint64_t(nodes) + 4 * ((bits + 31) / 32) + 24;
    kwo_debug("  Original size: %6d bytes", int(length));
    kwo_debug("Compressed size: %6d bytes", int(out_size));

    std::vector<uint8_t> out;
    out.reserve(size_t(out_size));
    out.insert(out.end(), {'H', 'C', 'O', 'M'});
    put_be(out, uint32_t(length), 4);
    // Holds the place of the checksum at offset 8, which is known only after the last word.
    put_be(out, 0, 4);
    put_be(out, 1, 4);
    // The half rounds to the nearest divisor: 5512.5 Hz gives 4.
    put_be(out, uint32_t(22050 / rate + 0.5), 4);
    put_be(out, nodes, 2);
    for (unsigned i = 0; i < nodes; ++i) {
        put_be(out, uint16_t(dict[i].dict_leftson), 2);
        put_be(out, uint16_t(dict[i].dict_rightson), 2);
    }
    out.push_back(0);
    out.push_back(d[0]);
    p.new_checksum = 0;
    p.nbits = 0;
    p.curword = 0;
    auto put_word = [&] {
        put_be(out, uint32_t(p.curword), 4);
        p.new_checksum = int32_t(uint32_t(p.new_checksum) + uint32_t(p.curword));
        p.nbits = 0;
        p.curword = 0;
    };
    for (size_t i = 1; i < length; ++i)
        for (uint8_t bit : codes[d[i]]) {
            p.curword = int32_t(uint32_t(p.curword) << 1 | bit);
            if (++p.nbits == 32)
                put_word();
        }
    if (p.nbits) {
        // Moves the last bits to the top, where read takes them first: 13 bits are shifted by 19.
        // The zeros after them do no harm, as read stops by the sample count.
        p.curword = int32_t(uint32_t(p.curword) << (32 - p.nbits));
        put_word();
    }
    for (unsigned i = 0; i < 4; ++i)
        out[8 + i] = uint8_t(uint32_t(p.new_checksum) >> (24 - 8 * i));
    return out;
}

int stopwrite(zuv_format_t* ft)
{
    hcom_priv_t& p = priv(ft);
    std::vector<uint8_t> fork;
    // Without samples the fork stays empty and its length in the header is 0.
    if (p.pos)
        fork = compress(ft, ft->signal.rate);
    // Released before the first write, so the error returns below have nothing left to free.
    free(p.data);
    p.data = nullptr;

    uint8_t header[k_mac_header] = {0x00, 0x01, 'A'};
    memcpy(header + 65, "FSSD", 4);
    const uint32_t fork_length = uint32_t(fork.size());
    for (unsigned i = 0; i < 4; ++i)
        header[83 + i] = uint8_t(fork_length >> (24 - 8 * i));
    if (kwo_writebuf(ft, header, sizeof header) != sizeof header || kwo_error(ft))
        return kwo_fail_eof(ft, errno ? errno : ZUV_EOF, "write error in HCOM header");
    if (kwo_writebuf(ft, fork.data(), fork.size()) != fork.size())
        return kwo_fail_eof(ft, errno ? errno : ZUV_EOF, "can't write compressed HCOM data");
    // Pads with 1 to 128 bytes: a fork of 48 gets 80, and one that already fills its blocks gets a
    // whole further block. The fork length in the header does not count them.
    if (kwo_padbytes(ft, k_mac_header - fork.size() % k_mac_header))
        return kwo_fail_eof(ft, errno ? errno : ZUV_EOF, "can't write compressed HCOM data");
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_format_handler_t* kwo_hcom_format_fn(void)
{
    static const char* const names[] = {"hcom", nullptr};
    static const unsigned write_formats[] = {ZUV_ENCODING_HCOM, 8, 0, 0};
    // These are 22050 divided by 1 to 4, the divisors startread accepts.
    static const zuv_rate_t write_rates[] = {22050, 11025, 7350, 5512.5, 0};
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "Mac FSSD files with Huffman compression",
        .names = names,
        .flags = ZUV_FMT_ENDIAN | ZUV_FMT_BIG_ENDIAN | ZUV_FMT_MONO,
        .startread = startread,
        .read = read,
        .stopread = stopread,
        .startwrite = startwrite,
        .write = write,
        .stopwrite = stopwrite,
        .write_formats = write_formats,
        .write_rates = write_rates,
        .priv_size = sizeof(hcom_priv_t),
    };
    return &handler;
}
