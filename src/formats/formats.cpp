// The format layer: the registry of file types, opening streams for reading
// and writing, and moving samples through a stream's handler.
#include "zuv_i.h"

#include <algorithm>
#include <cerrno>
#include <magic.h>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// ------------------------------------------------------------------ registry

namespace {

// The registry, in the order of the list.
const zuv_format_tab_t s_zuv_format_fns[] = {
#define ZUV_FORMAT(name) {nullptr, kwo_##name##_format_fn},
#include "formats/formats.h"
#undef ZUV_FORMAT
    {nullptr, nullptr},
};

// Set by the first zuv_format_init call and not cleared again, so a repeated initialisation can be
// told apart from the first.
bool plugins_initted = false;

// Walks the table from the top and returns the first handler with a matching name, so when two
// handlers share a name the earlier one wins. Matching ignores case. With no_dev set, device
// handlers are passed over even when their name fits. Null means no match.
const zuv_format_handler_t* search_registry(const std::string& name, bool no_dev)
{
    for (const zuv_format_tab_t* entry = s_zuv_format_fns; entry->fn; ++entry) {
        const zuv_format_handler_t* handler = entry->fn();
        if (no_dev && (handler->flags & ZUV_FMT_DEVICE))
            continue;
        // A handler's names form an array ended by a null pointer, so one handler can answer to
        // several names.
        for (const char* const* n = handler->names; *n; ++n)
            if (!kwo_strcasecmp(*n, name.c_str()))
                return handler;
    }
    return nullptr;
}

}  // namespace

// Hands out the table itself, not a copy; a caller iterates until it meets the entry whose fn is
// null.
const zuv_format_tab_t* zuv_get_format_fns(void)
{
    return s_zuv_format_fns;
}

// Returns ZUV_SUCCESS on the first call and ZUV_EOF on later ones, so a caller must not read
// ZUV_EOF here as an unusable registry. zuv_find_format calls this by itself when nobody has.
int zuv_format_init(void)
{
    if (plugins_initted)
        return ZUV_EOF;
    plugins_initted = true;
    return ZUV_SUCCESS;
}

void zuv_format_quit(void) {}

// Looks a type name up, cutting it at the first ';', so "audio/x; charset=binary" is searched as
// "audio/x". A null name yields null, but still triggers the initialisation.
const zuv_format_handler_t* zuv_find_format(const char* name0, zuv_bool no_dev)
{
    if (name0) {
        // A MIME answer may carry parameters after a ';'.
        std::string name(name0, strcspn(name0, ";"));
        if (const zuv_format_handler_t* handler = search_registry(name, no_dev))
            return handler;
    }
    // A miss before initialisation earns one retry. The recursion ends there, because
    // zuv_format_init has set the flag by the time the second call reaches this test.
    if (!plugins_initted) {
        zuv_format_init();
        if (name0)
            return zuv_find_format(name0, no_dev);
    }
    return nullptr;
}

// ------------------------------------------------------- shared open helpers

namespace {

// Either callback is enough. A handler with startread alone opens normally, and zuv_read then
// returns 0 for it.
bool can_read(const zuv_format_handler_t& h)
{
    return h.startread || h.read;
}

// The same rule for output: with startwrite alone the open succeeds and zuv_write returns 0.
bool can_write(const zuv_format_handler_t& h)
{
    return h.startwrite || h.write;
}

// Phony types may carry the device flag too, but they are kept out here so that open_read does not
// fill in signal defaults for them.
bool is_device(const zuv_format_handler_t& h)
{
    return (h.flags & ZUV_FMT_DEVICE) && !(h.flags & ZUV_FMT_PHONY);
}

// Streams move their data in pieces no smaller than this: each read and write
// costs a system call, and small ones would dominate the time of a conversion.
constexpr size_t min_stream_buffer = 128 * 1024;

// Gives the stream a buffer of its own; the C library would otherwise pick a
// small one whatever size is asked for. The standard streams keep theirs for
// the life of the process, as they stay open after the instance is gone.
int set_stream_buffer(zuv_format_t* ft, size_t requested)
{
    // The request can only enlarge the buffer: 8192 becomes 131072, while 262144 stays as it is.
    const size_t size = std::max(requested, min_stream_buffer);
    char* buffer;
    if (fileno(ft->fp) < 0)
        return 0;  // a memory stream's buffer is the memory itself
    if (ft->fp == stdin || ft->fp == stdout) {
        static char* standard_buffers[2];
        // The comparison picks the slot: 0 for stdin, 1 for stdout. Because these buffers sit in
        // static storage and not in the instance, free_instance does not release them.
        char*& kept = standard_buffers[ft->fp == stdout];
        free(kept);
        buffer = kept = static_cast<char*>(kwo_malloc(size));
    } else {
        // open_write allocates this buffer ahead of time for named files, and it is reused here.
        // Both places must compute the same size, or setvbuf would be told a length the block does
        // not have.
        if (!ft->stream_buffer)
            ft->stream_buffer = static_cast<char*>(kwo_malloc(size));
        buffer = ft->stream_buffer;
    }
    return setvbuf(ft->fp, buffer, _IOFBF, size);
}

bool stream_is_regular_file(FILE* fp)
{
    // Memory streams have no descriptor, so fileno gives -1, fstat fails and the answer is false.
    // Pipes, terminals and devices fail the S_ISREG test. The result decides whether a stream
    // counts as seekable.
    struct stat st;
    return fp && fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode);
}

