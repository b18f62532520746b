// Playlists: m3u and pls files (local, downloaded or, at the top level only,
// a command's output) whose entries are handed one by one to the caller.
// Its messages speak for the format layer.
#define KWO_MESSAGE_TAG "formats"
#include "zuv_i.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

enum playlist_t { None, M3u, Pls };

// Lists may name lists; a list that names itself must not recurse forever.
constexpr int max_nesting = 16;

bool ends_with_ignoring_case(const char* text, const char* ending)
{
    const size_t text_length = strlen(text);
    const size_t ending_length = strlen(ending);
    return ending_length <= text_length &&
           !kwo_strcasecmp(text + text_length - ending_length, ending);
}

playlist_t playlist_type(const char* filename)
{
    if (*filename == '|')
        return None;
    if (ends_with_ignoring_case(filename, ".m3u"))
        return M3u;
    if (ends_with_ignoring_case(filename, ".pls"))
        return Pls;
    // A query string after the path (as in a URL) does not hide the type.
    const char* query = strrchr(filename, '?');
    if (!query)
        return None;
    const std::string path(filename, query);
    return playlist_type(path.c_str());
}

enum class parse_status {
    done,     // the list was read to its end or the callback asked to stop
    failed,   // this list could not be read; an enclosing list carries on
    too_deep  // nesting ran away: every enclosing list gives up as well
};

enum class stream_kind { file, command, url };

struct list_stream {
    FILE* fp = nullptr;
    stream_kind kind = stream_kind::file;
};

// Only the list the user named may be a command; a list's entries never are.
list_stream open_list(const char* listname, bool named_by_user)
{
    list_stream s;
    if (named_by_user && *listname == '|') {
        s.kind = stream_kind::command;
        s.fp = popen(listname + 1, "r");
    } else if (kwo_is_url(listname)) {
        s.kind = stream_kind::url;
        s.fp = kwo_open_url(listname);
    } else {
        s.fp = fopen(listname, "r");
    }
    return s;
}

// Returns the downloader's wait status for a URL, else 0.
int close_list(const list_stream& s)
{
    switch (s.kind) {
    case stream_kind::url:
        return kwo_close_pipe_child(s.fp);
    case stream_kind::command:
        pclose(s.fp);
        return 0;
    case stream_kind::file:
        fclose(s.fp);
        return 0;
    }
    return 0;
}

std::string base_directory(const char* listname, stream_kind kind)
{
    // A command has no folder: its entries are relative to the current one.
    if (kind == stream_kind::command)
        return "";
    const char* slash = strrchr(listname, '/');
    return slash ? std::string(listname, slash) : std::string();
}

bool is_blank(int c)
{
    return c == ' ' || c == '\t' || c == '\f';
}

// Splits a list into its non-empty lines, each cut at the comment
// character and without trailing blanks.
class line_reader {
public:
    line_reader(FILE* fp, int comment_char) : fp_(fp), comment_char_(comment_char) {}

    // False at the end of the data or after a stream error.
    bool next(std::string& line)
    {
        int c;
        do
            c = get();
        while (c != EOF && isspace(c));
        if (c == EOF)
            return false;

        line.clear();
        size_t kept_length = 0;
        while (c != EOF && c != '\r' && c != '\n' && c != comment_char_) {
            line.push_back(static_cast<char>(c));
            if (!is_blank(c))
                kept_length = line.size();
            c = get();
        }
        line.resize(kept_length);
        if (failed())
            return false;
        if (c == comment_char_) {
            do
                c = get();
            while (c != EOF && c != '\n');
        }
        return !failed();
    }

    bool failed() const { return error_ != 0; }
    int error() const { return error_; }

private:
    int get()
    {
        const int c = getc(fp_);
        // Keep the reason now: later calls may change errno.
        if (c == EOF && ferror(fp_) && !error_)
            error_ = errno ? errno : EIO;
        return c;
    }

    FILE* fp_;
    int comment_char_;
    int error_ = 0;
};

