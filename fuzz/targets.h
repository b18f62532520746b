// The bodies of the fuzzing targets. The fuzzing programs and the test that
// replays their kept inputs both include this header, so that a kept input
// runs through exactly the code that found it.
//
// Every target takes arbitrary bytes and drives one piece of the system that
// reads outside input the way the program does. Beyond what the sanitizers
// see, each checks the promises its callers rely on (counts within what was
// asked, pointers within the text they came from, a scanner that advances)
// and aborts when one is broken, so that the fuzzer keeps the input.
#ifndef ZUV_FUZZ_TARGETS_H
#define ZUV_FUZZ_TARGETS_H

#include "frontend/frontend.h"
#include "zuv_i.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zuv_fuzz {

// ------------------------------------------------------------------ common

[[noreturn]] inline void broken(const char* promise, const std::string& detail = "")
{
    fprintf(stderr, "fuzz check failed: %s%s%s\n", promise, detail.empty() ? "" : ": ",
            detail.c_str());
    abort();
}

// Messages are formatted as the program would format them (so that a bad
// format or argument shows up) and then dropped.
inline void swallow_message(unsigned, const char*, const char* fmt, va_list ap)
{
    char text[4096];
    vsnprintf(text, sizeof text, fmt, ap);
}

// Folder for the files some targets need on disk, one per process.
inline const std::string& scratch_folder()
{
    static const std::string folder = [] {
        const auto path = std::filesystem::temp_directory_path() /
                          ("zuv-fuzz-" + std::to_string(getpid()));
        std::filesystem::create_directories(path);
        return path.string();
    }();
    return folder;
}

inline void remove_scratch_folder()
{
    std::error_code ignored;
    std::filesystem::remove_all(scratch_folder(), ignored);
}

// A run that aborts (the fuzzer's way of keeping an input) runs no exit
// handlers: the next run removes the folders of processes that are gone.
inline void remove_abandoned_scratch_folders()
{
    std::error_code ignored;
    const std::string prefix = "zuv-fuzz-";
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string pid = name.substr(prefix.size());
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (!std::filesystem::exists("/proc/" + pid, ignored))
            std::filesystem::remove_all(entry.path(), ignored);
    }
}

inline void prepare()
{
    static bool prepared = false;
    if (prepared)
        return;
    prepared = true;
    zuv_init();
    zuv_globals.output_message_handler = swallow_message;
    zuv_globals.verbosity = 6;
    zuv_globals.use_threads = zuv_false;
    // Effects that would read their data from standard input refuse instead
    // of waiting on it.
    zuv_globals.stdin_in_use_by = "fuzzer";
    remove_abandoned_scratch_folders();
    scratch_folder();
    atexit(remove_scratch_folder);
}

inline void write_whole_file(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f || (size && fwrite(data, 1, size, f) != size) || fclose(f))
        broken("cannot write scratch file", path);
}