// Settles the three reversal options from the user's request and the type's flags.
void set_endiannesses(zuv_format_t* ft)
{
    // Reversal is counted from a little-endian host: a type fixed as big-endian needs its bytes
    // swapped by default, the others do not. Asking for the opposite order flips that, giving no
    // reversal for a big-endian type and reversal for the rest. An explicit yes or no in
    // reverse_bytes is kept unless opposite_endian is set.
    const zuv_uint32_t flags = ft->handler.flags;
    const bool fixed = flags & ZUV_FMT_ENDIAN;
    const bool fixed_big = fixed && (flags & ZUV_FMT_BIG_ENDIAN);
    zuv_encodinginfo_t& e = ft->encoding;

    if (e.opposite_endian)
        e.reverse_bytes = fixed_big ? zuv_option_no : zuv_option_yes;
    else if (e.reverse_bytes == zuv_option_default)
        e.reverse_bytes = fixed_big ? zuv_option_yes : zuv_option_no;

    // A report appears when the outcome departs from the type's own order. For example, a
    // big-endian type with opposite_endian ends at "no", which differs from fixed_big, so the user
    // is told. Types with no fixed order are compared with the machine's order instead.
    if (fixed) {
        if ((e.reverse_bytes == zuv_option_yes) != fixed_big)
            kwo_report("`%s': overriding file-type byte-order", ft->filename);
    } else if (e.reverse_bytes == zuv_option_yes) {
        kwo_report("`%s': overriding machine byte-order", ft->filename);
    }

    // Bits and nibbles follow one pattern: an unset option takes the type's flag, and a set one is
    // kept but reported when it disagrees with that flag.
    const bool bit_rev = flags & ZUV_FMT_BIT_REV;
    if (e.reverse_bits == zuv_option_default)
        e.reverse_bits = bit_rev ? zuv_option_yes : zuv_option_no;
    else if ((e.reverse_bits == zuv_option_yes) != bit_rev)
        kwo_report("`%s': overriding file-type bit-order", ft->filename);

    const bool nib_rev = flags & ZUV_FMT_NIB_REV;
    if (e.reverse_nibbles == zuv_option_default)
        e.reverse_nibbles = nib_rev ? zuv_option_yes : zuv_option_no;
    else if ((e.reverse_nibbles == zuv_option_yes) != nib_rev)
        kwo_report("`%s': overriding file-type nibble-order", ft->filename);
}

void set_encoding_or_defaults(zuv_format_t* ft, const zuv_encodinginfo_t* encoding)
{
    if (encoding) {
        ft->encoding = *encoding;
    } else {
        // The fields are cleared before zuv_init_encodinginfo runs, so nothing from the raw
        // allocation remains whichever fields that call sets.
        ft->encoding = zuv_encodinginfo_t{};
        zuv_init_encodinginfo(&ft->encoding);
    }
}

// Closes the stream by the way it was opened; non-zero when that failed
// (for a child process: when it did not end successfully).
int close_file(zuv_format_t* ft)
{
    // Each kind of stream needs its matching close: pclose also waits for the command and returns
    // its status, which fclose would not do.
    switch (ft->io_type) {
    case kwo_io_file: return fclose(ft->fp);
    case kwo_io_pipe: return pclose(ft->fp);
    case kwo_io_url: return kwo_close_pipe_child(ft->fp);
    }
    return 0;
}

void close_stream(zuv_format_t* ft)
{
    // Does nothing on a second call, since the pointer is cleared at the end. The failure path in
    // open_write depends on this: it closes the stream first and then goes through free_instance,
    // which closes again.
    if (!ft->fp)
        return;
    // The standard streams belong to the process, so they are flushed but left open.
    if (ft->fp == stdin || ft->fp == stdout) {
        fflush(ft->fp);
    } else {
        close_file(ft);
    }
    ft->fp = nullptr;
}

// Releases an instance whose open failed.
void free_instance(zuv_format_t* ft)
{
    // The stream has to be closed before its buffer is freed, because closing may still flush data
    // out of that buffer. zuv_close also ends here, having closed the stream itself and cleared
    // fp.
    close_stream(ft);
    free(ft->stream_buffer);
    zuv_delete_comments(&ft->oob.comments);
    free(ft->priv);
    free(ft->filename);
    free(ft->filetype);
    free(ft);
}

// Frees the instance and returns null, so an error branch can release and return in one statement.
// The instance must not be used afterwards.
zuv_format_t* fail_open(zuv_format_t* ft)
{
    free_instance(ft);
    return nullptr;
}

}  // namespace

// ------------------------------------------------------------------ reading

