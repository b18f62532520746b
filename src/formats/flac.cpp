// FLAC files through libFLAC's stream decoder and encoder. Both work on the
// instance's byte stream through callbacks, so pipes and memory streams
// serve as well as files.
#include "zuv_i.h"

#include <FLAC/metadata.h>
#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>

namespace {

// Also the level used when none was asked for.
constexpr int max_compression_level = 8;

// State shared between the handler's calls and the libFLAC callbacks, which get the format
// instance as client data and find this through it. Reading uses the request and leftover fields,
// writing the encoder fields; the four stream parameters serve both.
struct flac_priv_t {
    // When reading, this and the next three come from STREAMINFO, and decoder_write holds each
    // frame against the first three.
    unsigned bits_per_sample;
    unsigned channels;
    unsigned sample_rate;
    zuv_uint64_t total_samples;  // frames per channel

    // Reading: the decoder's write callback fills the current request and
    // keeps what is left of a block for the next one.
    zuv_sample_t* req_buffer;
    // Samples over all channels still missing from the current request, not frames.
    size_t number_of_requested_samples;
    // Interleaved rest of the last decoded block, owned; take_leftover serves it before more is
    // decoded.
    zuv_sample_t* leftover_buf;
    unsigned number_of_leftover_samples;
    FLAC__StreamDecoder* decoder;
    bool eof;
    // seek just records the target; the next read carries it out.
    bool seek_pending;
    zuv_uint64_t seek_offset;
    // Bytes read since the decoder last found a frame or a metadata block:
    // input that never yields one is not a FLAC stream, however long it is.
    zuv_uint64_t bytes_without_frame;
    unsigned warned_errors;  // one warning for each kind of damage is enough

