// The --json reports of zuvi, stats and stat: read back with python's strict
// JSON parser, each value is held against what the text output of the same
// input prints, and standard output stays valid JSON when the run warns or a
// file fails.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

// Every JSON document in `text` (one after another), flattened to
// "path value" lines by python's json module, which refuses NaN and the
// infinities. Paths: the document's number, then ".key" and "[index]"; a
// list also has "path#" with its length. Strings keep their JSON quotes,
// numbers the text that reads back as the same double.
const char flatten_script[] = R"(
import json, sys
def refuse(name):
    raise ValueError('not JSON: ' + name)
text = open(sys.argv[1]).read()
decoder = json.JSONDecoder(parse_constant=refuse)
docs, at = [], 0
while True:
    while at < len(text) and text[at] in ' \t\r\n':
        at += 1
    if at == len(text):
        break
    doc, at = decoder.raw_decode(text, at)
    docs.append(doc)
def put(path, v):
    if isinstance(v, dict):
        for k, x in v.items():
            put(path + '.' + k, x)
    elif isinstance(v, list):
        print(path + '#', len(v))
        for i, x in enumerate(v):
            put('%s[%d]' % (path, i), x)
    elif v is None:
        print(path, 'null')
    elif isinstance(v, bool):
        print(path, 'true' if v else 'false')
    elif isinstance(v, str):
        print(path, json.dumps(v))
    else:
        print(path, repr(v))
print('#', len(docs))
for n, d in enumerate(docs):
    put(str(n), d)
)";

using flat_json = std::map<std::string, std::string>;

// Fails the test (and returns nothing) when the text is not JSON.
flat_json parse_json(const std::string& text)
{
    zt::scratch_dir dir;
    zt::write_file(dir.file("doc.json"), text);
    zt::write_file(dir.file("flatten.py"), flatten_script);
    const std::string command =
        "/usr/bin/python3 " + dir.file("flatten.py") + " " + dir.file("doc.json") + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;)
        out.append(buf, n);
    const int status = pclose(pipe);
    EXPECT_EQ(status, 0) << "not JSON:\n" << text << "\n" << out;
    flat_json values;
    if (status)
        return values;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t space = line.find(' ');
        values[line.substr(0, space)] = line.substr(space + 1);
    }
    return values;
}

double number_at(const flat_json& json, const std::string& path)
{
    const auto it = json.find(path);
    if (it == json.end()) {
        ADD_FAILURE() << path << " is missing";
        return NAN;
    }
    return std::stod(it->second);
}

// A number as the text printed it against the full-precision JSON value: equal
// within half a unit of the text's last digit (a k or M after the digits
// multiplies them, as in "8.00k"). A text of "-", "inf", "-inf" or "nan"
// stands for a value JSON holds as null.
void expect_same_number(std::string text, const flat_json& json, const std::string& path)
{
    SCOPED_TRACE(path + " against text `" + text + "'");
    const auto it = json.find(path);
    ASSERT_NE(it, json.end()) << "missing";
    if (text == "-" || text == "inf" || text == "-inf" || text == "nan" || text == "-nan") {
        EXPECT_EQ(it->second, "null");
        return;
    }
    double multiplier = 1;
    if (text.back() == 'k' || text.back() == 'M') {
        multiplier = text.back() == 'k' ? 1e3 : 1e6;
        text.pop_back();
    }
    const size_t point = text.find('.');
    const int decimals = point == std::string::npos ? 0 : (int)(text.size() - point - 1);
    EXPECT_NEAR(std::stod(it->second), std::stod(text) * multiplier,
                (0.5 * std::pow(10, -decimals) + 1e-12) * multiplier);
}

// 16-bit raw input at 8000 Hz through effects to the null output.
zt::run_result run_effects(const std::string& input_bytes, unsigned channels,
                           const std::vector<std::string>& effects)
{
    zt::scratch_dir dir;
    zt::write_file(dir.file("in.raw"), input_bytes);
    std::vector<std::string> args = {"-r", "8000", "-c", std::to_string(channels), "-t",
                                     "s16", dir.file("in.raw"), "-n"};
    args.insert(args.end(), effects.begin(), effects.end());
    return zt::run("zuv", args);
}