// The file name of a pls "FileN=name" line, or null for any other line.
const char* pls_entry(const std::string& line)
{
    const char* p = line.c_str();
    if (kwo_strncasecmp(p, "file", 4))
        return nullptr;
    p += 4;
    if (!isdigit(static_cast<unsigned char>(*p)))
        return nullptr;
    while (isdigit(static_cast<unsigned char>(*p)))
        ++p;
    if (*p != '=' || !p[1])
        return nullptr;
    return p + 1;
}

// A list written by someone else must not run commands or take over
// standard input, so those readings of a name are refused in entries.
bool entry_is_allowed(const char* entry)
{
    if (*entry == '|') {
        kwo_warn("ignoring playlist entry `%s': a playlist may not run commands", entry);
        return false;
    }
    if (!strcmp(entry, "-")) {
        kwo_warn("ignoring playlist entry `%s': a playlist may not read standard input", entry);
        return false;
    }
    return true;
}

std::string entry_path(const std::string& base, const char* entry)
{
    if (base.empty() || kwo_is_url(entry) || *entry == '/')
        return entry;
    return base + "/" + entry;
}

// Lists of lists multiply: a few bytes can name millions of entries. One run
// expands at most this many.
constexpr size_t max_entries = 100000;

struct parse_context {
    zuv_playlist_callback_t callback;
    void* p;
    size_t entries;  // met so far, in all the lists
};

parse_status parse_list(parse_context& ctx, const char* listname, int depth);

// Hands one entry on; returns true when the caller asked to stop.
bool handle_entry(parse_context& ctx, const std::string& base, const char* entry,
                  int depth, parse_status* nested_status)
{
    if (!*entry || !entry_is_allowed(entry))
        return false;
    if (++ctx.entries > max_entries) {
        kwo_fail("playlists name more than %zu entries; giving up", max_entries);
        *nested_status = parse_status::too_deep;
        return false;
    }
    const std::string name = entry_path(base, entry);
    if (zuv_is_playlist(name.c_str())) {
        *nested_status = parse_list(ctx, name.c_str(), depth + 1);
        return false;
    }
    return ctx.callback(ctx.p, name.c_str()) != 0;
}

parse_status parse_list(parse_context& ctx, const char* listname, int depth)
{
    if (depth > max_nesting) {
        kwo_fail("playlist `%s' is nested more than %d levels deep", listname, max_nesting);
        return parse_status::too_deep;
    }
    const playlist_t type = playlist_type(listname);
    const int comment_char = type == Pls ? ';' : '#';

    const list_stream stream = open_list(listname, depth == 0);
    if (!stream.fp) {
        kwo_fail("Can't open playlist file `%s': %s", listname, strerror(errno));
        return parse_status::failed;
    }
    const std::string base = base_directory(listname, stream.kind);

    parse_status status = parse_status::done;
    bool stopped_early = false, nested_failed = false;
    line_reader reader(stream.fp, comment_char);
    std::string line;
    while (status != parse_status::too_deep && reader.next(line)) {
        const char* entry = type == Pls ? pls_entry(line) : line.c_str();
        if (entry && handle_entry(ctx, base, entry, depth, &status)) {
            stopped_early = true;
            break;
        }
        // A nested list that cannot be read is skipped, and the whole list
        // counts as failed once the others are done.
        if (status == parse_status::failed) {
            nested_failed = true;
            status = parse_status::done;
        }
    }
    if (status == parse_status::too_deep)
        stopped_early = true;
    else
        status = nested_failed ? parse_status::failed : parse_status::done;

    if (reader.failed()) {
        kwo_fail("error reading playlist file `%s': %s", listname, strerror(reader.error()));
        status = parse_status::failed;
    }
    const int child_status = close_list(stream);
    // Stopping early breaks the downloader's pipe; that is not its failure.
    if (child_status != 0 && !stopped_early) {
        kwo_fail("error reading playlist file URL `%s'", listname);
        status = parse_status::failed;
    }
    return status;
}

}  // namespace

zuv_bool zuv_is_playlist(const char* filename)
{
    return playlist_type(filename) != None ? zuv_true : zuv_false;
}

int zuv_parse_playlist(zuv_playlist_callback_t callback, void* p, const char* listname)
{
    parse_context ctx{callback, p, 0};
    return parse_list(ctx, listname, 0) == parse_status::done ? ZUV_SUCCESS : ZUV_EOF;
}