namespace {

// One rule of content detection: `length` bytes at `offset`, and optionally a
// second run of bytes that must also match.
struct magic_rule {
    const char* type;
    size_t offset;
    size_t length;
    const char* bytes;
    // The second run is in use only when bytes2 is not null; ZUV_MAGIC leaves it null and
    // ZUV_MAGIC2 fills it.
    size_t offset2;
    size_t length2;
    const char* bytes2;
};

// A string literal's length, embedded zero bytes included.
#define ZUV_LITERAL_LENGTH(bytes) (sizeof(bytes) - 1)
// The same list that builds the registry is included again here, this time expanding its magic
// entries. Detection stops at the first rule that fits, so a narrow rule has to stand before a
// broader one that would also match.
const magic_rule s_magic_rules[] = {
#define ZUV_MAGIC(type, offset, bytes) \
    {type, offset, ZUV_LITERAL_LENGTH(bytes), bytes, 0, 0, nullptr},
#define ZUV_MAGIC2(type, offset, bytes, offset2, bytes2) \
    {type, offset, ZUV_LITERAL_LENGTH(bytes), bytes, offset2, ZUV_LITERAL_LENGTH(bytes2), bytes2},
#include "formats/formats.h"
#undef ZUV_MAGIC
#undef ZUV_MAGIC2
};
#undef ZUV_LITERAL_LENGTH

// The length test comes first so that a short input is a mismatch and not a read past the data:
// with 10 bytes available, a run of 4 at offset 8 would need 12 and is refused.
bool bytes_match(const unsigned char* data, size_t n, size_t offset, size_t length, const char* bytes)
{
    return offset + length <= n && !memcmp(data + offset, bytes, length);
}

const char* detect_by_magic_bytes(const unsigned char* data, size_t n, const char* ext)
{
    for (const magic_rule& r : s_magic_rules)
        if (bytes_match(data, n, r.offset, r.length, r.bytes) &&
            (!r.bytes2 || bytes_match(data, n, r.offset2, r.length2, r.bytes2)))
            return r.type;
    // These bytes alone are too weak a sign, so the rule also asks for the "snd" extension. It
    // runs after the table, which lets a real signature win. The check for 8 bytes covers the
    // access to data[7].
    if (ext && !kwo_strcasecmp(ext, "snd") && n >= 8 && !data[0] && !data[1] && !data[7])
        return "sndr";
    return nullptr;
}

// The content-sniffing library, consulted only when asked for; one cookie per process.
std::string detect_by_libmagic(const unsigned char* data, size_t n)
{
    static magic_t cookie;
    static bool tried;
    // The database is loaded at most once. A failed load leaves the cookie null and is not
    // retried, so later calls return an empty string straight away.
    if (!tried) {
        tried = true;
        cookie = magic_open(MAGIC_SYMLINK | MAGIC_MIME_TYPE | MAGIC_MIME_ENCODING);
        if (cookie && magic_load(cookie, nullptr)) {
            magic_close(cookie);
            cookie = nullptr;
        }
    }
    if (!cookie)
        return "";
    const char* result = magic_buffer(cookie, data, n);
    if (!result)
        return "";
    // Generic answers tell nothing about the audio type and count as no detection, which lets the
    // extension decide. Prefixes are compared because the encoding follows the type, as in
    // "text/plain; charset=us-ascii".
    if (!strncmp(result, "application/octet-stream", 24) || !strncmp(result, "text/plain", 10) ||
        kwo_strends(result, "/unknown")) {
        kwo_debug("libmagic detected %s", result);
        return "";
    }
    // The text belongs to the library's cookie and may change on its next use; returning a
    // std::string copies it.
    return result;
}

// Reads the first bytes, looks for a known type, and leaves the stream where it was.
std::string detect_type(zuv_format_t* ft, size_t input_bufsiz, const char* ext)
{
    unsigned char data[4096];
    size_t n = 0;
    // A regular file can be rewound, so up to 4096 bytes are examined. Other streams get 256 at
    // most, as those bytes must be pushed back, and with a buffer smaller than that no detection
    // is tried at all.
    if (ft->seekable) {
        n = kwo_readbuf(ft, data, sizeof data);
        kwo_rewind(ft);
    } else if (input_bufsiz >= 256) {
        n = kwo_readbuf(ft, data, 256);
        // The stream keeps every byte pushed back, so the handler reads from the start.
        for (size_t i = n; i-- > 0;)
            ungetc(data[i], ft->fp);
        ft->tell_off = 0;
    } else {
        return "";
    }
    // A short input reaches its end during the look-ahead. The end mark must go, or the handler
    // would start on a stream that already claims to be finished, and download_failed tests that
    // mark too.
    clearerr(ft->fp);
    if (const char* type = detect_by_magic_bytes(data, n, ext))
        return type;
    if (zuv_globals.use_magic)
        return detect_by_libmagic(data, n);
    return "";
}

// Supplies the noun for messages. It is empty for standard input and for handlers that do their
// own I/O and have no stream.
const char* kind_text(const zuv_format_t* ft)
{
    if (!ft->fp || ft->fp == stdin)
        return "";
    switch (ft->io_type) {
    case kwo_io_pipe: return "pipe";
    case kwo_io_url: return "file URL";
    default: return "file";
    }
}

// A downloaded input that ended because the downloader failed, not because
// the document was complete.
bool download_failed(zuv_format_t* ft)
{
    // The end-of-file test matters: a reader that stops early, before the data runs out, is not
    // treated as a failed download.
    return ft->io_type == kwo_io_url && ft->fp && feof(ft->fp) && kwo_url_status(ft->fp) != 0;
}

// Opens the byte stream of an input; false after a failure message.
bool open_input_stream(zuv_format_t* ft, const char* path, void* buffer, size_t buffer_size)
{
    const char* kind = "file";
    // A memory buffer takes precedence, so the path is not interpreted in that case. After it the
    // order is "-", a leading '|', a URL, and last a plain file name.
    if (buffer) {
        ft->fp = fmemopen(buffer, buffer_size, "rb");
    } else if (!strcmp(path, "-")) {
        if (zuv_globals.stdin_in_use_by) {
            kwo_fail("`-' (stdin) already in use by `%s'", zuv_globals.stdin_in_use_by);
            return false;
        }
        // Claims standard input for the whole process, so that a second reader asking for "-" gets
        // the message above and does not share the bytes with this one.
        zuv_globals.stdin_in_use_by = "audio input";
        ft->fp = stdin;
        kind = "";
    } else if (path[0] == '|') {
        // Running the command is what this form of name asks for.
        ft->fp = popen(path + 1, "r");
        // io_type decides how close_file ends the stream, so it must be set together with the call
        // that opened it.
        ft->io_type = kwo_io_pipe;
        kind = "pipe";
    } else if (kwo_is_url(path)) {
        ft->fp = kwo_open_url(path);
        ft->io_type = kwo_io_url;
        kind = "file URL";
    } else {
        ft->fp = fopen(path, "rb");
    }
    if (!ft->fp) {
        kwo_fail("can't open input %s `%s': %s", kind, path, strerror(errno));
        return false;
    }
    return true;
}

// Decides the type from content, pipe default or extension; empty after a failure message.
const zuv_format_handler_t* find_input_handler(zuv_format_t* ft, const char* path,
                                               size_t input_bufsiz, std::string* type)
{
    const char* ext = kwo_find_file_extension(path);
    *type = detect_type(ft, input_bufsiz, ext);
    if (!type->empty()) {
        kwo_report("detected file format type `%s'", type->c_str());
        // Devices are allowed here, since the name came from the content. The extension lookup
        // further down excludes them, so a file whose extension happens to equal a device's name
        // does not open that device.
        const zuv_format_handler_t* handler = zuv_find_format(type->c_str(), zuv_false);
        if (!handler)
            kwo_fail("no handler for detected file type `%s'", type->c_str());
        return handler;
    }
    if (ft->io_type == kwo_io_pipe) {
        kwo_report("assuming input pipe `%s' has file-type `zuv'", path);
        *type = "zuv";
    } else if (ext) {
        *type = ext;
    } else {
        kwo_fail("can't determine type of %s `%s'", kind_text(ft), path);
        return nullptr;
    }
    const zuv_format_handler_t* handler = zuv_find_format(type->c_str(), zuv_true);
    if (!handler)
        kwo_fail("no handler for file extension `%s'", type->c_str());
    return handler;
}

// The sizes later code divides by and allocates with must be sane whatever a header said.
void check_signal(zuv_format_t* ft)
{
    // Drops any error code left by the handler's start, because open_read judges the result by
    // this field alone.
    ft->zuv_errno = 0;
    const zuv_signalinfo_t& s = ft->signal;
    // A rate of 0 means nobody supplied one, which is reported apart from a damaged header. The
    // second test catches NaN, infinity and negative values; NaN would slip past a plain
    // comparison with zero.
    if (s.rate == 0)
        kwo_fail_errno(ft, ZUV_EFMT, "sampling rate was not specified");
    else if (!std::isfinite(s.rate) || s.rate < 0)
        kwo_fail_errno(ft, ZUV_EHDR, "invalid sampling rate %g", s.rate);
    else if (s.channels > 65535)
        kwo_fail_errno(ft, ZUV_EHDR, "invalid channel count %u", s.channels);
    else if (!s.precision)
        kwo_fail_errno(ft, ZUV_EFMT, "data encoding or sample size was not specified");
}

// Opens in a fixed order: find the handler (from the given type, or by looking at the opened
// stream), copy the caller's settings in, run startread, then check what came out. Every failure
// goes through fail_open and returns null. Without a type, the stream has to be opened first,
// because detection reads from it.
zuv_format_t* open_read(const char* path, void* buffer, size_t buffer_size,
                        const zuv_signalinfo_t* signal, const zuv_encodinginfo_t* encoding,
                        const char* filetype)
{
    // An early failure hands this instance to fail_open before its pointers are filled in, so the
    // code relies on the allocation starting out zeroed.
    zuv_format_t* ft = kwo_valloc<zuv_format_t>(1);
    const size_t input_bufsiz = zuv_globals.input_bufsiz ? zuv_globals.input_bufsiz : zuv_globals.bufsiz;
    std::string type_name;
    const zuv_format_handler_t* handler = nullptr;

    if (filetype) {
        handler = zuv_find_format(filetype, zuv_false);
        if (!handler) {
            kwo_fail("no handler for given file type `%s'", filetype);
            return fail_open(ft);
        }
        type_name = filetype;
    }

    // Handlers flagged ZUV_FMT_NO_STDIO do their own input, so no stream is opened when such a
    // type is given by name.
    if (!handler || !(handler->flags & ZUV_FMT_NO_STDIO)) {
        if (!open_input_stream(ft, path, buffer, buffer_size))
            return fail_open(ft);
        if (set_stream_buffer(ft, input_bufsiz)) {
            kwo_fail("Can't set read buffer");
            return fail_open(ft);
        }
        ft->seekable = stream_is_regular_file(ft->fp) ? zuv_true : zuv_false;
        if (!handler) {
            handler = find_input_handler(ft, path, input_bufsiz, &type_name);
            if (!handler)
                return fail_open(ft);
            // Here the stream was needed for finding the type, but the handler found does its own
            // I/O, so the stream is closed again and fp becomes null.
            if (handler->flags & ZUV_FMT_NO_STDIO)
                close_stream(ft);
        }
    }
    ft->handler = *handler;
    const std::string kind = kind_text(ft);

    if (!can_read(ft->handler)) {
        kwo_fail("file type `%s' isn't readable", type_name.c_str());
        return fail_open(ft);
    }

    ft->mode = 'r';
    ft->filetype = kwo_strdup(type_name.c_str());
    ft->filename = kwo_strdup(path);
    // The caller's values go in before startread, so a handler for headerless data can work with
    // them, while one that reads a header may replace them. The differences are reported at the
    // end of this function.
    if (signal)
        ft->signal = *signal;
    set_encoding_or_defaults(ft, encoding);
    set_endiannesses(ft);
    if (is_device(ft->handler))
        kwo_set_signal_defaults(ft);

    // The handler's private state starts zeroed and belongs to the instance; free_instance
    // releases it, not the handler.
    ft->priv = kwo_calloc(1, ft->handler.priv_size);
    if (ft->handler.startread && ft->handler.startread(ft) != ZUV_SUCCESS) {
        if (download_failed(ft))
            kwo_fail_errno(ft, ZUV_EOF, "the download failed");
        kwo_fail("can't open input %s `%s': %s", kind.c_str(), ft->filename, ft->zuv_errstr);
        return fail_open(ft);
    }

    // A precision that follows from the encoding and sample size replaces whatever was set before.
    // When zuv_precision gives 0, the earlier value stays, and check_signal rejects it if that is
    // 0 as well.
    if (unsigned precision = zuv_precision(ft->encoding.encoding, ft->encoding.bits_per_sample))
        ft->signal.precision = precision;
    if (!(ft->handler.flags & ZUV_FMT_PHONY) && !ft->signal.channels)
        ft->signal.channels = 1;

    check_signal(ft);
    if (ft->zuv_errno) {
        kwo_fail("bad input format for %s `%s': %s", kind.c_str(), ft->filename, ft->zuv_errstr);
        // The handler has started: it gives back what it took for reading.
        if (ft->handler.stopread)
            ft->handler.stopread(ft);
        return fail_open(ft);
    }

    // The open still succeeds when the input disagrees with the request; the values found are used
    // and the caller is warned. A rate or channel count of 0 in the request means no preference.
    if (signal) {
        if (signal->rate && signal->rate != ft->signal.rate)
            kwo_warn("can't set sample rate %g; using %g", signal->rate, ft->signal.rate);
        if (signal->channels && signal->channels != ft->signal.channels)
            kwo_warn("can't set %u channels; using %u", signal->channels, ft->signal.channels);
    }
    return ft;
}

}  // namespace