// Takes fields off the front of the input; past its end every field is 0.
class byte_reader {
public:
    byte_reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    unsigned byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    unsigned word()
    {
        const unsigned low = byte();
        return low | byte() << 8;
    }
    void skip(size_t n) { pos_ += std::min(n, size_ - pos_); }
    const uint8_t* rest() const { return data_ + pos_; }
    size_t rest_size() const { return size_ - pos_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// A text in an allocation of exactly its size plus the terminator, so that
// reading or writing one byte past either end is caught.
inline std::unique_ptr<char[]> exact_text(const void* bytes, size_t size)
{
    std::unique_ptr<char[]> text(new char[size + 1]);
    memcpy(text.get(), bytes, size);
    text[size] = '\0';
    return text;
}

inline bool points_into(const char* p, const char* text, size_t size)
{
    return p >= text && p <= text + size;
}

// ------------------------------------------------------------ file readers

// Every handler that reads data of its own: devices and the null file read
// nothing from the input and are left out.
inline const std::vector<const zuv_format_handler_t*>& readable_handlers()
{
    static const std::vector<const zuv_format_handler_t*> handlers = [] {
        std::vector<const zuv_format_handler_t*> found;
        for (const zuv_format_tab_t* entry = zuv_get_format_fns(); entry->fn; ++entry) {
            const zuv_format_handler_t* h = entry->fn();
            if ((h->startread || h->read) && !(h->flags & ZUV_FMT_DEVICE))
                found.push_back(h);
        }
        return found;
    }();
    return handlers;
}

// What a user might add on the command line, chosen by the last four bytes
// so that the fuzzer can steer it while the same bytes still reach the reader.
struct user_overrides {
    zuv_signalinfo_t signal{};
    zuv_encodinginfo_t encoding{};
};

inline user_overrides overrides_from_tail(const uint8_t* data, size_t size)
{
    uint8_t tail[4] = {};
    const size_t n = std::min<size_t>(size, 4);
    if (n)
        memcpy(tail + 4 - n, data + size - n, n);

    static const double rates[] = {0, 8000, 44100, 96000, 1, 11025, 192000, 22050};
    static const unsigned channels[] = {0, 1, 2, 6, 0, 1, 2, 255};
    static const unsigned bits[] = {0, 8, 16, 24, 32, 64, 4, 1};
    static const zuv_option_t options[] = {zuv_option_default, zuv_option_no, zuv_option_yes,
                                           zuv_option_default};
    user_overrides o;
    o.signal.rate = rates[tail[0] & 7];
    o.signal.channels = channels[tail[0] >> 3 & 7];
    o.signal.length = (tail[0] & 0x40) ? ZUV_IGNORE_LENGTH : 0;
    zuv_init_encodinginfo(&o.encoding);
    o.encoding.encoding = (zuv_encoding_t)(tail[1] % ZUV_ENCODINGS);
    o.encoding.bits_per_sample = bits[tail[2] & 7];
    o.encoding.reverse_bytes = options[tail[3] & 3];
    o.encoding.reverse_nibbles = options[tail[3] >> 2 & 3];
    o.encoding.reverse_bits = options[tail[3] >> 4 & 3];
    o.encoding.opposite_endian = (tail[3] & 0x40) ? zuv_true : zuv_false;
    return o;
}

// What an open input promises the rest of the system, whatever its header said.
inline void check_open_input(const zuv_format_t* ft)
{
    const zuv_signalinfo_t& s = ft->signal;
    if (!std::isfinite(s.rate) || s.rate <= 0)
        broken("an open input has a usable rate", ft->filetype);
    if (s.channels < 1 || s.channels > 65535)
        broken("an open input has 1 to 65535 channels", ft->filetype);
    if (!s.precision)
        broken("an open input has a precision", ft->filetype);
}

// Reads whole frames with requests of changing sizes, each placed at the very
// end of the buffer so that a reader writing past its count is caught. Stops
// at the end of the data or at a bound that keeps each run short; keeps the
// first samples in *kept when asked.
inline zuv_uint64_t read_samples(zuv_format_t* ft, zuv_uint64_t limit,
                                 std::vector<zuv_sample_t>* kept = nullptr)
{
    static const size_t request_frames[] = {1, 3, 1000, 7, 4096, 61};
    const size_t channels = ft->signal.channels;
    const size_t room_size = std::max<size_t>(8192, 2 * channels);
    const std::unique_ptr<zuv_sample_t[]> room(new zuv_sample_t[room_size]);
    const size_t max_frames = room_size / channels;
    zuv_uint64_t total = 0;
    for (size_t i = 0; total < limit; ++i) {
        const size_t want = std::min(request_frames[i % 6], max_frames) * channels;
        zuv_sample_t* at = room.get() + room_size - want;
        const size_t got = zuv_read(ft, at, want);
        if (got > want)
            broken("a read returns no more than was asked", ft->filetype);
        if (!got)
            break;
        if (kept && kept->size() < 16384)
            kept->insert(kept->end(), at, at + std::min<size_t>(got, 16384 - kept->size()));
        total += got;
    }
    return total;
}

constexpr zuv_uint64_t k_read_limit = zuv_uint64_t{1} << 22;

// Hands what was read to a writer of the same type, as a conversion would,
// and reads the result back: what a reader passes on (rates, channel counts,
// comments) must be safe for the rest of the system.
inline void write_back(const zuv_format_t* in, const std::vector<zuv_sample_t>& samples)
{
    if (!(in->handler.startwrite || in->handler.write))
        return;
    char* bytes = nullptr;
    size_t size = 0;
    zuv_signalinfo_t signal = in->signal;
    signal.length = samples.size();
    zuv_format_t* out = zuv_open_memstream_write(&bytes, &size, &signal, nullptr, in->filetype, &in->oob);
    if (out) {
        const size_t frames = samples.size() / out->signal.channels;
        zuv_write(out, samples.data(), frames * out->signal.channels);
        zuv_close(out);
        if (zuv_format_t* again = zuv_open_mem_read(bytes, size, nullptr, nullptr, in->filetype)) {
            check_open_input(again);
            read_samples(again, k_read_limit);
            zuv_close(again);
        }
    }
    free(bytes);
}

inline void read_memory(const uint8_t* data, size_t size, const char* type,
                        const user_overrides* o, bool write_it_back)
{
    // A private copy of exactly the input's size: the memory stream never
    // sees the fuzzer's buffer, and reads past the end are caught.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    if (size)
        memcpy(copy.get(), data, size);
    zuv_format_t* ft = zuv_open_mem_read(copy.get(), size, o ? &o->signal : nullptr,
                                         o ? &o->encoding : nullptr, type);
    if (!ft)
        return;
    check_open_input(ft);
    std::vector<zuv_sample_t> kept;
    read_samples(ft, k_read_limit, write_it_back ? &kept : nullptr);
    if (write_it_back)
        write_back(ft, kept);
    zuv_close(ft);
}

// A regular file behaves differently from memory: it can seek, its length is
// known, and detection can use its extension (snd, which also selects a
// handler when nothing is detected).
inline void read_file(const std::string& path, const char* type)
{
    zuv_format_t* ft = zuv_open_read(path.c_str(), nullptr, nullptr, type);
    if (!ft)
        return;
    check_open_input(ft);
    const zuv_uint64_t total = read_samples(ft, k_read_limit);
    const zuv_uint64_t middle = total / 2 / ft->signal.channels * ft->signal.channels;
    if (zuv_seek(ft, middle, 0) == ZUV_SUCCESS)
        read_samples(ft, 4096);
    zuv_close(ft);
}

inline int read_formats(const uint8_t* data, size_t size)
{
    prepare();
    const user_overrides overrides = overrides_from_tail(data, size);
    read_memory(data, size, nullptr, nullptr, true);
    for (const zuv_format_handler_t* h : readable_handlers()) {
        read_memory(data, size, h->names[0], nullptr, true);
        read_memory(data, size, h->names[0], &overrides, false);
    }

    const std::string path = scratch_folder() + "/input.snd";
    write_whole_file(path, data, size);
    read_file(path, nullptr);
    for (const zuv_format_handler_t* h : readable_handlers())
        read_file(path, h->names[0]);
    unlink(path.c_str());
    return 0;
}

// ---------------------------------------------------------- option scanner

// Input: a flags byte and the short-option text on the first line, long
// option names on the second (a trailing = takes an argument, ? an optional
// one; a leading * stores through a flag), one argument per further line.
inline int scan_options(const uint8_t* data, size_t size)
{
    prepare();
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < size && lines.size() <= 66; ++i) {
        if (data[i] == '\n')
            lines.emplace_back();
        else
            lines.back() += (char)data[i];
    }
    lines.resize(std::max<size_t>(lines.size(), 2));

    const unsigned flags = lines[0].empty() ? 0 : (unsigned char)lines[0][0];
    const std::string shortopts_text = lines[0].empty() ? "" : lines[0].substr(1);
    auto shortopts = exact_text(shortopts_text.c_str(), strlen(shortopts_text.c_str()));

    int flag_store = 0;
    std::vector<std::unique_ptr<char[]>> names;
    std::vector<kwo_option_t> longopts;
    for (size_t at = 0; at < lines[1].size() && longopts.size() < 32;) {
        size_t end = lines[1].find(' ', at);
        if (end == std::string::npos)
            end = lines[1].size();
        std::string name = lines[1].substr(at, end - at);
        at = end + 1;
        kwo_option_t o{nullptr, kwo_option_arg_none, nullptr, (int)longopts.size() + 256};
        if (!name.empty() && name[0] == '*') {
            o.flag = &flag_store;
            name.erase(0, 1);
        }
        if (!name.empty() && (name.back() == '=' || name.back() == '?')) {
            o.has_arg = name.back() == '=' ? kwo_option_arg_required : kwo_option_arg_optional;
            name.pop_back();
        }
        names.push_back(exact_text(name.c_str(), strlen(name.c_str())));
        o.name = names.back().get();
        longopts.push_back(o);
    }
    const size_t long_count = longopts.size();
    longopts.push_back(kwo_option_t{nullptr, kwo_option_arg_none, nullptr, 0});

    std::vector<std::unique_ptr<char[]>> words;
    std::vector<char*> argv{const_cast<char*>("prog")};
    size_t characters = 0;
    for (size_t i = 2; i < lines.size() && argv.size() < 65; ++i) {
        const size_t length = strlen(lines[i].c_str());
        words.push_back(exact_text(lines[i].c_str(), length));
        argv.push_back(words.back().get());
        characters += length;
    }
    const int argc = (int)argv.size();
    argv.push_back(nullptr);

    kwo_getopt_t state;
    kwo_getopt_init(argc, argv.data(), shortopts.get(), (flags & 4) ? nullptr : longopts.data(),
                    (int)(flags & 3), (flags & 8) ? 0 : 1, &state);
    // Each call uses up at least one character or one argument; the front
    // end steps over each operand and scans on, as it does for file names.
    const size_t max_calls = characters + 2 * (size_t)argc + 2;
    for (size_t calls = 0;; ++calls) {
        if (calls > max_calls)
            broken("the option scanner advances");
        const int c = kwo_getopt(&state);
        if (state.ind < 0 || state.ind > argc + 1)
            broken("the argument index stays within the arguments");
        if (state.lngind < -1 || state.lngind >= (int)long_count)
            broken("the long option index names an entry");
        if (state.arg) {
            bool inside = false;
            for (int i = 0; i < argc && !inside; ++i)
                inside = points_into(state.arg, argv[i], strlen(argv[i]));
            if (!inside)
                broken("an option's argument lies within the arguments");
        }
        // A required argument missing at the very end leaves the index one
        // past the last argument, which callers take as the end.
        if (c == -1) {
            if (state.ind >= argc)
                break;
            ++state.ind;
        }
    }
    return 0;
}

// ------------------------------------------------------------ effects files


// Gives an effect its arguments as the front end does; false when the program
// would stop here.
inline bool give_arguments(const char* name, const std::vector<char*>& args)
{
    const zuv_effect_handler_t* handler = zuv_find_effect(name);
    if (!handler || (handler->flags & ZUV_EFFECT_INTERNAL))
        return false;
    zuv_effect_t* effp = zuv_create_effect(handler);
    const int result = zuv_effect_options(effp, (int)args.size(), args.data());
    zuv_discard_effect(effp);
    return result != ZUV_EOF;
}

// Splits one line into words and checks the promises the chain parser relies on.
inline void check_words(const uint8_t* bytes, size_t length)
{
    auto text = exact_text(bytes, length);
    const std::vector<char*> words = zuv_strtoargv(text.get());
    const char* previous_end = text.get();
    for (char* word : words) {
        if (!points_into(word, text.get(), length) || word < previous_end)
            broken("words lie within their line, in order");
        previous_end = word + strlen(word);
        if (!points_into(previous_end, text.get(), length))
            broken("a word ends within its line");
    }
}

// Parses the text with the front end's own effects-file parser, then hands
// each effect its arguments as the program does before building a chain.
inline int read_effects_file(const uint8_t* data, size_t size)
{
    prepare();
    for (size_t pos = 0; pos < size;) {
        const void* newline = memchr(data + pos, '\n', size - pos);
        const size_t length =
            newline ? (size_t)(static_cast<const uint8_t*>(newline) - data) - pos : size - pos;
        if (!memchr(data + pos, '\0', length))
            check_words(data + pos, length);
        pos += length + 1;
    }
    frontend::effects_chains_t chains;
    bool numbered = false;
    std::string unknown_name;
    if (frontend::parse_effects_text(reinterpret_cast<const char*>(data), size, &chains, &numbered,
                                     &unknown_name) != frontend::effects_text_ok)
        return 0;
    if (chains.empty())
        broken("a parsed effects text holds at least one chain");
    for (const auto& chain : chains) {
        for (const frontend::user_effarg& effect : chain) {
            if (frontend::is_pseudo_effect(effect.name.c_str()))
                continue;
            std::vector<std::string> words = effect.argv;
            std::vector<char*> args;
            for (std::string& w : words)
                args.push_back(w.data());
            if (!give_arguments(effect.name.c_str(), args))
                return 0;
        }
    }
    return 0;
}

// --------------------------------------------------------- effect arguments

// Rates as they may arrive from a file's header: odd but finite and positive.
inline double rate_from(unsigned selector)
{
    static const double rates[] = {8000, 44100, 48000, 1, 1e-3, 1e9, 96000, 0.5,
                                   1e-300, 1e300, 11025, 192000, 2, 3, 22050, 7};
    return rates[selector % 16];
}

inline int parse_effect_arguments(const uint8_t* data, size_t size)
{
    prepare();
    byte_reader in(data, size);
    const unsigned which = in.byte() % 5;
    const double rate = rate_from(in.byte());
    const unsigned anchor = in.byte();
    const zuv_uint64_t latest = in.word();
    const unsigned end_field = in.word();
    const zuv_uint64_t end = end_field == 0xFFFF ? ZUV_UNKNOWN_LEN : end_field * zuv_uint64_t{97};
    const size_t length = strnlen(reinterpret_cast<const char*>(in.rest()), in.rest_size());
    auto text = exact_text(in.rest(), length);

    const char* after = nullptr;
    zuv_uint64_t samples = 0;
    switch (which) {
    case 0: after = kwo_parsesamples(rate, text.get(), &samples, 's'); break;
    case 1: after = kwo_parsesamples(rate, text.get(), &samples, 't'); break;
    case 2: {
        static const char anchors[] = {'=', '+', '-'};
        const bool syntax_only = anchor & 0x80;
        after = kwo_parseposition(rate, text.get(), syntax_only ? nullptr : &samples, latest, end,
                                  anchors[anchor % 3]);
        break;
    }
    case 3: {
        const int key = (anchor & 0x80) ? INT_MAX : (int)(anchor % 24) - 12;
        const double hz = kwo_parse_frequency_k(text.get(), &after, key);
        if (hz != -1 && !points_into(after, text.get(), length))
            broken("a frequency parser ends within its text");
        return 0;
    }
    case 4: {
        const int note = kwo_parse_note(text.get(), &after);
        if (note != INT_MAX && !points_into(after, text.get(), length))
            broken("a note parser ends within its text");
        return 0;
    }
    }
    if (after && !points_into(after, text.get(), length))
        broken("an argument parser ends within its text");
    return 0;
}

// ------------------------------------------------------------ effect chains

// The chain around the effect under test: a source of samples taken from the
// input, and a sink that stops the run once it has seen enough.
struct chain_feed {
    const uint8_t* bytes;
    size_t size;
    size_t pos;
    zuv_uint64_t to_give;  // samples the source still has
    zuv_uint64_t taken;    // samples the sink received
};

inline chain_feed g_feed;
inline zuv_effect_handler_t g_tested;  // the tested effect's own operations

constexpr zuv_uint64_t k_sink_limit = zuv_uint64_t{1} << 20;

inline zuv_sample_t next_sample()
{
    static const zuv_sample_t extremes[] = {ZUV_SAMPLE_MAX, ZUV_SAMPLE_MIN, 0, -1};
    if (!g_feed.size)
        return 0;
    const uint8_t b = g_feed.bytes[g_feed.pos++ % g_feed.size];
    return (b & 0xC0) == 0xC0 ? extremes[b & 3] : (zuv_sample_t)((zuv_uint32_t)b * 0x01010101u);
}

inline int source_drain(zuv_effect_t* effp, zuv_sample_t* obuf, size_t* osamp)
{
    const size_t channels = effp->out_signal.channels;
    size_t n = std::min<zuv_uint64_t>(*osamp - *osamp % channels, g_feed.to_give);
    n -= n % channels;
    for (size_t i = 0; i < n; ++i)
        obuf[i] = next_sample();
    g_feed.to_give -= n;
    *osamp = n;
    return n ? ZUV_SUCCESS : ZUV_EOF;
}

inline int sink_flow(zuv_effect_t*, const zuv_sample_t*, zuv_sample_t*, size_t* isamp,
                     size_t* osamp)
{
    g_feed.taken += *isamp;
    *osamp = 0;
    return g_feed.taken > k_sink_limit ? ZUV_EOF : ZUV_SUCCESS;
}

inline const zuv_effect_handler_t* source_handler()
{
    static const zuv_effect_handler_t h = {"fuzz-source", nullptr,
                                           ZUV_EFFECT_MULTICHANNEL | ZUV_EFFECT_INTERNAL,
                                           nullptr, nullptr, nullptr, source_drain,
                                           nullptr, nullptr, 0};
    return &h;
}

inline const zuv_effect_handler_t* sink_handler()
{
    static const zuv_effect_handler_t h = {"fuzz-sink", nullptr,
                                           ZUV_EFFECT_MULTICHANNEL | ZUV_EFFECT_INTERNAL,
                                           nullptr, nullptr, sink_flow, nullptr,
                                           nullptr, nullptr, 0};
    return &h;
}

// The tested effect runs on private buffers of exactly the sizes it is
// given, so that touching one sample beyond them is caught, and must not
// claim to have used or made more than it was given room for.
inline std::unique_ptr<zuv_sample_t[]> exact_samples(const zuv_sample_t* from, size_t count)
{
    std::unique_ptr<zuv_sample_t[]> copy(new zuv_sample_t[count]);
    if (from && count)
        memcpy(copy.get(), from, count * sizeof *from);
    return copy;
}

inline int checked_flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf,
                        size_t* isamp, size_t* osamp)
{
    const size_t given = *isamp, room = *osamp;
    auto in = exact_samples(ibuf, given);
    auto out = exact_samples(nullptr, room);
    const int result = g_tested.flow(effp, in.get(), out.get(), isamp, osamp);
    if (*isamp > given || *osamp > room)
        broken("an effect's flow stays within its counts", g_tested.name);
    memcpy(obuf, out.get(), *osamp * sizeof *obuf);
    return result;
}

