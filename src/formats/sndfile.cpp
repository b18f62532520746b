// Files read and written by libsndfile, through its virtual I/O on the
// instance's byte stream. The pseudo type `sndfile` takes the container from
// the file name's extension; the types that only libsndfile provides (caf,
// w64, mat4 ...) share these operations and take it from their own name.
#include "zuv_i.h"

#include "formats/sndfile.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

constexpr size_t k_log_bytes = 2048;

// ------------------------------------------------------------- the library

typedef int (*sf_stop_fn)(SNDFILE*);

// The functions used, bound by the library loader.
struct sndfile_dl_t {
    SNDFILE* (*sf_open_virtual)(SF_VIRTUAL_IO* sfvirtual, int mode, SF_INFO* sfinfo, void* user_data);
    SNDFILE* (*sf_open)(const char* path, int mode, SF_INFO* sfinfo);
    const char* (*sf_error_number)(int errnum);
    sf_stop_fn sf_stop;
    int (*sf_close)(SNDFILE* sndfile);
    int (*sf_format_check)(const SF_INFO* info);
    int (*sf_command)(SNDFILE* sndfile, int command, void* data, int datasize);
    sf_count_t (*sf_read_int)(SNDFILE* sndfile, int* ptr, sf_count_t items);
    sf_count_t (*sf_write_int)(SNDFILE* sndfile, const int* ptr, sf_count_t items);
    sf_count_t (*sf_seek)(SNDFILE* sndfile, sf_count_t frames, int whence);
    const char* (*sf_strerror)(SNDFILE* sndfile);
    sf_count_t (*sf_read_double)(SNDFILE* sndfile, double* ptr, sf_count_t items);
    const char* (*sf_get_string)(SNDFILE* sndfile, int str_type);
    int (*sf_error)(SNDFILE* sndfile);
    kwo_dlhandle dl;
};

// Libraries without a way to stop a stream early have nothing to stop.
int sf_stop_stub(SNDFILE*)
{
    return 1;
}

bool bind(sndfile_dl_t& lib)
{
    static const char* const library_names[] = {"libsndfile", "libsndfile-1", nullptr};
    static const kwo_dlfunction_info functions[] = {
        {"sf_open_virtual", kwo_as_dlptr(sf_open_virtual), nullptr},
        {"sf_stop", nullptr, kwo_as_dlptr(sf_stop_stub)},
        {"sf_close", kwo_as_dlptr(sf_close), nullptr},
        {"sf_format_check", kwo_as_dlptr(sf_format_check), nullptr},
        {"sf_command", kwo_as_dlptr(sf_command), nullptr},
        {"sf_read_int", kwo_as_dlptr(sf_read_int), nullptr},
        {"sf_write_int", kwo_as_dlptr(sf_write_int), nullptr},
        {"sf_seek", kwo_as_dlptr(sf_seek), nullptr},
        {"sf_strerror", kwo_as_dlptr(sf_strerror), nullptr},
        {"sf_read_double", kwo_as_dlptr(sf_read_double), nullptr},
        {"sf_get_string", kwo_as_dlptr(sf_get_string), nullptr},
        {"sf_error", kwo_as_dlptr(sf_error), nullptr},
        {"sf_open", kwo_as_dlptr(sf_open), nullptr},
        {"sf_error_number", kwo_as_dlptr(sf_error_number), nullptr},
        {nullptr, nullptr, nullptr},
    };
    kwo_dlptr f[14];
    if (kwo_open_dllibrary(1, "libsndfile library", library_names, functions, f, &lib.dl))
        return false;
    kwo_take_dlptr(lib.sf_open_virtual, f[0]);
    kwo_take_dlptr(lib.sf_stop, f[1]);
    kwo_take_dlptr(lib.sf_close, f[2]);
    kwo_take_dlptr(lib.sf_format_check, f[3]);
    kwo_take_dlptr(lib.sf_command, f[4]);
    kwo_take_dlptr(lib.sf_read_int, f[5]);
    kwo_take_dlptr(lib.sf_write_int, f[6]);
    kwo_take_dlptr(lib.sf_seek, f[7]);
    kwo_take_dlptr(lib.sf_strerror, f[8]);
    kwo_take_dlptr(lib.sf_read_double, f[9]);
    kwo_take_dlptr(lib.sf_get_string, f[10]);
    kwo_take_dlptr(lib.sf_error, f[11]);
    kwo_take_dlptr(lib.sf_open, f[12]);
    kwo_take_dlptr(lib.sf_error_number, f[13]);
    return true;
}