zuv_format_t* zuv_open_read(const char* path, const zuv_signalinfo_t* signal,
                            const zuv_encodinginfo_t* encoding, const char* filetype)
{
    return open_read(path, nullptr, 0, signal, encoding, filetype);
}

zuv_format_t* zuv_open_mem_read(void* buffer, size_t buffer_size, const zuv_signalinfo_t* signal,
                                const zuv_encodinginfo_t* encoding, const char* filetype)
{
    return open_read("", buffer, buffer_size, signal, encoding, filetype);
}

// Returns the number of samples delivered, and 0 at the end, on failure or when the handler has no
// read callback. olength holds the running total, which later calls measure against the declared
// length.
size_t zuv_read(zuv_format_t* ft, zuv_sample_t* buf, size_t len)
{
    // A length of 0 means unknown, so no limit applies. Otherwise the request is cut to what
    // remains: with length 1000, 900 already read and 256 asked for, 100 are read. This keeps data
    // placed after the audio from being decoded as samples.
    if (ft->signal.length) {
        const zuv_uint64_t left = ft->signal.length > ft->olength ? ft->signal.length - ft->olength : 0;
        if (len > left)
            len = (size_t)left;
    }
    if (!ft->handler.read || !len)
        return 0;
    size_t actual = ft->handler.read(ft, buf, len);
    // A count above the request cannot be real; a negative error code turned into size_t looks
    // like this, so it is taken as nothing read.
    if (actual > len)
        actual = 0;
    ft->olength += actual;
    if (actual < len && download_failed(ft))
        kwo_fail_errno(ft, ZUV_EOF, "the download failed");
    return actual;
}