inline int checked_drain(zuv_effect_t* effp, zuv_sample_t* obuf, size_t* osamp)
{
    const size_t room = *osamp;
    auto out = exact_samples(nullptr, room);
    const int result = g_tested.drain(effp, out.get(), osamp);
    if (*osamp > room)
        broken("an effect's drain stays within its count", g_tested.name);
    memcpy(obuf, out.get(), *osamp * sizeof *obuf);
    return result;
}

inline bool add_to_chain(zuv_effects_chain_t* chain, zuv_effect_t* effp, zuv_signalinfo_t* signal)
{
    const zuv_signalinfo_t out = *signal;
    if (zuv_add_effect(chain, effp, signal, &out) != ZUV_SUCCESS) {
        zuv_discard_effect(effp);
        return false;
    }
    free(effp);
    return true;
}

// Every effect a user can name.
inline const std::vector<const zuv_effect_handler_t*>& user_effects()
{
    static const std::vector<const zuv_effect_handler_t*> effects = [] {
        std::vector<const zuv_effect_handler_t*> found;
        for (const zuv_effect_fn_t* fn = zuv_get_effect_fns(); *fn; ++fn)
            if (const zuv_effect_handler_t* h = (*fn)(); h && !(h->flags & ZUV_EFFECT_INTERNAL))
                found.push_back(h);
        return found;
    }();
    return effects;
}