// Interleaved channels, each a different mix of a sine, a ramp and a DC
// offset, with a held peak in the first so that the flat factor is not 0.
std::string test_signal(unsigned channels, size_t frames)
{
    std::vector<int16_t> samples;
    for (size_t i = 0; i < frames; ++i) {
        for (unsigned c = 0; c < channels; ++c) {
            double x = (0.2 + 0.15 * c) * std::sin(2 * M_PI * (300 + 170 * c) * i / 8000.0) +
                       0.05 * c + 0.1 * ((double)(i % 500) / 500 - 0.5);
            if (c == 0 && i >= 100 && i < 140)
                x = 0.7;
            samples.push_back((int16_t)std::lround(x * 32767));
        }
    }
    return zt::bytes_of(samples);
}

// ------------------------------------------------------------------ stats

struct stats_row {
    const char* label;
    const char* key;
    bool overall_only;
};

const stats_row stats_table[] = {
    {"DC offset", "dc_offset", false},     {"Min level", "min_level", false},
    {"Max level", "max_level", false},     {"Pk lev dB", "pk_lev_db", false},
    {"RMS lev dB", "rms_lev_db", false},   {"RMS Pk dB", "rms_pk_db", false},
    {"RMS Tr dB", "rms_tr_db", false},     {"Crest factor", "crest_factor", false},
    {"Flat factor", "flat_factor", false}, {"Pk count", "pk_count", false},
    {"Bit-depth", "bit_depth", false},     {"Num samples", "num_samples", true},
    {"Length s", "length_s", true},        {"Scale max", "scale_max", true},
    {"Window s", "window_s", true},
};

// One column of the table against the JSON object at `path`.
void expect_stats_column(const std::map<std::string, std::vector<std::string>>& rows, size_t column,
                         const flat_json& json, const std::string& path, bool hex)
{
    for (const stats_row& row : stats_table) {
        const std::string at = path + "." + row.key;
        if (column > 0 && row.overall_only) {
            EXPECT_EQ(json.count(at), 0u) << at << " is not a row of a channel";
            continue;
        }
        ASSERT_TRUE(rows.count(row.label)) << row.label;
        ASSERT_LT(column, rows.at(row.label).size()) << row.label;
        const std::string& text = rows.at(row.label)[column];
        const std::string key = row.key;
        if (key == "bit_depth") {
            const size_t slash = text.find('/');
            EXPECT_EQ(number_at(json, at + ".used"), std::stod(text.substr(0, slash))) << at;
            EXPECT_EQ(number_at(json, at + ".total"), std::stod(text.substr(slash + 1))) << at;
        } else if (hex && (key.ends_with("level") || key == "dc_offset" || key == "scale_max")) {
            const bool negative = text[0] == '-';
            const double value = (double)std::strtoll(text.c_str() + negative, nullptr, 16);
            EXPECT_EQ(number_at(json, at), negative ? -value : value) << at;
        } else {
            expect_same_number(text, json, at);
        }
    }
}

TEST(StatsJson, SameValuesAsTheTable)
{
    struct table_case {
        unsigned channels;
        std::vector<std::string> options;
    };
    const table_case cases[] = {
        {1, {}}, {1, {"-b", "16"}}, {1, {"-x", "12"}}, {1, {"-s", "20", "-w", "0.02"}},
        {2, {}}, {3, {"-b", "24"}},
    };
    for (const table_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, " +
                     (c.options.empty() ? "defaults" : c.options[0]));
        const std::string input = test_signal(c.channels, 3000);
        std::vector<std::string> text_effect = {"stats"};
        text_effect.insert(text_effect.end(), c.options.begin(), c.options.end());
        std::vector<std::string> json_effect = text_effect;
        json_effect.push_back("--json");

        const zt::run_result text = run_effects(input, c.channels, text_effect);
        const zt::run_result json_run = run_effects(input, c.channels, json_effect);
        ASSERT_EQ(text.status, 0) << text.err;
        ASSERT_EQ(json_run.status, 0) << json_run.err;
        EXPECT_EQ(json_run.err, "") << "the table is replaced, not repeated";
        const flat_json json = parse_json(json_run.out);
        ASSERT_EQ(json.at("#"), "1");
        const auto rows = zt::stats_table_rows(text.err);
        const bool hex = !c.options.empty() && c.options[0] == "-x";
        if (c.channels == 1) {
            EXPECT_EQ(json.count("0.overall.dc_offset"), 0u) << "mono is one flat object";
            expect_stats_column(rows, 0, json, "0", hex);
            continue;
        }
        expect_stats_column(rows, 0, json, "0.overall", hex);
        ASSERT_EQ(json.at("0.channels#"), std::to_string(c.channels));
        for (unsigned ch = 0; ch < c.channels; ++ch)
            expect_stats_column(rows, 1 + ch, json, "0.channels[" + std::to_string(ch) + "]", hex);
    }
}