// Only absolute offsets (whence 0) are accepted, and both the stream and the handler must support
// seeking; otherwise the result is ZUV_EOF.
int zuv_seek(zuv_format_t* ft, zuv_uint64_t offset, int whence)
{
    if (whence != 0 || !ft->seekable || !ft->handler.seek)
        return ZUV_EOF;
    return ft->handler.seek(ft, offset);
}

// ------------------------------------------------------------------ writing

const zuv_format_handler_t* zuv_write_handler(const char* path, const char* filetype,
                                              const char** filetype1)
{
    // filetype1 has two jobs: it receives the type name on success, and a null value silences the
    // messages. zuv_format_supports_encoding passes null for a quiet probe, while open_write
    // passes its own variable and so learns the type taken from the extension.
    const zuv_format_handler_t* handler;
    if (filetype) {
        handler = zuv_find_format(filetype, zuv_false);
        if (!handler) {
            if (filetype1)
                kwo_fail("no handler for given file type `%s'", filetype);
            return nullptr;
        }
    } else {
        if (!path)
            return nullptr;
        filetype = kwo_find_file_extension(path);
        if (!filetype) {
            if (filetype1)
                kwo_fail("can't determine type of `%s'", path);
            return nullptr;
        }
        handler = zuv_find_format(filetype, zuv_true);
        if (!handler) {
            if (filetype1)
                kwo_fail("no handler for file extension `%s'", filetype);
            return nullptr;
        }
    }
    if (!can_write(*handler)) {
        if (filetype1)
            kwo_fail("file type `%s' isn't writable", filetype);
        return nullptr;
    }
    if (filetype1)
        *filetype1 = filetype;
    return handler;
}

zuv_bool zuv_format_supports_encoding(const char* path, const char* filetype,
                                      const zuv_encodinginfo_t* encoding)
{
    assert((path || filetype) && encoding);
    const zuv_format_handler_t* handler = zuv_write_handler(path, filetype, nullptr);
    if (!handler || !handler->write_formats)
        return zuv_false;
    // write_formats is a flat list of groups: an encoding, its sample sizes, then 0, with one more
    // 0 after the last group. For {A, 16, 24, 0, B, 0, 0}, A matches with 16 or 24 bits, and B,
    // which lists no sizes, matches with a size of 0.
    for (const unsigned* f = handler->write_formats; *f;) {
        const bool same_encoding = *f++ == (unsigned)encoding->encoding;
        if (same_encoding && !*f && !encoding->bits_per_sample)
            return zuv_true;
        for (; *f; ++f)
            if (same_encoding && *f == encoding->bits_per_sample)
                return zuv_true;
        // Steps over the 0 that closed this group, on to the next encoding or the final 0.
        ++f;
    }
    return zuv_false;
}