// The effect named at the start of the input (up to a NUL byte), so that kept
// inputs keep their meaning as effects are added; any other start picks one
// by its first byte.
inline const zuv_effect_handler_t* effect_named_in(byte_reader& in)
{
    const auto& effects = user_effects();
    const size_t length = strnlen(reinterpret_cast<const char*>(in.rest()), in.rest_size());
    const std::string name(reinterpret_cast<const char*>(in.rest()), length);
    const unsigned first = in.rest_size() ? in.rest()[0] : 0;
    in.skip(length + 1);
    for (const zuv_effect_handler_t* h : effects)
        if (name == h->name)
            return h;
    return effects[first % effects.size()];
}

// Input: effect name, channels, buffer size, rate, length, then the
// effect's arguments separated by NUL bytes; what is left over after the
// arguments feeds the source. An argument "@data" names a file holding those
// same bytes, for effects that read a data file (fir, firfit, noisered).
inline int run_effect_chain(const uint8_t* data, size_t size)
{
    prepare();
    if (user_effects().empty())
        return 0;
    byte_reader in(data, size);
    const zuv_effect_handler_t* handler = effect_named_in(in);
    static const unsigned channel_counts[] = {1, 2, 3, 4, 5, 6, 7, 8, 16, 17, 64, 255, 256, 1000, 4096, 65535};
    const unsigned channels = channel_counts[in.byte() % 16];
    const size_t bufsiz = 17 + in.word() % 8192;
    const double rate = rate_from(in.byte());
    const unsigned length_field = in.word();
    const bool length_known = !(length_field & 0x8000);
    const zuv_uint64_t frames = (length_field & 0x7FFF) % 4096;
    const unsigned arg_count = in.byte() % 8;

    std::vector<std::unique_ptr<char[]>> words;
    std::vector<char*> args;
    const uint8_t* p = in.rest();
    const uint8_t* end = p + in.rest_size();
    for (unsigned i = 0; i < arg_count; ++i) {
        const uint8_t* nul = static_cast<const uint8_t*>(memchr(p, '\0', (size_t)(end - p)));
        const uint8_t* stop = nul ? nul : end;
        words.push_back(exact_text(p, (size_t)(stop - p)));
        args.push_back(words.back().get());
        p = nul ? nul + 1 : end;
    }
    const std::string data_file = scratch_folder() + "/effect-data";
    for (char*& arg : args)
        if (!strcmp(arg, "@data")) {
            write_whole_file(data_file, p, (size_t)(end - p));
            arg = const_cast<char*>(data_file.c_str());
        }

    zuv_effect_t* effp = zuv_create_effect(handler);
    if (zuv_effect_options(effp, (int)args.size(), args.data()) == ZUV_EOF) {
        zuv_discard_effect(effp);
        return 0;
    }
    g_tested = effp->handler;
    effp->handler.flow = checked_flow;
    effp->handler.drain = checked_drain;
    g_feed = chain_feed{p, (size_t)(end - p), 0, frames * channels, 0};

    const size_t saved_bufsiz = zuv_globals.bufsiz;
    zuv_globals.bufsiz = bufsiz;
    zuv_encodinginfo_t encoding{};
    zuv_init_encodinginfo(&encoding);
    encoding.encoding = ZUV_ENCODING_SIGN2;
    encoding.bits_per_sample = 32;
    zuv_effects_chain_t* chain = zuv_create_effects_chain(&encoding, &encoding);
    zuv_signalinfo_t signal{rate, channels, 32, length_known ? frames * channels : ZUV_UNKNOWN_LEN,
                            nullptr};
    bool ready = add_to_chain(chain, zuv_create_effect(source_handler()), &signal);
    if (!ready)
        zuv_discard_effect(effp);
    else
        ready = add_to_chain(chain, effp, &signal) &&
                add_to_chain(chain, zuv_create_effect(sink_handler()), &signal);
    if (ready)
        zuv_flow_effects(chain, nullptr, nullptr);
    zuv_delete_effects_chain(chain);
    zuv_globals.bufsiz = saved_bufsiz;
    return 0;
}