struct sndfile_priv_t {
    SNDFILE* sf_file;
    SF_INFO sf_info;
    sndfile_dl_t sndfile_dl;
    bool loaded;
    bool float_data;  // read through doubles: libsndfile's own integer scaling follows the peak
    char log_buffer[k_log_bytes];
    size_t log_buffer_ptr;  // how much of the log has been shown
    const char* refusal;    // why the file was not handed to the library, if it was not
    bool seek_failed;       // the library wanted to move on a stream that can't
    bool io_failed;         // some output never reached the file
    zuv_uint64_t samples_written;
};

sndfile_priv_t& priv(zuv_format_t* ft)
{
    return kwo_priv<sndfile_priv_t>(ft);
}

// ------------------------------------------------------- format code maps

struct type_code {
    const char* name;
    int code;
};

// File type names (and extensions) to libsndfile's containers; the PARIS
// byte orders and two headerless codings included.
const type_code format_map[] = {
    {"aif", SF_FORMAT_AIFF},
    {"aiff", SF_FORMAT_AIFF},
    {"wav", SF_FORMAT_WAV},
    {"au", SF_FORMAT_AU},
    {"snd", SF_FORMAT_AU},
    {"caf", SF_FORMAT_CAF},
    {"flac", SF_FORMAT_FLAC},
    {"wve", SF_FORMAT_WVE},
    {"ogg", SF_FORMAT_OGG},
    {"svx", SF_FORMAT_SVX},
    {"8svx", SF_FORMAT_SVX},
    {"paf", SF_ENDIAN_BIG | SF_FORMAT_PAF},
    {"fap", SF_ENDIAN_LITTLE | SF_FORMAT_PAF},
    {"gsm", SF_FORMAT_RAW | SF_FORMAT_GSM610},
    {"nist", SF_FORMAT_NIST},
    {"sph", SF_FORMAT_NIST},
    {"ircam", SF_FORMAT_IRCAM},
    {"sf", SF_FORMAT_IRCAM},
    {"voc", SF_FORMAT_VOC},
    {"w64", SF_FORMAT_W64},
    {"raw", SF_FORMAT_RAW},
    {"mat4", SF_FORMAT_MAT4},
    {"mat5", SF_FORMAT_MAT5},
    {"mat", SF_FORMAT_MAT4},
    {"pvf", SF_FORMAT_PVF},
    {"sds", SF_FORMAT_SDS},
    {"sd2", SF_FORMAT_SD2},
    {"vox", SF_FORMAT_RAW | SF_FORMAT_VOX_ADPCM},
    {"xi", SF_FORMAT_XI},
};

// The container named by a type name or a file name: the text after the
// last '.' (or all of it), at most 15 characters, any case; 0 when unknown.
int container_of(const char* name)
{
    const char* dot = strrchr(name, '.');
    std::string key = dot ? dot + 1 : name;
    key.resize(std::min<size_t>(key.size(), 15));
    for (char& c : key)
        c = (char)tolower((unsigned char)c);
    for (const type_code& entry : format_map)
        if (key == entry.name)
            return entry.code;
    return 0;
}