    // Writing.
    FLAC__int32* decoded_samples;
    // Capacity of decoded_samples, not the number of samples in it at the moment.
    unsigned number_of_samples;
    FLAC__StreamEncoder* encoder;
    // Room for the two blocks startwrite can add: a seek table and the comments. They are owned
    // here, and the first num_metadata entries are in use.
    FLAC__StreamMetadata* metadata[2];
    unsigned num_metadata;
};

// client_data is the instance that was given to libFLAC when the stream was set up.
flac_priv_t& priv_of(void* client_data)
{
    return kwo_priv<flac_priv_t>(static_cast<zuv_format_t*>(client_data));
}

zuv_format_t* format_of(void* client_data)
{
    return static_cast<zuv_format_t*>(client_data);
}

// ------------------------------------------------------- decoder callbacks

// More than the largest metadata block (16 MiB) and the largest frame.
constexpr zuv_uint64_t k_max_bytes_without_frame = zuv_uint64_t{32} << 20;

// Supplies the decoder with input and keeps count of what it has swallowed without finding
// anything. decoder_metadata and decoder_write set the count back to zero, so the limit applies to
// one unbroken stretch of useless input.
FLAC__StreamDecoderReadStatus decoder_read(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                           size_t* bytes, void* client_data)
{
    zuv_format_t* ft = format_of(client_data);
    flac_priv_t& p = priv_of(client_data);
    // Without room in the buffer nothing can be read, and a result of zero bytes would look like
    // the end of the stream.
    if (*bytes == 0)
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    if (p.bytes_without_frame > k_max_bytes_without_frame) {
        kwo_fail_errno(ft, ZUV_EHDR, "no FLAC frame found in %lu MiB of input",
                       (unsigned long)(k_max_bytes_without_frame >> 20));
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
    *bytes = kwo_readbuf(ft, buffer, *bytes);
    p.bytes_without_frame += *bytes;
    // Tested before the zero-byte case, so that a failed read is reported as a failure and not as
    // the end.
    if (kwo_error(ft))
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    if (*bytes == 0)
        return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderSeekStatus decoder_seek(const FLAC__StreamDecoder*,
                                           FLAC__uint64 absolute_byte_offset, void* client_data)
{
    if (kwo_seeki(format_of(client_data), static_cast<int64_t>(absolute_byte_offset), SEEK_SET))
        return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
}

FLAC__StreamDecoderTellStatus decoder_tell(const FLAC__StreamDecoder*,
                                           FLAC__uint64* absolute_byte_offset, void* client_data)
{
    // The signed type makes a failed position show up as negative.
    const auto position = static_cast<int64_t>(kwo_tell(format_of(client_data)));
    if (position < 0)
        return FLAC__STREAM_DECODER_TELL_STATUS_ERROR;
    *absolute_byte_offset = static_cast<FLAC__uint64>(position);
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderLengthStatus decoder_length(const FLAC__StreamDecoder*,
                                               FLAC__uint64* stream_length, void* client_data)
{
    *stream_length = kwo_filelength(format_of(client_data));
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}

FLAC__bool decoder_eof(const FLAC__StreamDecoder*, void* client_data)
{
    return kwo_eof(format_of(client_data)) != 0;
}

// Copies the comments of the first such block to the instance. If comments are there already, the
// block is left out with a warning.
void take_vorbis_comments(zuv_format_t* ft, const FLAC__StreamMetadata_VorbisComment& block)
{
    if (block.num_comments == 0)
        return;
    if (ft->oob.comments) {
        kwo_warn("multiple Vorbis comment block ignored");
        return;
    }
    for (FLAC__uint32 i = 0; i < block.num_comments; ++i) {
        // Entries are counted bytes, not terminated texts.
        const FLAC__StreamMetadata_VorbisComment_Entry& entry = block.comments[i];
        const std::string text(reinterpret_cast<const char*>(entry.entry), entry.length);
        zuv_append_comment(&ft->oob.comments, text.c_str());
    }
}

// Receives every metadata block, as startread asks for all of them. Stream information and
// comments are used; the other types merely prove that the input is FLAC.
void decoder_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata,
                      void* client_data)
{
    zuv_format_t* ft = format_of(client_data);
    flac_priv_t& p = priv_of(client_data);
    p.bytes_without_frame = 0;
    if (metadata->type == FLAC__METADATA_TYPE_STREAMINFO) {
        const FLAC__StreamMetadata_StreamInfo& info = metadata->data.stream_info;
        p.bits_per_sample = info.bits_per_sample;
        p.channels = info.channels;
        p.sample_rate = info.sample_rate;
        p.total_samples = info.total_samples;
    } else if (metadata->type == FLAC__METADATA_TYPE_VORBIS_COMMENT) {
        take_vorbis_comments(ft, metadata->data.vorbis_comment);
    }
}

// The decoder goes on past damage by looking for the next frame, so damage
// (a truncated or corrupted stream) is a warning: what decodes is kept.
void decoder_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status,
                   void* client_data)
{
    flac_priv_t& p = priv_of(client_data);
    // One bit for each kind of status, so status 2 sets bit value 4. The mask keeps the shift
    // within the width of the type.
    const unsigned kind = 1u << (static_cast<unsigned>(status) & 31);
    if (!(p.warned_errors & kind))
        kwo_warn("`%s': %s", format_of(client_data)->filename, FLAC__StreamDecoderErrorStatusString[status]);
    p.warned_errors |= kind;
}

// Channel c of frames [first, first + count) of a decoded block, interleaved
// into dest as internal samples. Every sample size is scaled up to full
// scale by the same left shift (24 for 8 bits, 16 for 16 bits, ...).
void interleave(const FLAC__int32* const channel_data[], unsigned channels, unsigned bits,
                unsigned first, unsigned count, zuv_sample_t* dest)
{
    // bits must lie between 1 and 32, or the shift would be out of range.
    const unsigned shift = 32 - bits;
    for (unsigned frame = first; frame < first + count; ++frame)
        for (unsigned c = 0; c < channels; ++c)
            *dest++ = static_cast<zuv_sample_t>(static_cast<zuv_uint32_t>(channel_data[c][frame])
                                                << shift);
}

// Called by libFLAC with one decoded block while read_samples or a seek is running. It copies what
// the request still wants straight to the caller's buffer and stores the remainder of the block
// for the next read.
FLAC__StreamDecoderWriteStatus decoder_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                             const FLAC__int32* const buffer[], void* client_data)
{
    zuv_format_t* ft = format_of(client_data);
    flac_priv_t& p = priv_of(client_data);
    p.bytes_without_frame = 0;
    const FLAC__FrameHeader& header = frame->header;
    // The copying below relies on the header's channel count and sample size, so a frame that
    // differs ends the decoding.
    if (header.bits_per_sample != p.bits_per_sample || header.channels != p.channels ||
        header.sample_rate != p.sample_rate) {
        kwo_fail_errno(ft, ZUV_EINVAL, "FLAC ERROR: parameters differ between frame and header");
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    if (!p.req_buffer) {
        kwo_warn("FLAC ERROR: entered write callback without a buffer (ZuV bug)");
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }

    const unsigned blocksize = header.blocksize;
    const size_t block_samples = size_t{blocksize} * p.channels;
    // The whole block fits, so nothing is left over. The pointer and count move on for the next
    // block of the same request.
    if (p.number_of_requested_samples >= block_samples) {
        interleave(buffer, p.channels, p.bits_per_sample, 0, blocksize, p.req_buffer);
        p.req_buffer += block_samples;
        p.number_of_requested_samples -= block_samples;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    // A request for 1000 stereo samples against a block of 4096 frames takes 500 frames; the other
    // 3596 frames, 7192 samples, go into the leftover buffer.
    const auto frames_wanted = static_cast<unsigned>(p.number_of_requested_samples / p.channels);
    interleave(buffer, p.channels, p.bits_per_sample, 0, frames_wanted, p.req_buffer);
    const size_t taken = size_t{frames_wanted} * p.channels;
    p.req_buffer += taken;
    p.number_of_requested_samples -= taken;

    free(p.leftover_buf);
    const unsigned frames_left = blocksize - frames_wanted;
    p.number_of_leftover_samples = frames_left * p.channels;
    p.leftover_buf = kwo_valloc<zuv_sample_t>(p.number_of_leftover_samples);
    interleave(buffer, p.channels, p.bits_per_sample, frames_wanted, frames_left, p.leftover_buf);
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// ------------------------------------------------------------------ reading

void drop_leftover(flac_priv_t& p)
{
    free(p.leftover_buf);
    p.leftover_buf = nullptr;
    p.number_of_leftover_samples = 0;
}

// Can be called more than once, because the pointers are cleared after release.
void release_decoder(flac_priv_t& p)
{
    if (p.decoder) {
        FLAC__stream_decoder_delete(p.decoder);
        p.decoder = nullptr;
    }
    drop_leftover(p);
}

// Common exit for failures while opening. It releases the decoder, so startread's failure paths
// after creation need no cleanup of their own.
int fail_startread(zuv_format_t* ft, int code, const char* text)
{
    if (!ft->zuv_errno)  // a reason found on the way says more
        kwo_fail_errno(ft, code, "%s", text);
    release_decoder(kwo_priv<flac_priv_t>(ft));
    return ZUV_EOF;
}

// Creates the decoder and runs it through the metadata. By the time that returns, decoder_metadata
// has filled the stream parameters, from which the signal is then described. No audio is decoded
// yet, so decoder_write needs no buffer here.
int startread(zuv_format_t* ft)
{
    flac_priv_t& p = kwo_priv<flac_priv_t>(ft);
    kwo_debug("API version %u", static_cast<unsigned>(FLAC_API_VERSION_CURRENT));

    p.decoder = FLAC__stream_decoder_new();
    if (!p.decoder)
        return fail_startread(ft, ZUV_ENOMEM, "FLAC ERROR creating the decoder instance");
    // The outcome shows when the decoder is finished, in stopread.
    FLAC__stream_decoder_set_md5_checking(p.decoder, true);
    // By default libFLAC hands over STREAMINFO alone; the comments need this.
    FLAC__stream_decoder_set_metadata_respond_all(p.decoder);

    // Positioning is offered to the decoder only where the stream has it.
    const bool seekable = ft->seekable;
    const FLAC__StreamDecoderInitStatus status = FLAC__stream_decoder_init_stream(
        p.decoder, decoder_read, seekable ? decoder_seek : nullptr,
        seekable ? decoder_tell : nullptr, seekable ? decoder_length : nullptr,
        seekable ? decoder_eof : nullptr, decoder_write, decoder_metadata, decoder_error, ft);
    if (status != FLAC__STREAM_DECODER_INIT_STATUS_OK)
        return fail_startread(ft, ZUV_EHDR, "FLAC ERROR initialising decoder");
    if (!FLAC__stream_decoder_process_until_end_of_metadata(p.decoder))
        return fail_startread(ft, ZUV_EHDR, "FLAC ERROR whilst decoding metadata");
    // In libFLAC's list of states, those after END_OF_STREAM are errors.
    if (FLAC__stream_decoder_get_state(p.decoder) > FLAC__STREAM_DECODER_END_OF_STREAM)
        return fail_startread(ft, ZUV_EHDR, "FLAC ERROR during metadata decoding");

    ft->encoding.encoding = ZUV_ENCODING_FLAC;
    ft->encoding.bits_per_sample = p.bits_per_sample;
    // Sizes that are not whole bytes have no precision of their own.
    ft->signal.precision = p.bits_per_sample;
    ft->signal.channels = p.channels;
    ft->signal.rate = p.sample_rate;
    // Length is in samples over all channels: 44100 stereo frames give 88200. A total of zero
    // means unknown in STREAMINFO, and the length is then zero too.
    ft->signal.length = p.channels * p.total_samples;
    return ZUV_SUCCESS;
}

// Serves the request from the block left over by the last read; returns the
// samples still wanted after that.
size_t take_leftover(flac_priv_t& p, zuv_sample_t* buf, size_t len)
{
    const size_t have = p.number_of_leftover_samples;
    // Enough is left to serve the request whole. The rest moves to the front of the buffer: with
    // 7192 samples left and 1000 wanted, 6192 stay. memmove is needed as the two ranges can
    // overlap.
    if (have >= len) {
        memcpy(buf, p.leftover_buf, len * sizeof *buf);
        memmove(p.leftover_buf, p.leftover_buf + len, (have - len) * sizeof *buf);
        p.number_of_leftover_samples = static_cast<unsigned>(have - len);
        return 0;
    }
    memcpy(buf, p.leftover_buf, have * sizeof *buf);
    drop_leftover(p);
    // The decoder's next block continues right behind the samples copied here.
    p.req_buffer = buf + have;
    return len - have;
}

// Sets up the request that decoder_write fills, serves it first from a pending seek or the
// leftover, then decodes until it is met or the stream ends. Returns the samples delivered, fewer
// than len at the end or on an error.
size_t read_samples(zuv_format_t* ft, zuv_sample_t* buf, size_t len)
{
    flac_priv_t& p = kwo_priv<flac_priv_t>(ft);
    p.req_buffer = buf;
    p.number_of_requested_samples = len;

    if (p.seek_pending) {
        p.seek_pending = false;
        p.eof = false;
        // The leftover belongs to the old position and must go before the seek, during which
        // decoder_write may store a new one.
        drop_leftover(p);
        // The decoder hands over the target frame through the write callback.
        if (!FLAC__stream_decoder_seek_absolute(p.decoder, p.seek_offset / p.channels)) {
            // After a failed seek libFLAC needs a flush before it can decode again.
            FLAC__stream_decoder_flush(p.decoder);
            p.req_buffer = nullptr;
            return 0;
        }
    } else if (p.number_of_leftover_samples) {
        p.number_of_requested_samples = take_leftover(p, buf, len);
    }

    while (p.number_of_requested_samples && !p.eof) {
        const size_t wanted_before = p.number_of_requested_samples;
        if (!FLAC__stream_decoder_process_single(p.decoder))
            break;
        // A step that brought no samples is taken as the end, which also keeps the loop from
        // running on forever.
        if (p.number_of_requested_samples == wanted_before)
            p.eof = true;
    }
    // The buffer belongs to the caller, so the pointer must not outlive this call.
    p.req_buffer = nullptr;
    return len - p.number_of_requested_samples;
}

int stopread(zuv_format_t* ft)
{
    flac_priv_t& p = kwo_priv<flac_priv_t>(ft);
    // Finishing reports a checksum mismatch by returning false. That is worth a warning only if
    // reading got to the end, since the sum covers the whole stream.
    if (!FLAC__stream_decoder_finish(p.decoder) && p.eof)
        kwo_warn("decoder MD5 checksum mismatch.");
    release_decoder(p);
    return ZUV_SUCCESS;
}

// Carried out by the next read, because libFLAC delivers the target frame during the seek itself
// and there is no buffer to put it in yet. Of several seeks in a row the last one counts.
int seek(zuv_format_t* ft, zuv_uint64_t offset)
{
    flac_priv_t& p = kwo_priv<flac_priv_t>(ft);
    p.seek_offset = offset;
    p.seek_pending = true;
    return ft->mode == 'r' ? ZUV_SUCCESS : ZUV_EOF;
}

// ------------------------------------------------------- encoder callbacks

FLAC__StreamEncoderWriteStatus encoder_write(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                             size_t bytes, uint32_t, uint32_t, void* client_data)
{
    if (kwo_writebuf(format_of(client_data), buffer, bytes) != bytes)
        return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

FLAC__StreamEncoderSeekStatus encoder_seek(const FLAC__StreamEncoder*,
                                           FLAC__uint64 absolute_byte_offset, void* client_data)
{
    zuv_format_t* ft = format_of(client_data);
    // On a pipe this tells libFLAC that going back is not possible, which it does not treat as an
    // error; the header then keeps its first values.
    if (!ft->seekable)
        return FLAC__STREAM_ENCODER_SEEK_STATUS_UNSUPPORTED;
    if (kwo_seeki(ft, static_cast<int64_t>(absolute_byte_offset), SEEK_SET))
        return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
    return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus encoder_tell(const FLAC__StreamEncoder*,
                                           FLAC__uint64* absolute_byte_offset, void* client_data)
{
    zuv_format_t* ft = format_of(client_data);
    if (!ft->seekable)
        return FLAC__STREAM_ENCODER_TELL_STATUS_UNSUPPORTED;
    const auto position = static_cast<int64_t>(kwo_tell(ft));
    if (position < 0)
        return FLAC__STREAM_ENCODER_TELL_STATUS_ERROR;
    *absolute_byte_offset = static_cast<FLAC__uint64>(position);
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

// The encoder rewrites STREAMINFO and the seek table itself through the seek
// callback; nothing is left to do here.
void encoder_metadata(const FLAC__StreamEncoder*, const FLAC__StreamMetadata*, void*) {}

// ------------------------------------------------------------------ writing

void release_encoder(flac_priv_t& p)
{
    if (p.encoder) {
        FLAC__stream_encoder_delete(p.encoder);
        p.encoder = nullptr;
    }
    // The encoder goes first because it refers to these blocks while it exists.
    for (unsigned i = 0; i < p.num_metadata; ++i)
        FLAC__metadata_object_delete(p.metadata[i]);
    p.num_metadata = 0;
    free(p.decoded_samples);
    p.decoded_samples = nullptr;
    p.number_of_samples = 0;
}

// Exit for failures after the encoder has been created: records the error and releases whatever
// exists so far.
int fail_startwrite(zuv_format_t* ft, int code, const char* text)
{
    kwo_fail_errno(ft, code, "%s", text);
    release_encoder(kwo_priv<flac_priv_t>(ft));
    return ZUV_EOF;
}

// For a rate not listed here, such as 88200, startwrite turns off libFLAC's streamable subset,
// whose rules would otherwise restrict the stream.
bool is_streamable_rate(unsigned rate)
{
    static const unsigned streamable_rates[] = {8000,  16000, 22050, 24000,
                                                32000, 44100, 48000, 96000};
    for (unsigned r : streamable_rates)
        if (r == rate)
            return true;
    return false;
}

// The level asked for with -C, 8 when none was given; -1 for a bad one.
int compression_level(double compression)
{
    // Of all doubles only positive infinity is above DBL_MAX; it is the mark for no level given.
    if (compression > DBL_MAX)
        return max_compression_level;
    // Written as a negated range so that NaN, which fails every comparison, is refused too. The
    // second test refuses fractions: 5.5 differs from its floor, 5.
    if (!(compression >= 0 && compression <= max_compression_level) ||
        compression != std::floor(compression))
        return -1;
    return static_cast<int>(compression);
}

// A seek point every ten seconds, so that positioning in a long file needs
// no scan from the start.
int add_seek_table(zuv_format_t* ft, flac_priv_t& p, zuv_uint64_t frames)
{
    FLAC__StreamMetadata* table = FLAC__metadata_object_new(FLAC__METADATA_TYPE_SEEKTABLE);
    if (!table)
        return fail_startwrite(ft, ZUV_ENOMEM,
                               "FLAC ERROR creating the encoder seek table template");
    // Stored before the points are added, so that fail_startwrite frees the table if that step
    // fails.
    p.metadata[p.num_metadata++] = table;
    // Spacing in frames: 441000 at a rate of 44100.
    const auto spacing = static_cast<unsigned>(std::floor(10 * ft->signal.rate + 0.5));
    if (!FLAC__metadata_object_seektable_template_append_spaced_points_by_samples(table, spacing,
                                                                                 frames))
        return fail_startwrite(ft, ZUV_ENOMEM, "FLAC ERROR creating the encoder seek table points");
    table->is_last = false;
    return ZUV_SUCCESS;
}

// Comments are not essential: if the block cannot be made, or an entry is refused, the file is
// written without them.
void add_vorbis_comments(zuv_format_t* ft, flac_priv_t& p)
{
    FLAC__StreamMetadata* block = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
    if (!block)
        return;
    p.metadata[p.num_metadata++] = block;
    // The list ends with a null pointer.
    for (char* const* comment = ft->oob.comments; *comment; ++comment) {
        // A comment without a key still needs one to be a valid entry.
        std::string text = strchr(*comment, '=') ? *comment : std::string("Comment=") + *comment;
        FLAC__StreamMetadata_VorbisComment_Entry entry;
        entry.length = static_cast<FLAC__uint32>(text.size());
        entry.entry = reinterpret_cast<FLAC__byte*>(text.data());
        // The last argument makes libFLAC copy the entry, which it must, as text is gone at the
        // end of this round.
        if (!FLAC__metadata_object_vorbiscomment_append_comment(block, entry, true))
            kwo_debug("comment `%s' is no valid Vorbis comment; left out", text.c_str());
    }
}

// Checks level and rate, configures the encoder, attaches the metadata and then opens the stream.
// libFLAC takes settings and metadata only before the stream is opened, so additions belong above
// that call.
int startwrite(zuv_format_t* ft)
{
    flac_priv_t& p = kwo_priv<flac_priv_t>(ft);

    // Level and rate are checked before anything is allocated, so these two failures need no
    // release.
    const int level = compression_level(ft->encoding.compression);
    if (level < 0) {
        return kwo_fail_eof(ft, ZUV_EINVAL, "FLAC compression level must be a whole number from 0 to %i",
                       max_compression_level);
    }

    // The stream format has no room for other rates.
    if (!(ft->signal.rate >= 1 && ft->signal.rate <= 655350)) {
        return kwo_fail_eof(ft, ZUV_EINVAL, "FLAC can't encode at %gHz", ft->signal.rate);
    }

    p.encoder = FLAC__stream_encoder_new();
    if (!p.encoder)
        return fail_startwrite(ft, ZUV_ENOMEM, "FLAC ERROR creating the encoder instance");
    p.bits_per_sample = ft->encoding.bits_per_sample;
    p.channels = ft->signal.channels;
    // The format stores whole numbers, so a fractional rate is rounded: 44100.4 becomes 44100.
    p.sample_rate = static_cast<unsigned>(std::floor(ft->signal.rate + 0.5));
    ft->signal.precision = p.bits_per_sample;
    kwo_report("encoding at %i bits per sample", static_cast<int>(p.bits_per_sample));

    FLAC__stream_encoder_set_channels(p.encoder, p.channels);
    FLAC__stream_encoder_set_bits_per_sample(p.encoder, p.bits_per_sample);
    FLAC__stream_encoder_set_sample_rate(p.encoder, p.sample_rate);
    if (!is_streamable_rate(p.sample_rate)) {
        kwo_report("non-standard rate; output may not be streamable");
        FLAC__stream_encoder_set_streamable_subset(p.encoder, false);
    }
    FLAC__stream_encoder_set_compression_level(p.encoder, static_cast<unsigned>(level));

    // A length of zero gives no total to plan with, so both the estimate and the seek table are
    // left out.
    if (ft->signal.length) {
        const zuv_uint64_t frames = ft->signal.length / p.channels;
        FLAC__stream_encoder_set_total_samples_estimate(p.encoder, frames);
        if (add_seek_table(ft, p, frames) != ZUV_SUCCESS)
            return ZUV_EOF;
    }
    if (zuv_num_comments(ft->oob.comments))
        add_vorbis_comments(ft, p);
    if (p.num_metadata)
        FLAC__stream_encoder_set_metadata(p.encoder, p.metadata, p.num_metadata);

    // Passing ft as client data is what lets priv_of and format_of work in the callbacks. This
    // call already writes the stream header through encoder_write.
    const FLAC__StreamEncoderInitStatus status = FLAC__stream_encoder_init_stream(
        p.encoder, encoder_write, encoder_seek, encoder_tell, encoder_metadata, ft);
    if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK)
        return fail_startwrite(ft, ZUV_EINVAL, FLAC__StreamEncoderInitStatusString[status]);
    return ZUV_SUCCESS;
}

// Internal samples rounded to the file's size; those that would round past
// the largest value are clipped to it.
void narrow(const zuv_sample_t* buf, size_t len, unsigned bits, FLAC__int32* out,
            zuv_uint64_t* clips)
{
    // Nothing to round at full size, and the shift of 0 would make the computation of half below
    // invalid.
    if (bits == 32) {
        memcpy(out, buf, len * sizeof *buf);
        return;
    }
    const unsigned shift = 32 - bits;
    const zuv_int32_t half = zuv_int32_t{1} << (shift - 1);
    // The first value that would round past the top. For 16 bits half is 32768, so this is
    // ZUV_SAMPLE_MAX - 32767. A smaller sample plus half is at most ZUV_SAMPLE_MAX, so the
    // addition below cannot overflow.
    const zuv_int32_t clip_from = ZUV_SAMPLE_MAX - half + 1;
    const FLAC__int32 largest = (FLAC__int32{1} << (bits - 1)) - 1;
    for (size_t i = 0; i < len; ++i) {
        if (buf[i] >= clip_from) {
            out[i] = largest;
            ++*clips;
        } else {
            // Adding half before the shift rounds to the nearest step, with ties going up. For 16
            // bits, 98304 is one and a half steps and gives 131072 >> 16 = 2, while -98304 gives
            // -1.
            out[i] = (buf[i] + half) >> shift;
        }
    }
}

// Narrows the samples into a scratch buffer and passes them to the encoder, which writes through
// encoder_write when it has enough for a frame. Success therefore does not mean that these samples
// are in the file yet.
size_t write_samples(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    flac_priv_t& p = kwo_priv<flac_priv_t>(ft);
    // The buffer grows to the largest request seen and is kept between calls until
    // release_encoder.
    if (len > p.number_of_samples) {
        p.decoded_samples =
            static_cast<FLAC__int32*>(kwo_realloc(p.decoded_samples, len * sizeof(FLAC__int32)));
        p.number_of_samples = static_cast<unsigned>(len);
    }
    narrow(buf, len, p.bits_per_sample, p.decoded_samples, &ft->clips);
    // The encoder counts frames, so len should be a multiple of the channel count.
    FLAC__stream_encoder_process_interleaved(p.encoder, p.decoded_samples,
                                             static_cast<unsigned>(len / p.channels));
    // The encoder's state decides: after a failure the whole request counts as not written.
    return FLAC__stream_encoder_get_state(p.encoder) == FLAC__STREAM_ENCODER_OK ? len : 0;
}

int stopwrite(zuv_format_t* ft)
{
    flac_priv_t& p = kwo_priv<flac_priv_t>(ft);
    // Read before finishing, because finishing resets the encoder and its state with it.
    const FLAC__StreamEncoderState state = FLAC__stream_encoder_get_state(p.encoder);
    // Finishing writes the last frames and rewrites the stream information:
    // when that fails, the file cannot be decoded.
    const bool finished = FLAC__stream_encoder_finish(p.encoder);
    // Done before the result is looked at, so that the failure path releases everything too.
    release_encoder(p);
    if (state != FLAC__STREAM_ENCODER_OK || !finished)
        return kwo_fail_eof(ft, ZUV_EINVAL, "FLAC ERROR: failed to encode to end of stream");
    return ZUV_SUCCESS;
}

}  // namespace

// The handler is static, so the returned pointer stays good for the whole run. priv_size has to
// match flac_priv_t, the type through which the calls and callbacks above reach their state.
const zuv_format_handler_t* kwo_flac_format_fn(void)
{
    static const char* const names[] = {"flac", nullptr};
    static const unsigned write_formats[] = {ZUV_ENCODING_FLAC, 8, 16, 24, 0, 0};
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "Free Lossless Audio CODEC compressed audio",
        .names = names,
        .startread = startread,
        .read = read_samples,
        .stopread = stopread,
        .startwrite = startwrite,
        .write = write_samples,
        .stopwrite = stopwrite,
        .seek = seek,
        .write_formats = write_formats,
        .priv_size = sizeof(flac_priv_t),
    };
    return &handler;
}
