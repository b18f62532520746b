/*
 * Writes JSON to a C stream piece by piece, with a stack that holds one flag per open container.
 * Keys, values and container starts all pass through before_value, which writes the comma, line
 * break and indent due before them. A key sets a flag that lets the next value follow its colon
 * directly. Strings go through kwo_json_quote, which also keeps invalid UTF-8 out of the output.
 * Callers must pair each begin with its end and give each key one value; stream errors surface
 * only in finish.
 */
#include "core/json.h"

#include <cinttypes>
#include <cmath>
#include <cstdlib>

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0
// where it is not one (a stray continuation byte, a sequence cut short, an
// overlong form, a surrogate or a code point past U+10FFFF).
size_t utf8_sequence_length(std::string_view text)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    size_t length;
    // Limits for the second byte, narrowed for four lead bytes: below E0 A0 and F0 90 lie overlong
    // forms, above ED 9F the surrogates, and above F4 8F the code points past U+10FFFF.
    unsigned char second_lo = 0x80, second_hi = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0)
            second_lo = 0xa0;
        else if (lead == 0xed)
            second_hi = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            second_lo = 0x90;
        else if (lead == 0xf4)
            second_hi = 0x8f;
    } else {
        // Also catches C0 and C1, which could only begin overlong forms, and F5 and up.
        return 0;
    }
    // The size test must stay first, as it keeps byte(1) from reading past the end.
    if (text.size() < length || byte(1) < second_lo || byte(1) > second_hi)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xbf)
            return 0;
    return length;
}

}  // namespace

std::string kwo_json_quote(std::string_view text)
{
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '"';
    for (size_t at = 0; at < text.size(); ++at) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        switch (c) {
        case '"': quoted += "\\\""; break;
        case '\\': quoted += "\\\\"; break;
        case '\b': quoted += "\\b"; break;
        case '\f': quoted += "\\f"; break;
        case '\n': quoted += "\\n"; break;
        case '\r': quoted += "\\r"; break;
        case '\t': quoted += "\\t"; break;
        default:
            if (c < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                quoted += escape;
            } else if (c < 0x80) {
                quoted += static_cast<char>(c);
            } else if (const size_t length = utf8_sequence_length(text.substr(at))) {
                quoted.append(text.substr(at, length));
                // The loop's own ++at adds the last step: a three-byte sequence at 4 moves at to
                // 6, then to 7.
                at += length - 1;
            } else {
                // Text from a file need not be UTF-8 (a comment in another
                // character set, a file name): a JSON document must be, so
                // each byte that does not fit stands as the replacement
                // character.
                quoted += "\\ufffd";
            }
        }
    }
    quoted += '"';
    return quoted;
}

void kwo_json_writer::newline_indent()
{
    if (!pretty_)
        return;
    std::fputc('\n', out_);
    for (std::size_t i = 0; i < has_members_.size(); ++i)
        std::fputs("  ", out_);
}

// Called once before each item. In [1,2] the first value finds the container's flag false and sets
// it; the second finds it true and gets a comma. A top-level value gets neither comma nor indent.
void kwo_json_writer::before_value()
{
    // The key has already written the separator for the pair.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (has_members_.empty())
        return;
    if (has_members_.back())
        std::fputc(',', out_);
    has_members_.back() = true;
    newline_indent();
}

kwo_json_writer& kwo_json_writer::key(std::string_view name)
{
    before_value();
    write_string(name);
    std::fputs(pretty_ ? ": " : ":", out_);
    after_key_ = true;
    return *this;
}

void kwo_json_writer::begin_object()
{
    // Must precede the push, because the comma and the flag belong to the enclosing container.
    before_value();
    std::fputc('{', out_);
    has_members_.push_back(false);
}

void kwo_json_writer::begin_array()
{
    before_value();
    std::fputc('[', out_);
    has_members_.push_back(false);
}

void kwo_json_writer::end_object()
{
    // Read before the pop discards it. The indent follows the pop, so the brace lines up with the
    // line that opened the object; an empty object stays "{}". An object must be open, as back()
    // on an empty vector is undefined.
    const bool had_members = has_members_.back();
    has_members_.pop_back();
    if (had_members)
        newline_indent();
    std::fputc('}', out_);
}

void kwo_json_writer::end_array()
{
    const bool had_members = has_members_.back();
    has_members_.pop_back();
    if (had_members)
        newline_indent();
    std::fputc(']', out_);
}

void kwo_json_writer::write_string(std::string_view text)
{
    const std::string quoted = kwo_json_quote(text);
    std::fwrite(quoted.data(), 1, quoted.size(), out_);
}

void kwo_json_writer::value(std::string_view text)
{
    before_value();
    write_string(text);
}

void kwo_json_writer::value(const char* text)
{
    // Building a string_view from a null pointer would be undefined behaviour.
    if (!text)
        return null();
    value(std::string_view(text));
}

void kwo_json_writer::value(double number)
{
    // null() calls before_value itself, so this test has to come first or the separator would be
    // written twice.
    if (!std::isfinite(number))
        return null();
    before_value();
    // The shortest of %.15g, %.16g, %.17g that reads back as the same double
    // (17 digits always do).
    char text[32];
    // 0.1 passes at 15 digits, while the sum 0.1 + 0.2 needs all 17 and prints as
    // 0.30000000000000004. At 17 the loop ends without reading back.
    int digits = 15;
    do
        std::snprintf(text, sizeof text, "%.*g", digits, number);
    while (digits++ < 17 && std::strtod(text, nullptr) != number);
    std::fputs(text, out_);
}

void kwo_json_writer::value(std::int64_t number)
{
    before_value();
    std::fprintf(out_, "%" PRId64, number);
}

void kwo_json_writer::value(std::uint64_t number)
{
    before_value();
    std::fprintf(out_, "%" PRIu64, number);
}

void kwo_json_writer::value(bool truth)
{
    before_value();
    std::fputs(truth ? "true" : "false", out_);
}

void kwo_json_writer::null()
{
    before_value();
    std::fputs("null", out_);
}

bool kwo_json_writer::finish()
{
    std::fputc('\n', out_);
    // The error mark on a stream stays set, so ferror also reports writes that failed earlier and
    // whose results were ignored. The stream is left open.
    return std::fflush(out_) == 0 && !std::ferror(out_);
}
