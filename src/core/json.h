// A small streaming JSON writer for machine-readable reports on standard
// output. It keeps the nesting and the commas; the caller says what goes
// where. Numbers that JSON cannot hold (infinities, NaN) are written as null,
// so a level of "-inf" dB reads back as null rather than breaking a parser.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

class kwo_json_writer {
public:
    explicit kwo_json_writer(std::FILE* out = stdout, bool pretty = true)
        : out_(out), pretty_(pretty) {}
    kwo_json_writer(const kwo_json_writer&) = delete;
    kwo_json_writer& operator=(const kwo_json_writer&) = delete;

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();

    // The next member's name; follow it with one value or a begin_*.
    kwo_json_writer& key(std::string_view name);

    void value(std::string_view text);
    void value(const char* text);  // null pointer: null
    void value(double number);     // shortest form that reads back the same
    void value(std::int64_t number);
    void value(int number) { value(static_cast<std::int64_t>(number)); }
    void value(unsigned number) { value(static_cast<std::int64_t>(number)); }
    void value(std::uint64_t number);
    void value(bool truth);
    void null();

    // Ends the document with a newline and flushes, so that a report is whole
    // before any later message reaches the terminal. False when the stream
    // did not take all of it (a full disk, a closed pipe).
    bool finish();

private:
    void before_value();
    void newline_indent();
    void write_string(std::string_view text);

    std::FILE* out_;
    bool pretty_;
    bool after_key_ = false;
    // One entry per open container: whether it holds anything yet.
    std::vector<bool> has_members_;
};

// A text as a quoted JSON string (the same escaping the writer uses).
std::string kwo_json_quote(std::string_view text);