namespace {

void settle_rate(zuv_format_t* ft)
{
    zuv_rate_t& rate = ft->signal.rate;
    const zuv_rate_t* rates = ft->handler.write_rates;
    // A handler without a rate list takes the rate as given, and 48000 when none was asked for.
    if (!rates) {
        if (!rate)
            rate = 48000;
        return;
    }
    if (!rate) {
        rate = rates[0];
        return;
    }
    // Looks for the nearest rate above the request, which keeps the full bandwidth, and falls back
    // on the largest. With 8000 and 16000 listed, 11025 becomes 16000, and so does 44100 as
    // nothing lies above it. An exact match returns without a change.
    zuv_rate_t above = 0, largest = 0;
    for (const zuv_rate_t* r = rates; *r; ++r) {
        if (*r == rate)
            return;
        if (*r > rate && (!above || *r < above))
            above = *r;
        if (*r > largest)
            largest = *r;
    }
    const zuv_rate_t chosen = above ? above : largest;
    kwo_warn("%s can't encode at %gHz; using %gHz", ft->handler.names[0], rate, chosen);
    rate = chosen;
}

void settle_channels(zuv_format_t* ft)
{
    const zuv_uint32_t flags = ft->handler.flags;
    unsigned& channels = ft->signal.channels;
    // Without ZUV_FMT_CHANS the type sets no restriction, so the only thing to settle is a missing
    // count, which becomes 1.
    if (!(flags & ZUV_FMT_CHANS)) {
        if (!channels)
            channels = 1;
        return;
    }
    const bool mono = flags & ZUV_FMT_MONO, stereo = flags & ZUV_FMT_STEREO, quad = flags & ZUV_FMT_QUAD;
    const char* name = ft->handler.names[0];
    // Going up is preferred where it is possible: mono becomes stereo, or quad if stereo is
    // missing, and stereo becomes quad before it falls to mono. Quad can only go down, to stereo
    // and then to mono.
    if (channels == 1 && !mono) {
        channels = stereo ? 2 : 4;
        kwo_warn("%s can't encode mono; setting channels to %u", name, channels);
    } else if (channels == 2 && !stereo) {
        channels = quad ? 4 : 1;
        kwo_warn("%s can't encode stereo; setting channels to %u", name, channels);
    } else if (channels == 4 && !quad) {
        channels = stereo ? 2 : 1;
        kwo_warn("%s can't encode quad; setting channels to %u", name, channels);
    }
}

// One combination the handler can write, with the precision it gives. A size of 0 stands for an
// encoding taken without a sample size.
struct format_entry {
    zuv_encoding_t encoding;
    unsigned size;
    unsigned precision;
};

// Picks the entry with the smallest size whose precision reaches the target,
// or failing that the one of highest precision; ties go to the first met.
bool choose_entry(const unsigned* formats, unsigned target, bool lossless_only, bool with_size_zero,
                  format_entry* chosen)
{
    const zuv_encodings_info_t* info = zuv_get_encodings_info();
    bool have_reaching = false, have_any = false;
    format_entry best{}, highest{};
    // Keeps two candidates in one pass: the smallest entry that reaches the target and the most
    // precise one overall. Both comparisons are strict, so the entry met first survives a tie.
    // With sizes 16, 24 and 32 giving as many bits of precision, a target of 20 selects 24.
    auto consider = [&](zuv_encoding_t e, unsigned size) {
        const format_entry entry{e, size, zuv_precision(e, size)};
        if (entry.precision >= target && (!have_reaching || size < best.size)) {
            best = entry;
            have_reaching = true;
        }
        if (!have_any || entry.precision > highest.precision) {
            highest = entry;
            have_any = true;
        }
    };
    for (const unsigned* f = formats; *f;) {
        const zuv_encoding_t e = (zuv_encoding_t)*f++;
        // The bounds test guards the index into info. An encoding counts as lossy when any flag is
        // set for it.
        const bool lossy = e < ZUV_ENCODINGS && info[e].flags != zuv_encodings_none;
        const bool take = !(lossless_only && lossy);
        // Lets an encoding compete without a sample size. Since 0 is the smallest size there is,
        // such an entry wins as soon as its precision reaches the target.
        if (take && with_size_zero)
            consider(e, 0);
        for (; *f; ++f)
            if (take)
                consider(e, *f);
        ++f;
    }
    if (have_reaching) {
        *chosen = best;
        return true;
    }
    // A lossless search that misses the target reports failure instead of settling for less, which
    // gives the caller the chance to search again with lossy encodings included.
    if (lossless_only || !have_any)
        return false;
    *chosen = highest;
    return true;
}

void settle_encoding(zuv_format_t* ft)
{
    const unsigned* formats = ft->handler.write_formats;
    const zuv_encodings_info_t* info = zuv_get_encodings_info();
    const char* name = ft->handler.names[0];
    zuv_encodinginfo_t& enc = ft->encoding;
    unsigned& precision = ft->signal.precision;
    // Saved up front because precision is a reference into the signal and is overwritten below,
    // while the choices must be measured against what was asked for.
    const unsigned target = precision;

    // The request is honoured from the most specific part down: first the encoding, then the
    // sample size alone, and last a free choice by precision. Whichever step succeeds sets
    // encoding, size and precision together.
    if (enc.encoding) {
        const unsigned* group = nullptr;
        for (const unsigned* f = formats; *f;) {
            if (*f == (unsigned)enc.encoding) {
                group = f + 1;
                break;
            }
            // Skips the sizes of a group that does not match, and then its closing 0.
            for (++f; *f; ++f) {}
            ++f;
        }
        const char* desc = enc.encoding < ZUV_ENCODINGS ? info[enc.encoding].desc : "?";
        if (!group) {
            kwo_warn("%s can't encode %s", name, desc);
            // Clearing the encoding lets control fall through to the next step, where a sample
            // size the user gave can still be honoured.
            enc.encoding = ZUV_ENCODING_UNKNOWN;
        } else {
            unsigned candidate = 0, best_precision = 0;
            bool reached = false, listed = false;
            // Finds the smallest size that reaches the target, or the most precise one if none
            // does. With 8, 16 and 24 bits giving equal precision and a target of 16, the
            // candidate goes from 8 to 16 and stays there; with a target of 32 it ends at 24.
            for (const unsigned* s = group; *s; ++s) {
                const unsigned p = zuv_precision(enc.encoding, *s);
                if (*s == enc.bits_per_sample)
                    listed = true;
                if (p >= target && (!reached || *s < candidate)) {
                    candidate = *s;
                    reached = true;
                }
                if (!reached && (candidate == 0 || p > best_precision)) {
                    candidate = *s;
                    best_precision = p;
                }
            }
            // The candidate replaces the user's size only when that size is not listed. A listed
            // size is kept even if its precision falls short of the target.
            if (enc.bits_per_sample && !listed) {
                kwo_warn("%s can't encode %s to %u-bit", name, desc, enc.bits_per_sample);
                enc.bits_per_sample = candidate;
            } else if (!enc.bits_per_sample) {
                enc.bits_per_sample = candidate;
            }
            precision = zuv_precision(enc.encoding, enc.bits_per_sample);
            return;
        }
    }

    if (enc.bits_per_sample) {
        // With only a size given, the first encoding in the handler's list that offers it is
        // taken, so the order of write_formats sets the preference.
        for (const unsigned* f = formats; *f;) {
            const zuv_encoding_t e = (zuv_encoding_t)*f++;
            for (; *f; ++f) {
                if (*f == enc.bits_per_sample) {
                    enc.encoding = e;
                    precision = zuv_precision(e, enc.bits_per_sample);
                    return;
                }
            }
            ++f;
        }
        kwo_warn("%s can't encode to %u-bit", name, enc.bits_per_sample);
        enc.bits_per_sample = 0;
    }

    // A lossless entry that reaches the target comes first; failing that, all entries compete,
    // including lossy ones and those without a size. If nothing is found, chosen stays zeroed and
    // its precision of 0 carries over into the signal.
    format_entry chosen{};
    if (!choose_entry(formats, target, true, false, &chosen))
        choose_entry(formats, target, false, true, &chosen);
    enc.encoding = chosen.encoding;
    enc.bits_per_sample = chosen.size;
    precision = chosen.precision;
}

// Where an output goes: a file (or standard output) named by the path, or memory.
struct output_target {
    // buffer selects a fixed block of memory, buffer_ptr a stream that grows by itself; when both
    // are null, the path names the output.
    void* buffer;
    size_t buffer_size;
    char** buffer_ptr;
    size_t* buffer_size_ptr;
};

// Settles the handler, opens the stream, adjusts the signal and encoding to what the type can
// write, and only then runs startwrite, which therefore sees final values. Failures go through the
// fail lambda below and return null.
zuv_format_t* open_write(const char* path, const output_target& target,
                         const zuv_signalinfo_t* signal, const zuv_encodinginfo_t* encoding,
                         const char* filetype, const zuv_oob_t* oob,
                         zuv_overwrite_permitted_t overwrite_permitted)
{
    zuv_format_t* ft = kwo_valloc<zuv_format_t>(1);
    bool created_file = false;

    // An output that cannot be completed leaves no file behind that it made.
    auto fail = [&]() -> zuv_format_t* {
        // Worked out before close_stream, which clears fp. The file is closed before it is
        // unlinked.
        const bool remove_it = created_file && ft->fp;
        close_stream(ft);
        if (remove_it)
            unlink(path);
        return fail_open(ft);
    };

    if (!path || !signal) {
        kwo_fail("must specify file name and signal parameters to write file");
        return fail();
    }
    // The variable passed in also receives the result, so from here on filetype is set even if the
    // caller gave null and the extension decided.
    const zuv_format_handler_t* handler = zuv_write_handler(path, filetype, &filetype);
    if (!handler)
        return fail();
    ft->handler = *handler;

    if (!(handler->flags & ZUV_FMT_NO_STDIO)) {
        if (target.buffer) {
            ft->fp = fmemopen(target.buffer, target.buffer_size, "w+b");
        } else if (target.buffer_ptr) {
            ft->fp = open_memstream(target.buffer_ptr, target.buffer_size_ptr);
        } else if (!strcmp(path, "-")) {
            if (zuv_globals.stdout_in_use_by) {
                kwo_fail("`-' (stdout) already in use by `%s'", zuv_globals.stdout_in_use_by);
                return fail();
            }
            zuv_globals.stdout_in_use_by = "audio output";
            ft->fp = stdout;
        } else {
            struct stat st;
            const bool exists = stat(path, &st) == 0;
            // The callback is asked only about an existing regular file; with no callback, such a
            // file is overwritten without a question. This must come before fopen, whose "w" mode
            // empties the file at once.
            if (exists && S_ISREG(st.st_mode) && overwrite_permitted && !overwrite_permitted(path)) {
                kwo_fail("permission to overwrite `%s' denied", path);
                return fail();
            }
            // The buffer first: running out of memory for it must not leave
            // behind a file this run created.
            ft->stream_buffer = static_cast<char*>(kwo_malloc(std::max(zuv_globals.bufsiz, min_stream_buffer)));
            ft->fp = fopen(path, "w+b");
            // Only a regular file is this run's to remove again: never a
            // device, a FIFO or a socket that the name led to.
            created_file = ft->fp && stream_is_regular_file(ft->fp);
        }
        if (!ft->fp) {
            kwo_fail("can't open output file `%s': %s", path, strerror(errno));
            return fail();
        }
        if (set_stream_buffer(ft, zuv_globals.bufsiz)) {
            kwo_fail("Can't set write buffer");
            return fail();
        }
        ft->seekable = stream_is_regular_file(ft->fp) ? zuv_true : zuv_false;
    }

    ft->filetype = kwo_strdup(filetype);
    ft->filename = kwo_strdup(path);
    ft->mode = 'w';
    ft->signal = *signal;
    set_encoding_or_defaults(ft, encoding);
    set_endiannesses(ft);
    // The struct assignment shares the caller's comment list for a moment; the copy then gives the
    // instance its own, since free_instance deletes it.
    if (oob) {
        ft->oob = *oob;
        ft->oob.comments = zuv_copy_comments(oob->comments);
    }

    settle_rate(ft);
    settle_channels(ft);
    if (ft->handler.write_formats)
        settle_encoding(ft);

    // Converts the caller's length, in samples over all channels, to the settled rate and channel
    // count. 88200 samples of 44100 Hz stereo written as 48000 Hz mono: 88200 * 48000 / 44100 =
    // 96000, halved for one channel of two = 48000. The added 0.5 rounds to the nearest count.
    if (signal->rate && signal->channels) {
        const double frames = (double)signal->length * ft->signal.rate / signal->rate;
        const double samples = ft->signal.channels * frames / signal->channels + 0.5;
        // A length no 64-bit count can hold is as good as unknown.
        ft->signal.length = samples >= 0 && samples < 0x1p64 ? (zuv_uint64_t)samples : 0;
    }
    // Such types fix their header at closing, which needs a seekable file. When the length is also
    // unknown now, the header cannot be completed later, hence the warning.
    if ((ft->handler.flags & ZUV_FMT_REWIND) && strcmp(ft->filetype, "zuv") && !ft->signal.length &&
        !ft->seekable)
        kwo_warn("can't seek in output file `%s'; length in file header will be unspecified",
                 ft->filename);

    ft->priv = kwo_calloc(1, ft->handler.priv_size);
    if (ft->handler.startwrite && ft->handler.startwrite(ft) != ZUV_SUCCESS) {
        kwo_fail("can't open output file `%s': %s", ft->filename, ft->zuv_errstr);
        return fail();
    }

    // Starts the final check afresh, so that a code left behind by a successful startwrite does
    // not count as a failure.
    ft->zuv_errno = 0;
    if (!ft->signal.rate)
        kwo_fail_errno(ft, ZUV_EFMT, "sampling rate was not specified");
    else if (!ft->signal.precision)
        kwo_fail_errno(ft, ZUV_EFMT, "data encoding or sample size was not specified");
    if (ft->zuv_errno) {
        kwo_fail("bad format for output file `%s': %s", ft->filename, ft->zuv_errstr);
        return fail();
    }

    if (ft->handler.flags & ZUV_FMT_DEVICE) {
        if (signal->rate && signal->rate != ft->signal.rate)
            kwo_report("can't set sample rate %g; using %g", signal->rate, ft->signal.rate);
        if (signal->channels && signal->channels != ft->signal.channels)
            kwo_report("can't set %u channels; using %u", signal->channels, ft->signal.channels);
    }
    return ft;
}

}  // namespace