// Full precision, not the table's rounding: the mean of a known signal to
// the last digits, worked out here.
TEST(StatsJson, FullPrecisionValues)
{
    std::vector<int16_t> samples(1000, 1000);
    samples[0] = 1001;
    const zt::run_result run = run_effects(zt::bytes_of(samples), 1, {"stats", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const flat_json json = parse_json(run.out);
    EXPECT_DOUBLE_EQ(number_at(json, "0.dc_offset"), (999 * 1000.0 + 1001) / 1000 / 32768);
    EXPECT_EQ(json.at("0.num_samples"), "1000");
    // 999 samples at the minimum, one at the maximum.
    EXPECT_EQ(json.at("0.pk_count"), "1000");
}

TEST(StatsJson, WarningsStayOnStandardError)
{
    // Clipping in gain: the run warns, standard output is still one document.
    const std::string square = test_signal(1, 500);
    zt::run_result run = run_effects(square, 1, {"gain", "12", "stats", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("WARN"), std::string::npos) << run.err;
    flat_json json = parse_json(run.out);
    EXPECT_EQ(json.at("#"), "1");
    EXPECT_EQ(number_at(json, "0.max_level"), 2147483647.0 / 2147483648.0);

    // No audio: the warning, and a null report.
    run = run_effects("", 1, {"stats", "--json"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.err.find("stats: no audio"), std::string::npos);
    json = parse_json(run.out);
    EXPECT_EQ(json.at("0"), "null");

    // Silence: minus infinity in dB is null, and the blank trough row too.
    run = run_effects(zt::bytes_of(std::vector<int16_t>(100, 0)), 1, {"stats", "--json"});
    json = parse_json(run.out);
    EXPECT_EQ(json.at("0.rms_lev_db"), "null");
    EXPECT_EQ(number_at(json, "0.crest_factor"), 1);
    run = run_effects(zt::bytes_of(std::vector<int16_t>(50, INT16_MIN)), 1, {"stats", "--json"});
    json = parse_json(run.out);
    EXPECT_EQ(json.at("0.rms_tr_db"), "null");
    EXPECT_EQ(number_at(json, "0.rms_pk_db"), 0);
}

// Each stats in a chain prints its own document when it stops, in chain order.
TEST(StatsJson, SeveralInOneChain)
{
    const zt::run_result run =
        run_effects(test_signal(2, 800), 2, {"stats", "--json", "vol", "0.5", "stats", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const flat_json json = parse_json(run.out);
    ASSERT_EQ(json.at("#"), "2");
    EXPECT_NEAR(number_at(json, "1.channels[1].max_level"),
                number_at(json, "0.channels[1].max_level") / 2, 1.0 / 32768);
}

// Reports of different effects share standard output with each other.
TEST(StatsJson, BesideOtherReports)
{
    const zt::run_result run =
        run_effects(test_signal(2, 800), 2, {"r128", "--json", "stats", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const flat_json json = parse_json(run.out);
    ASSERT_EQ(json.at("#"), "2");
    EXPECT_EQ(number_at(json, "1.overall.num_samples"), 800);
}

// Refused before the output opens: a header on standard output would be
// audio bytes left behind by a failed run.
TEST(StatsJson, RefusedWhenTheAudioGoesToStandardOutput)
{
    for (const char* effect : {"stats", "stat"}) {
        zt::scratch_dir dir;
        zt::write_file(dir.file("in.raw"), test_signal(1, 100));
        const zt::run_result run = zt::run(
            "zuv", {"-r", "8000", "-c", "1", "-t", "s16", dir.file("in.raw"), "-t", "wav", "-", effect,
                    "--json"});
        EXPECT_EQ(run.status, 2) << effect;
        EXPECT_NE(run.err.find("`-' (stdout) already in use by `JSON reports'"), std::string::npos)
            << run.err;
        EXPECT_TRUE(run.out.empty()) << effect << ": " << run.out.size() << " bytes went out";
    }
}

TEST(StatsJson, UnknownLongOption)
{
    const zt::run_result run = run_effects(test_signal(1, 100), 1, {"stats", "--jason"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("invalid option `--jason'"), std::string::npos) << run.err;
}

// ------------------------------------------------------------------- stat

// The text report's lines: label (up to the colon) and its value.
std::map<std::string, std::string> stat_lines(const std::string& err)
{
    std::map<std::string, std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos || line.compare(0, 4, "Try:") == 0)
            continue;
        std::istringstream value(line.substr(colon + 1));
        std::string word;
        value >> word;
        lines[line.substr(0, colon)] = word;
    }
    return lines;
}

TEST(StatJson, SameValuesAsTheReport)
{
    const std::map<std::string, std::string> keys = {
        {"Samples read", "samples_read"},           {"Length (seconds)", "length_seconds"},
        {"Scaled by", "scaled_by"},                 {"Scaled by rms", "scaled_by_rms"},
        {"Maximum amplitude", "maximum_amplitude"}, {"Minimum amplitude", "minimum_amplitude"},
        {"Midline amplitude", "midline_amplitude"}, {"Mean    norm", "mean_norm"},
        {"Mean    amplitude", "mean_amplitude"},    {"RMS     amplitude", "rms_amplitude"},
        {"Maximum delta", "maximum_delta"},         {"Minimum delta", "minimum_delta"},
        {"Mean    delta", "mean_delta"},            {"RMS     delta", "rms_delta"},
        {"Volume adjustment", "volume_adjustment"},
    };
    struct report_case {
        unsigned channels;
        std::vector<std::string> options;
        std::string guess;  // the guess line, "" for none
    };
    const report_case cases[] = {
        {2, {}, ""},
        {1, {"-rms"}, ""},
        {1, {"-s", "1e9"}, ""},
    };
    for (const report_case& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "defaults" : c.options[0]);
        const std::string input = test_signal(c.channels, 2000);
        std::vector<std::string> effect = {"stat"};
        effect.insert(effect.end(), c.options.begin(), c.options.end());
        const zt::run_result text = run_effects(input, c.channels, effect);
        effect.push_back("--json");
        const zt::run_result json_run = run_effects(input, c.channels, effect);
        ASSERT_EQ(text.status, 0) << text.err;
        ASSERT_EQ(json_run.status, 0) << json_run.err;
        EXPECT_EQ(json_run.err, "");
        const flat_json json = parse_json(json_run.out);
        const auto lines = stat_lines(text.err);
        size_t compared = 0;
        for (const auto& [label, value] : lines) {
            if (label == "Rough   frequency") {
                // The text truncates; JSON has the value itself.
                const double rough = number_at(json, "0.rough_frequency");
                EXPECT_EQ(std::trunc(rough), std::stod(value));
                continue;
            }
            ASSERT_TRUE(keys.count(label)) << "no key for `" << label << "'";
            expect_same_number(value, json, "0." + keys.at(label));
            ++compared;
        }
        EXPECT_EQ(compared, 14u) << "every row but the rough frequency";
        EXPECT_EQ(json.count("0.encoding_guess"), 0u);
    }
}

TEST(StatJson, VolumeOnlyAndEncodingGuess)
{
    const std::string square = zt::bytes_of(std::vector<int16_t>{16384, -16384, 16384, -16384});
    zt::run_result run = run_effects(square, 1, {"stat", "-v", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    flat_json json = parse_json(run.out);
    // Full scale over the peak 16384/32768 read as a fraction of 2^31 - 1.
    EXPECT_DOUBLE_EQ(number_at(json, "0.volume_adjustment"), 2147483647.0 / 1073741824);
    EXPECT_EQ(json.size(), 2u) << "the count of documents and the one value";

    // The guess as the report words it (without its trailing space).
    run = run_effects(square, 1, {"stat", "--json"});
    json = parse_json(run.out);
    EXPECT_EQ(json.at("0.encoding_guess"), "\"Try: -t raw -e mu-law -b 8\"");

    // Nothing read: the quotients without a value are null.
    run = run_effects("", 1, {"stat", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    json = parse_json(run.out);
    EXPECT_EQ(json.at("0.samples_read"), "0");
    EXPECT_EQ(json.at("0.mean_norm"), "null");
    EXPECT_EQ(json.count("0.volume_adjustment"), 0u);
    EXPECT_EQ(json.at("0.encoding_guess"), "\"Probably text, not sound\"");

    // The spectrum stays on standard error as text; the report goes out as JSON.
    run = run_effects(test_signal(1, 4096), 1, {"stat", "-freq", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2048) << run.err.substr(0, 200);
    json = parse_json(run.out);
    EXPECT_EQ(json.at("0.samples_read"), "4096");
}

// ------------------------------------------------------------------- zuvi

// An AU stream whose header gives no data size and an odd header length:
// the reader warns and the length is unknown.
std::string au_of_unknown_length()
{
    std::string au = ".snd";
    for (uint32_t word : {26u, 0xFFFFFFFFu, 3u, 8000u, 1u})
        for (int shift = 24; shift >= 0; shift -= 8)
            au += (char)((word >> shift) & 0xff);
    au += std::string(2, '\0');   // the short annotation
    au += std::string(800, '\1');  // 400 samples
    return au;
}

TEST(ZuviJson, SameValuesAsTheSingleOptions)
{
    zt::scratch_dir dir;
    zt::write_file(dir.file("a.s16"), test_signal(2, 44100));
    ASSERT_EQ(zt::run("zuv", {"-r", "44100", "-c", "2", "-t", "s16", dir.file("a.s16"), "--comment",
                              "Title=a \"quoted\" title", "--add-comment", "Artist=x", dir.file("a.wav")})
                  .status,
              0);
    zt::write_file(dir.file("b.s16"), test_signal(1, 12000));
    ASSERT_EQ(zt::run("zuv", {"-r", "48000", "-c", "1", "-t", "s16", dir.file("b.s16"), "-b", "24",
                              dir.file("b.flac")})
                  .status,
              0);
    const std::vector<std::string> files = {dir.file("a.wav"), dir.file("b.flac"),
                                            dir.file("missing.wav")};

    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), files.begin(), files.end());
    const zt::run_result run = zt::run("zuvi", args);
    EXPECT_EQ(run.status, 1) << "one file failed";
    EXPECT_NE(run.err.find("can't open input"), std::string::npos) << run.err;
    const flat_json json = parse_json(run.out);
    ASSERT_EQ(json.at("0#"), "3");

    for (size_t i = 0; i < 2; ++i) {
        const std::string at = "0[" + std::to_string(i) + "].";
        const std::string& file = files[i];
        SCOPED_TRACE(file);
        const auto text = [&](const char* option) {
            const zt::run_result r = zt::run("zuvi", {option, file});
            EXPECT_EQ(r.status, 0) << option;
            return r.out.substr(0, r.out.find('\n'));
        };
        EXPECT_EQ(json.at(at + "file"), "\"" + file + "\"");
        EXPECT_EQ(json.at(at + "type"), "\"" + text("-t") + "\"");
        EXPECT_EQ(json.at(at + "encoding"), "\"" + text("-e") + "\"");
        const zt::run_result comments = zt::run("zuvi", {"-a", file});
        std::istringstream lines(comments.out);
        size_t count = 0;
        for (std::string line; std::getline(lines, line); ++count) {
            std::string quoted = "\"";
            for (char ch : line)
                quoted += ch == '"' ? std::string("\\\"") : std::string(1, ch);
            EXPECT_EQ(json.at(at + "comments[" + std::to_string(count) + "]"), quoted + "\"");
        }
        EXPECT_EQ(json.at(at + "comments#"), std::to_string(count));
        for (const auto& [option, key] : std::map<const char*, const char*>{
                 {"-r", "rate"}, {"-c", "channels"}, {"-s", "samples"}, {"-D", "duration"},
                 {"-b", "bits"}, {"-p", "precision"}})
            expect_same_number(text(option), json, at + key);
        EXPECT_EQ(number_at(json, at + "size"), (double)std::filesystem::file_size(file));
        // -B prints three significant figures of the same rate.
        const double bitrate = number_at(json, at + "bitrate");
        EXPECT_NEAR(bitrate, 8.0 * (double)std::filesystem::file_size(file) /
                                 number_at(json, at + "duration"), 1e-6 * bitrate);
        const std::string b = text("-B");
        const double scale = b.back() == 'k' ? 1e3 : b.back() == 'M' ? 1e6 : 1;
        EXPECT_NEAR(bitrate, std::stod(b) * scale, 0.005 * bitrate) << b;
    }
    // Independent readings of the two files.
    EXPECT_EQ(json.at("0[0].rate"), "44100");
    EXPECT_EQ(json.at("0[0].samples"), "44100");
    EXPECT_EQ(json.at("0[1].samples"), "12000");
    EXPECT_EQ(json.at("0[1].bits"), "24");
    ZT_REQUIRE_PROGRAM("sndfile-info");
    const std::string info = zt::sh_output("sndfile-info " + files[1]);
    EXPECT_NE(info.find("Frames      : 12000"), std::string::npos) << info;
    EXPECT_NE(info.find("Sample Rate : 48000"), std::string::npos) << info;

    // The comments, escaped as JSON strings, in order.
    EXPECT_EQ(json.at("0[0].comments#"), "2");
    EXPECT_EQ(json.at("0[0].comments[0]"), "\"Title=a \\\"quoted\\\" title\"");
    EXPECT_EQ(json.at("0[0].comments[1]"), "\"Artist=x\"");

    // The failed file: its name and why.
    EXPECT_EQ(json.at("0[2].file"), "\"" + files[2] + "\"");
    EXPECT_NE(json.at("0[2].error").find("can't open input"), std::string::npos)
        << json.at("0[2].error");
    EXPECT_EQ(json.count("0[2].rate"), 0u);
}

// A stream from a pipe with no length in its header: the reader's warning on
// standard error, and null for all that is not known.
TEST(ZuviJson, UnknownLengthFromAPipe)
{
    const std::string au = au_of_unknown_length();
    const zt::run_result samples = zt::run("zuvi", {"-s", "-"}, au);
    EXPECT_EQ(samples.out, "0\n");
    const zt::run_result run = zt::run("zuvi", {"--json", "-"}, au);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("WARN"), std::string::npos) << run.err;
    const flat_json json = parse_json(run.out);
    ASSERT_EQ(json.at("0#"), "1");
    for (const char* key : {"samples", "duration", "size", "bitrate"})
        EXPECT_EQ(json.at(std::string("0[0].") + key), "null") << key;
    EXPECT_EQ(json.at("0[0].rate"), "8000");
    EXPECT_EQ(json.at("0[0].type"), "\"au\"");
}

TEST(ZuviJson, CommandLine)
{
    zt::scratch_dir dir;
    zt::write_file(dir.file("a.s16"), std::string(800, '\0'));
    const std::string a = dir.file("a.zuv");
    ASSERT_EQ(zt::run("zuv", {"-r", "8000", "-c", "1", dir.file("a.s16"), a}).status, 0);

    // No files: an empty array. A playlist: one object per entry.
    zt::run_result run = zt::run("zuvi", {"--json"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(parse_json(run.out).at("0#"), "0");
    zt::write_file(dir.file("list.m3u"), a + "\n" + a + "\n");
    run = zt::run("zuvi", {"-V1", "--json", dir.file("list.m3u")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(parse_json(run.out).at("0#"), "2");

    // The single-property options and totals do not mix with it.
    for (const char* option : {"-r", "-T", "-a"}) {
        run = zt::run("zuvi", {"--json", option, a});
        EXPECT_EQ(run.status, 1) << option;
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(std::string("--json shows every property and takes no ") + option),
                  std::string::npos)
            << run.err;
    }
    // The text output is what it was without the option.
    EXPECT_EQ(zt::run("zuvi", {"-r", a}).out, "8000\n");
    // Also as the info role of zuv.
    run = zt::run("zuv", {"--info", "--json", a});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(parse_json(run.out).at("0[0].samples"), "400");
}

// A report that cannot be written (standard output on a full device) fails
// the run with a message rather than passing for a whole one.
TEST(JsonReports, UnwritableStandardOutputFailsTheRun)
{
    zt::scratch_dir dir;
    zt::write_file(dir.file("in.raw"), test_signal(2, 800));
    const std::string bin = std::string(ZUV_BINARY_DIR) + "/";
    const std::string input = "-r 8000 -c 2 -t s16 '" + dir.file("in.raw") + "'";
    const std::string empty_input = "-r 8000 -c 2 -t s16 /dev/null";
    ASSERT_TRUE(zt::sh(bin + "zuv " + input + " '" + dir.file("a.wav") + "'"));
    const std::string commands[] = {
        "zuvi --json '" + dir.file("a.wav") + "'",
        "zuv " + input + " -n stats --json",
        "zuv " + empty_input + " -n stats --json",  // the null document of no audio
        "zuv " + input + " -n stat --json",
        "zuv " + input + " -n r128 --json",
    };
    for (const std::string& command : commands) {
        const std::string line = bin + command;
        EXPECT_TRUE(zt::sh(line)) << command;
        EXPECT_FALSE(zt::sh("(" + line + " > /dev/full)")) << command;
        EXPECT_NE(zt::sh_output("(" + line + " 2>&1 > /dev/full)").find("standard output"),
                  std::string::npos)
            << command;
    }
}

}  // namespace
