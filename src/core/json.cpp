#include "core/json.h"

#include <cinttypes>
#include <cmath>
#include <cstdlib>

std::string kwo_json_quote(std::string_view text)
{
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '"';
    for (unsigned char c : text) {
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
            } else {
                // Bytes from 0x80 pass through: comments are UTF-8 by
                // convention, and a parser reports text that is not.
                quoted += static_cast<char>(c);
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

void kwo_json_writer::before_value()
{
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
    if (!text)
        return null();
    value(std::string_view(text));
}

void kwo_json_writer::value(double number)
{
    if (!std::isfinite(number))
        return null();
    before_value();
    // The shortest of %.15g, %.16g, %.17g that reads back as the same double
    // (17 digits always do).
    char text[32];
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

void kwo_json_writer::finish()
{
    std::fputc('\n', out_);
    std::fflush(out_);
}