// libsndfile's coding for an encoding and size; 0 for none.
int subtype_of(zuv_encoding_t encoding, unsigned size)
{
    switch (encoding) {
    case ZUV_ENCODING_ULAW: return size == 8 ? SF_FORMAT_ULAW : 0;
    case ZUV_ENCODING_ALAW: return size == 8 ? SF_FORMAT_ALAW : 0;
    case ZUV_ENCODING_SIGN2:
    case ZUV_ENCODING_FLAC:
        switch (size) {
        case 8: return SF_FORMAT_PCM_S8;
        case 16: return SF_FORMAT_PCM_16;
        case 24: return SF_FORMAT_PCM_24;
        case 32: return SF_FORMAT_PCM_32;
        default: return 0;
        }
    case ZUV_ENCODING_UNSIGNED: return size == 8 ? SF_FORMAT_PCM_U8 : 0;
    case ZUV_ENCODING_FLOAT: return size == 32 ? SF_FORMAT_FLOAT : size == 64 ? SF_FORMAT_DOUBLE : 0;
    // These codings have no sample size: the size that stands in for one
    // (the signal's precision) tells nothing.
    case ZUV_ENCODING_GSM: return SF_FORMAT_GSM610;
    case ZUV_ENCODING_DWVWN: return SF_FORMAT_DWVW_N;
    case ZUV_ENCODING_G721: return size == 4 ? SF_FORMAT_G721_32 : 0;
    case ZUV_ENCODING_G723: return size == 3 ? SF_FORMAT_G723_24 : size == 5 ? SF_FORMAT_G723_40 : 0;
    case ZUV_ENCODING_IMA_ADPCM: return size == 4 ? SF_FORMAT_IMA_ADPCM : 0;
    case ZUV_ENCODING_MS_ADPCM: return size == 4 ? SF_FORMAT_MS_ADPCM : 0;
    case ZUV_ENCODING_OKI_ADPCM: return size == 4 ? SF_FORMAT_VOX_ADPCM : 0;
    case ZUV_ENCODING_DPCM: return size == 8 ? SF_FORMAT_DPCM_8 : size == 16 ? SF_FORMAT_DPCM_16 : 0;
    case ZUV_ENCODING_DWVW:
        switch (size) {
        case 12: return SF_FORMAT_DWVW_12;
        case 16: return SF_FORMAT_DWVW_16;
        case 24: return SF_FORMAT_DWVW_24;
        default: return 0;
        }
    default: return 0;
    }
}

// The encoding and size of a file's coding; false for codings this library
// has no encoding for.
bool encoding_of(int format, zuv_encoding_t* encoding, unsigned* size)
{
    const bool flac = (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC;
    auto set = [&](zuv_encoding_t e, unsigned s) {
        *encoding = e;
        *size = s;
        return true;
    };
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8: return set(flac ? ZUV_ENCODING_FLAC : ZUV_ENCODING_SIGN2, 8);
    case SF_FORMAT_PCM_16: return set(flac ? ZUV_ENCODING_FLAC : ZUV_ENCODING_SIGN2, 16);
    case SF_FORMAT_PCM_24: return set(flac ? ZUV_ENCODING_FLAC : ZUV_ENCODING_SIGN2, 24);
    case SF_FORMAT_PCM_32: return set(ZUV_ENCODING_SIGN2, 32);
    case SF_FORMAT_PCM_U8: return set(ZUV_ENCODING_UNSIGNED, 8);
    case SF_FORMAT_FLOAT: return set(ZUV_ENCODING_FLOAT, 32);
    case SF_FORMAT_DOUBLE: return set(ZUV_ENCODING_FLOAT, 64);
    case SF_FORMAT_ULAW: return set(ZUV_ENCODING_ULAW, 8);
    case SF_FORMAT_ALAW: return set(ZUV_ENCODING_ALAW, 8);
    case SF_FORMAT_IMA_ADPCM: return set(ZUV_ENCODING_IMA_ADPCM, 4);
    case SF_FORMAT_MS_ADPCM: return set(ZUV_ENCODING_MS_ADPCM, 4);
    case SF_FORMAT_GSM610: return set(ZUV_ENCODING_GSM, 0);
    case SF_FORMAT_VOX_ADPCM: return set(ZUV_ENCODING_OKI_ADPCM, 4);
    case SF_FORMAT_G721_32: return set(ZUV_ENCODING_G721, 4);
    case SF_FORMAT_G723_24: return set(ZUV_ENCODING_G723, 3);
    case SF_FORMAT_G723_40: return set(ZUV_ENCODING_G723, 5);
    case SF_FORMAT_DWVW_12: return set(ZUV_ENCODING_DWVW, 12);
    case SF_FORMAT_DWVW_16: return set(ZUV_ENCODING_DWVW, 16);
    case SF_FORMAT_DWVW_24: return set(ZUV_ENCODING_DWVW, 24);
    case SF_FORMAT_DWVW_N: return set(ZUV_ENCODING_DWVWN, 0);
    case SF_FORMAT_DPCM_8: return set(ZUV_ENCODING_DPCM, 8);
    case SF_FORMAT_DPCM_16: return set(ZUV_ENCODING_DPCM, 16);
    default: return false;
    }
}