// A default output_target has null pointers throughout, which makes open_write use the path.
zuv_format_t* zuv_open_write(const char* path, const zuv_signalinfo_t* signal,
                             const zuv_encodinginfo_t* encoding, const char* filetype,
                             const zuv_oob_t* oob, zuv_overwrite_permitted_t overwrite_permitted)
{
    return open_write(path, output_target{}, signal, encoding, filetype, oob, overwrite_permitted);
}

zuv_format_t* zuv_open_mem_write(void* buffer, size_t buffer_size, const zuv_signalinfo_t* signal,
                                 const zuv_encodinginfo_t* encoding, const char* filetype,
                                 const zuv_oob_t* oob)
{
    // The empty path satisfies open_write's check for a null path but gives no extension to work
    // from, so the caller should name the file type.
    return open_write("", output_target{buffer, buffer_size, nullptr, nullptr}, signal, encoding,
                      filetype, oob, nullptr);
}

zuv_format_t* zuv_open_memstream_write(char** buffer_ptr, size_t* buffer_size_ptr,
                                       const zuv_signalinfo_t* signal,
                                       const zuv_encodinginfo_t* encoding, const char* filetype,
                                       const zuv_oob_t* oob)
{
    return open_write("", output_target{nullptr, 0, buffer_ptr, buffer_size_ptr}, signal, encoding,
                      filetype, oob, nullptr);
}