// ---------------------------------------------------------------- playlists

inline int count_entry(void* count, const char* name)
{
    if (!*name)
        broken("a playlist entry has a name");
    ++*static_cast<size_t*>(count);
    return 0;
}

// The same bytes as an m3u list and as a pls list. Entries that name lists
// on the web would start the downloader: with no search path it cannot be
// found, so no run ever leaves the machine.
inline int read_playlist(const uint8_t* data, size_t size)
{
    prepare();
    const std::string m3u = scratch_folder() + "/list.m3u", pls = scratch_folder() + "/list.pls";
    write_whole_file(m3u, data, size);
    write_whole_file(pls, data, size);
    const char* path = getenv("PATH");
    const std::string saved_path = path ? path : "";
    setenv("PATH", (scratch_folder() + "/no-programs-here").c_str(), 1);
    size_t count = 0;
    zuv_parse_playlist(count_entry, &count, m3u.c_str());
    zuv_parse_playlist(count_entry, &count, pls.c_str());
    if (path)
        setenv("PATH", saved_path.c_str(), 1);
    else
        unsetenv("PATH");
    unlink(m3u.c_str());
    unlink(pls.c_str());
    return 0;
}

// ------------------------------------------------------------------ registry

struct target {
    const char* name;  // also the folder name of its corpus and regression inputs
    int (*run)(const uint8_t* data, size_t size);
};

inline const target k_targets[] = {
    {"formats", read_formats},
    {"getopt", scan_options},
    {"effects_file", read_effects_file},
    {"effect_args", parse_effect_arguments},
    {"effect_chain", run_effect_chain},
    {"playlist", read_playlist},
};

}  // namespace zuv_fuzz

#endif