bool is_float_coding(int format)
{
    const int subtype = format & SF_FORMAT_SUBMASK;
    return subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE;
}

// ------------------------------------------------------------- virtual I/O

zuv_format_t* format_of(void* user_data)
{
    return static_cast<zuv_format_t*>(user_data);
}

// Output that could not be written (now or when the stream buffer is
// flushed by a seek) is remembered: the library goes on without a word, and
// the close must not then pass for a success.
void note_io_failure(zuv_format_t* ft)
{
    if (ft->mode == 'w')
        kwo_priv<sndfile_priv_t>(ft).io_failed = true;
}

sf_count_t vio_get_filelen(void* user_data)
{
    zuv_format_t* ft = format_of(user_data);
    if (kwo_flush(ft)) {
        kwo_fail_errno(ft, errno, "%s", strerror(errno));
        note_io_failure(ft);
    }
    return (sf_count_t)kwo_filelength(ft);
}

// A stream that can't seek can still stay where it is, and an input can go
// forward by reading; any other move is refused and remembered, since the
// library carries on as if it had been made.
sf_count_t vio_seek(sf_count_t offset, int whence, void* user_data)
{
    zuv_format_t* ft = format_of(user_data);
    if (!ft->seekable) {
        const auto here = (sf_count_t)kwo_tell(ft);
        const sf_count_t target = whence == SEEK_SET ? offset : whence == SEEK_CUR ? here + offset : -1;
        if (target == here)
            return here;
        if (target > here && ft->mode == 'r' && !kwo_seeki(ft, target - here, SEEK_CUR))
            return (sf_count_t)kwo_tell(ft);
        kwo_priv<sndfile_priv_t>(ft).seek_failed = true;
        return -1;
    }
    if (kwo_seeki(ft, offset, whence)) {
        note_io_failure(ft);
        return -1;
    }
    return (sf_count_t)kwo_tell(ft);
}

sf_count_t vio_read(void* ptr, sf_count_t count, void* user_data)
{
    return count <= 0 ? 0 : (sf_count_t)kwo_readbuf(format_of(user_data), ptr, (size_t)count);
}

sf_count_t vio_write(const void* ptr, sf_count_t count, void* user_data)
{
    zuv_format_t* ft = format_of(user_data);
    if (count <= 0)
        return 0;
    const size_t written = kwo_writebuf(ft, ptr, (size_t)count);
    if (written < (size_t)count)
        note_io_failure(ft);
    return (sf_count_t)written;
}

sf_count_t vio_tell(void* user_data)
{
    return (sf_count_t)kwo_tell(format_of(user_data));
}

SF_VIRTUAL_IO virtual_io = {vio_get_filelen, vio_seek, vio_read, vio_write, vio_tell};

// The name of the type's container: the type's own, or for the pseudo type the file's.
const char* container_name(const zuv_format_t* ft)
{
    return strcmp(ft->filetype, "sndfile") ? ft->filetype : ft->filename;
}

// Sound Designer II keeps its parameters in a resource fork, which libsndfile
// finds beside the data under a name of its own: such a file is opened by
// its name and not through the stream.
bool needs_own_file(const zuv_format_t* ft)
{
    return (container_of(container_name(ft)) & SF_FORMAT_TYPEMASK) == SF_FORMAT_SD2;
}