// Adds what the handler reports as written to olength; rewrite_header compares this total with the
// length the header was given.
size_t zuv_write(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    if (!ft->handler.write)
        return 0;
    size_t actual = ft->handler.write(ft, buf, len);
    ft->olength += actual;
    return actual;
}

// ------------------------------------------------------------------ closing

namespace {

// Runs the header writer again when the length written differs from the one
// the header was first written with.
int rewrite_header(zuv_format_t* ft)
{
    // If the prediction was right, the header already holds the correct length: 48000 announced
    // and 48000 written needs no second pass. Output that cannot seek keeps its first header.
    if (ft->olength == ft->signal.length || !ft->seekable)
        return ZUV_SUCCESS;
    if (fflush(ft->fp) || fseeko(ft->fp, 0, SEEK_SET)) {
        return kwo_fail_eof(ft, errno, "can't rewind output file to rewrite header");
    }
    // The stream is back at its start, so the tracked offset has to match before the handler
    // writes again.
    ft->tell_off = 0;
    // A stopwrite callback is preferred for writing the header again; types without one have
    // startwrite run a second time.
    if (ft->handler.stopwrite)
        return ft->handler.stopwrite(ft);
    if (ft->handler.startwrite)
        return ft->handler.startwrite(ft);
    return ZUV_SUCCESS;
}

}  // namespace

// The order matters: the handler finishes first, as it may still write, then the stream is flushed
// and closed, and the instance is freed last because the message needs its name and error text.
// The first failure is the one returned, and ft is invalid afterwards whatever the result.
int zuv_close(zuv_format_t* ft)
{
    int result = ZUV_SUCCESS;
    if (ft->mode == 'r') {
        if (ft->handler.stopread)
            result = ft->handler.stopread(ft);
    } else if (ft->handler.flags & ZUV_FMT_REWIND) {
        result = rewrite_header(ft);
    } else if (ft->handler.stopwrite) {
        result = ft->handler.stopwrite(ft);
    }
    // Data still buffered that cannot reach the file is a failed close too.
    if (ft->fp && ft->mode == 'w' && fflush(ft->fp) && result == ZUV_SUCCESS) {
        kwo_fail_errno(ft, errno, "%s", strerror(errno));
        result = ZUV_EOF;
    }
    if (ft->fp && ft->fp != stdin && ft->fp != stdout) {
        const int closed = close_file(ft);
        // A failed close counts only for output. When reading, a command or downloader may end
        // with an error simply because its reader stopped early.
        if (closed != 0 && ft->mode == 'w' && result == ZUV_SUCCESS) {
            kwo_fail_errno(ft, errno, "%s", strerror(errno));
            result = ZUV_EOF;
        }
        // Keeps free_instance from closing the same stream a second time.
        ft->fp = nullptr;
    }
    if (result != ZUV_SUCCESS && ft->mode == 'w')
        kwo_fail("`%s': %s", ft->filename, ft->zuv_errstr);
    free_instance(ft);
    return result;
}