SNDFILE* open_file(zuv_format_t* ft, int mode, SF_INFO* info)
{
    const sndfile_dl_t& lib = kwo_priv<sndfile_priv_t>(ft).sndfile_dl;
    if (!needs_own_file(ft))
        return lib.sf_open_virtual(&virtual_io, mode, info, ft);
    if (ft->io_type != kwo_io_file || !ft->seekable || !strcmp(ft->filename, "-")) {
        kwo_priv<sndfile_priv_t>(ft).refusal = "Sound Designer II data can only be used as a named file";
        return nullptr;
    }
    return lib.sf_open(ft->filename, mode, info);
}

// --------------------------------------------------------------------- log

// Shows what the library has added to its log since the last look: its
// warnings as warnings, the rest as debug lines.
void drain_log(zuv_format_t* ft)
{
    sndfile_priv_t& p = priv(ft);
    p.sndfile_dl.sf_command(p.sf_file, SFC_GET_LOG_INFO, p.log_buffer, sizeof p.log_buffer);
    p.log_buffer[sizeof p.log_buffer - 1] = '\0';
    const size_t length = strlen(p.log_buffer);
    static const char warning[] = "*** Warning : ";
    for (size_t at = std::min(p.log_buffer_ptr, length); at < length;) {
        const char* line = p.log_buffer + at;
        const size_t line_length = strcspn(line, "\n");
        if (!strncmp(line, warning, sizeof warning - 1))
            kwo_warn("`%s': %.*s", ft->filename, (int)(line_length - (sizeof warning - 1)),
                     line + sizeof warning - 1);
        else if (line_length)
            kwo_debug("`%s': %.*s", ft->filename, (int)line_length, line);
        at += line_length + (line[line_length] == '\n');
    }
    p.log_buffer_ptr = length;
}

// ----------------------------------------------------------- common start

// Binds the library and fills in the stream description libsndfile is given.
int start(zuv_format_t* ft)
{
    sndfile_priv_t& p = priv(ft);
    const unsigned size =
        ft->encoding.bits_per_sample ? ft->encoding.bits_per_sample : ft->signal.precision;
    const int subtype = subtype_of(ft->encoding.encoding, size);
    if (!bind(p.sndfile_dl))
        return kwo_fail_eof(ft, ZUV_EOF, "the libsndfile library could not be bound");
    p.loaded = true;

    memset(&p.sf_info, 0, sizeof p.sf_info);
    if (subtype)
        p.sf_info.format = subtype | container_of(container_name(ft));
    p.sf_info.samplerate = (int)std::min<double>(ft->signal.rate, INT32_MAX);
    p.sf_info.channels = (int)std::min<unsigned>(ft->signal.channels, INT32_MAX);
    if (ft->signal.channels)
        p.sf_info.frames = (sf_count_t)std::min<zuv_uint64_t>(ft->signal.length / ft->signal.channels,
                                                              (zuv_uint64_t)SF_COUNT_MAX);
    return ZUV_SUCCESS;
}

void release(zuv_format_t* ft)
{
    sndfile_priv_t& p = priv(ft);
    if (p.sf_file) {
        p.sndfile_dl.sf_close(p.sf_file);
        p.sf_file = nullptr;
    }
    if (p.loaded)
        kwo_close_dllibrary(p.sndfile_dl.dl);
    p.loaded = false;
}

// A failed open: the library's word for it, its log, and nothing held.
int fail_open(zuv_format_t* ft)
{
    sndfile_priv_t& p = priv(ft);
    kwo_fail_errno(ft, ZUV_EOF, "%.255s", p.refusal ? p.refusal : p.sndfile_dl.sf_strerror(nullptr));
    drain_log(ft);
    release(ft);
    return ZUV_EOF;
}

// ------------------------------------------------------------------ reading

const struct {
    int id;
    const char* key;
} k_string_keys[] = {
    {SF_STR_TITLE, "Title"},         {SF_STR_ARTIST, "Artist"},   {SF_STR_ALBUM, "Album"},
    {SF_STR_DATE, "Year"},           {SF_STR_GENRE, "Genre"},     {SF_STR_TRACKNUMBER, "Tracknumber"},
    {SF_STR_COMMENT, "Comment"},     {SF_STR_COPYRIGHT, "Copyright"}, {SF_STR_LICENSE, "License"},
    {SF_STR_SOFTWARE, "Software"},
};

void take_comments(zuv_format_t* ft)
{
    sndfile_priv_t& p = priv(ft);
    for (const auto& entry : k_string_keys) {
        const char* value = p.sndfile_dl.sf_get_string(p.sf_file, entry.id);
        if (value && *value) {
            const std::string comment = std::string(entry.key) + "=" + value;
            zuv_append_comment(&ft->oob.comments, comment.c_str());
        }
    }
}

// The user's value where one was given, with a word when it differs from the file's.
template <class T>
T merged(zuv_format_t* ft, T user, T file, const char* what)
{
    if (!user)
        return file;
    if (file && user != file)
        kwo_warn("`%s': overriding %s", ft->filename, what);
    return user;
}

int startread(zuv_format_t* ft)
{
    sndfile_priv_t& p = priv(ft);
    // The library finds its way through a file by its length and by going
    // back and forth; on a pipe it would take the data for empty or damaged.
    if (!ft->seekable)
        return kwo_fail_eof(ft, ZUV_EPERM, "this type can only be read from an input that can seek");
    if (start(ft))
        return ZUV_EOF;

    // libsndfile opens headerless data only when it is told its rate.
    const bool raw = (p.sf_info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RAW;
    if (raw && !ft->signal.rate) {
        kwo_warn("`%s': sample rate not specified; trying 8kHz", ft->filename);
        p.sf_info.samplerate = 8000;
    }
    if (raw && !p.sf_info.channels)
        p.sf_info.channels = 1;

    p.sf_file = open_file(ft, SFM_READ, &p.sf_info);
    if (!p.sf_file)
        return fail_open(ft);
    drain_log(ft);

    zuv_encoding_t encoding;
    unsigned size;
    if (!encoding_of(p.sf_info.format, &encoding, &size)) {
        const int format = p.sf_info.format;
        release(ft);
        return kwo_fail_eof(ft, ZUV_EFMT, "unsupported sndfile encoding %#x", format);
    }
    p.float_data = is_float_coding(p.sf_info.format);

    const unsigned file_channels = (unsigned)std::max(p.sf_info.channels, 0);
    const zuv_rate_t file_rate = raw && !ft->signal.rate ? 8000 : (zuv_rate_t)p.sf_info.samplerate;
    ft->signal.channels = merged(ft, ft->signal.channels, file_channels, "number of channels");
    ft->signal.rate = merged(ft, ft->signal.rate, file_rate, "sample rate");
    ft->encoding.encoding = merged(ft, ft->encoding.encoding, encoding, "encoding type");
    if (ft->encoding.bits_per_sample && size && ft->encoding.bits_per_sample != size)
        kwo_warn("`%s': overriding encoding size", ft->filename);
    ft->encoding.bits_per_sample = size;

    // A length past what 64 bits count is as good as unknown (a stream of no end).
    const zuv_uint64_t frames = p.sf_info.frames > 0 ? (zuv_uint64_t)p.sf_info.frames : 0;
    ft->signal.length =
        frames < SF_COUNT_MAX && file_channels && frames <= ZUV_IGNORE_LENGTH / 2 / file_channels
            ? frames * file_channels
            : 0;

    if (!zuv_precision(ft->encoding.encoding, ft->encoding.bits_per_sample)) {
        release(ft);
        return kwo_fail_eof(ft, EINVAL, "invalid format for this file type");
    }
    take_comments(ft);
    return ZUV_SUCCESS;
}

// Floating-point data as internal samples at full scale, clipped and counted.
size_t read_float_data(zuv_format_t* ft, zuv_sample_t* buf, size_t len)
{
    sndfile_priv_t& p = priv(ft);
    double values[1024];
    const size_t per_call = sizeof values / sizeof *values / p.sf_info.channels * p.sf_info.channels;
    size_t done = 0;
    while (done < len) {
        const size_t want = std::min(len - done, per_call);
        const sf_count_t got = p.sndfile_dl.sf_read_double(p.sf_file, values, (sf_count_t)want);
        if (got <= 0)
            break;
        // Single-precision values convert as this library's own float readers convert them.
        zuv_sample_t* out = buf + done;
        if (ft->encoding.bits_per_sample == 32)
            for (sf_count_t i = 0; i < got; ++i)
                out[i] = ZUV_FLOAT_32BIT_TO_SAMPLE((float)values[i], ft->clips);
        else
            for (sf_count_t i = 0; i < got; ++i)
                out[i] = ZUV_FLOAT_64BIT_TO_SAMPLE(values[i], ft->clips);
        done += (size_t)got;
        if ((size_t)got < want)
            break;
    }
    return done;
}

size_t read_samples(zuv_format_t* ft, zuv_sample_t* buf, size_t len)
{
    sndfile_priv_t& p = priv(ft);
    // The library reads whole frames of the file's channels only.
    len -= len % (size_t)p.sf_info.channels;
    if (!len)
        return 0;
    ft->zuv_errno = 0;
    size_t done;
    if (p.float_data) {
        done = read_float_data(ft, buf, len);
    } else {
        const sf_count_t got = p.sndfile_dl.sf_read_int(p.sf_file, buf, (sf_count_t)len);
        done = got > 0 ? (size_t)got : 0;
    }
    if (done < len && p.sndfile_dl.sf_error(p.sf_file)) {
        kwo_fail_errno(ft, ft->zuv_errno ? ft->zuv_errno : ZUV_EFMT, "%.255s",
                       p.sndfile_dl.sf_strerror(p.sf_file));
        return 0;
    }
    return done;
}

// ------------------------------------------------------------------ writing

// The first of the library's usual codings for the requested container.
int simple_format_for(const sndfile_dl_t& lib, int container)
{
    int count = 0;
    lib.sf_command(nullptr, SFC_GET_SIMPLE_FORMAT_COUNT, &count, sizeof count);
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO info;
        info.format = i;
        lib.sf_command(nullptr, SFC_GET_SIMPLE_FORMAT, &info, sizeof info);
        if ((info.format & SF_FORMAT_TYPEMASK) == container)
            return info.format;
    }
    return 0;
}

int startwrite(zuv_format_t* ft)
{
    sndfile_priv_t& p = priv(ft);
    if (start(ft))
        return ZUV_EOF;

    if (!p.sndfile_dl.sf_format_check(&p.sf_info)) {
        const int wanted = p.sf_info.format & SF_FORMAT_TYPEMASK;
        if (const int simple = simple_format_for(p.sndfile_dl, wanted))
            p.sf_info.format = simple;
        if (!p.sndfile_dl.sf_format_check(&p.sf_info)) {
            kwo_fail("cannot find a usable output encoding");
            release(ft);
            return kwo_fail_eof(ft, ZUV_EFMT, "cannot find a usable output encoding");
        }
        if ((p.sf_info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_RAW)
            kwo_warn("cannot use desired output encoding, choosing default");
    }

    p.sf_file = open_file(ft, SFM_WRITE, &p.sf_info);
    if (!p.sf_file)
        return fail_open(ft);
    drain_log(ft);
    if (p.seek_failed) {
        release(ft);
        return kwo_fail_eof(ft, ZUV_EPERM, "this type can only be written to an output that can seek");
    }
    if (is_float_coding(p.sf_info.format))
        p.sndfile_dl.sf_command(p.sf_file, SFC_SET_SCALE_INT_FLOAT_WRITE, nullptr, SF_TRUE);
    return ZUV_SUCCESS;
}

size_t write_samples(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    sndfile_priv_t& p = priv(ft);
    ft->zuv_errno = 0;
    const sf_count_t put = p.sndfile_dl.sf_write_int(p.sf_file, buf, (sf_count_t)len);
    const size_t done = put > 0 ? (size_t)put : 0;
    p.samples_written += done;
    // A short write is a failure of the output, not the end of it.
    if (done < len)
        kwo_fail_errno(ft, ft->zuv_errno ? ft->zuv_errno : EIO, "%.255s",
                       p.sndfile_dl.sf_strerror(p.sf_file));
    return done;
}

// ------------------------------------------------------- seeking, stopping

int seek(zuv_format_t* ft, zuv_uint64_t offset)
{
    sndfile_priv_t& p = priv(ft);
    const sf_count_t frame = (sf_count_t)(offset / ft->signal.channels);
    if (p.sndfile_dl.sf_seek(p.sf_file, frame, SEEK_SET) < 0)
        return kwo_fail_eof(ft, ZUV_EOF, "%.255s", p.sndfile_dl.sf_strerror(p.sf_file));
    return ZUV_SUCCESS;
}

// 24-bit PARIS data is stored in blocks of 10 frames, and libsndfile fills
// the rest of a last block with whatever its buffer held: end on a whole
// block of silence instead.
void complete_paris_block(zuv_format_t* ft)
{
    sndfile_priv_t& p = priv(ft);
    if ((p.sf_info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_PAF ||
        (p.sf_info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_24)
        return;
    const zuv_uint64_t frames = p.samples_written / (unsigned)p.sf_info.channels;
    const size_t missing = (size_t)((10 - frames % 10) % 10) * (unsigned)p.sf_info.channels;
    static const int silence[10 * 16] = {};
    for (size_t left = missing; left;) {
        const size_t n = std::min(left, std::size(silence) / (unsigned)p.sf_info.channels *
                                            (unsigned)p.sf_info.channels);
        if (p.sndfile_dl.sf_write_int(p.sf_file, silence, (sf_count_t)n) != (sf_count_t)n)
            break;
        left -= n;
    }
}

int stop(zuv_format_t* ft)
{
    sndfile_priv_t& p = priv(ft);
    int result = ZUV_SUCCESS;
    if (p.sf_file) {
        if (ft->mode == 'w')
            complete_paris_block(ft);
        p.sndfile_dl.sf_stop(p.sf_file);
        drain_log(ft);
        // Closing a written file writes its final header, which may mean going back.
        const int status = p.sndfile_dl.sf_close(p.sf_file);
        p.sf_file = nullptr;
        if (ft->mode == 'w' && p.seek_failed)
            result = kwo_fail_eof(ft, ZUV_EPERM, "this type can only be written to an output that can seek");
        else if (ft->mode == 'w' && p.io_failed)
            result = ZUV_EOF;  // what failed is recorded already
        else if (ft->mode == 'w' && status)
            result = kwo_fail_eof(ft, EIO, "%.255s", p.sndfile_dl.sf_error_number(status));
    }
    release(ft);
    return result;
}

}  // namespace

const zuv_format_handler_t* kwo_sndfile_format_fn(void)
{
    static const char* const names[] = {"sndfile", "sds", nullptr};
    static const unsigned write_formats[] = {
        ZUV_ENCODING_SIGN2, 16, 24, 32, 8, 0,
        ZUV_ENCODING_UNSIGNED, 8, 0,
        ZUV_ENCODING_FLOAT, 32, 64, 0,
        ZUV_ENCODING_ALAW, 8, 0,
        ZUV_ENCODING_ULAW, 8, 0,
        ZUV_ENCODING_IMA_ADPCM, 4, 0,
        ZUV_ENCODING_MS_ADPCM, 4, 0,
        ZUV_ENCODING_OKI_ADPCM, 4, 0,
        ZUV_ENCODING_GSM, 0,
        0};
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "Pseudo format to use libsndfile",
        .names = names,
        .startread = startread,
        .read = read_samples,
        .stopread = stop,
        .startwrite = startwrite,
        .write = write_samples,
        .stopwrite = stop,
        .seek = seek,
        .write_formats = write_formats,
        .priv_size = sizeof(sndfile_priv_t),
    };
    return &handler;
}
