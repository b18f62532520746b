// Comment lists and playlists: parsing m3u/pls files, nesting, refused
// entries, and lists fetched over HTTP from a server on the loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "testutil.h"
#include "zuv_i.h"

namespace {

// ------------------------------------------------------------------ comments

std::vector<std::string> as_vector(zuv_comments_t comments)
{
    std::vector<std::string> texts;
    for (size_t i = 0; i < zuv_num_comments(comments); ++i)
        texts.emplace_back(comments[i]);
    // A null list counts as empty and has no slot to look at. Otherwise the slot after the last
    // text must hold null: with three texts, that is comments[3].
    if (comments) {
        EXPECT_EQ(comments[texts.size()], nullptr) << "list must stay terminated";
    }
    return texts;
}

TEST(Comments, AppendCommentsSplitsAtNewlines)
{
    struct split_case {
        const char* text;
        std::vector<std::string> expected;
    };
    // A newline ends an item instead of separating two. So "a=1\n\nb=2\n" gives three items with
    // an empty one in the middle and nothing after the last newline, and "\n" alone gives one
    // empty item. An empty or null text adds nothing and leaves the list null.
    const split_case cases[] = {
        {"a=1\n\nb=2\n", {"a=1", "", "b=2"}},
        {"a=1\nb=2", {"a=1", "b=2"}},
        {"\n", {""}},
        {"single", {"single"}},
        {"", {}},
        {nullptr, {}},
    };
    for (const auto& c : cases) {
        zuv_comments_t comments = nullptr;
        zuv_append_comments(&comments, c.text);
        EXPECT_EQ(as_vector(comments), c.expected) << (c.text ? c.text : "(absent)");
        zuv_delete_comments(&comments);
    }
}

TEST(Comments, AppendCopyAndDeleteOwnTheirTexts)
{
    EXPECT_EQ(zuv_num_comments(nullptr), 0u);
    zuv_comments_t comments = nullptr;
    std::string source = "title=One";
    zuv_append_comment(&comments, source.c_str());
    source = "changed";  // the list must hold its own copy
    zuv_append_comments(&comments, "artist=Two\nyear=2001");
    EXPECT_EQ(as_vector(comments), (std::vector<std::string>{"title=One", "artist=Two", "year=2001"}));

    zuv_comments_t copy = zuv_copy_comments(comments);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, comments);
    // Differing addresses show that the texts themselves were duplicated and not just the array of
    // pointers. Otherwise deleting the source below would leave the copy pointing at freed memory.
    EXPECT_NE(copy[0], comments[0]);
    EXPECT_EQ(as_vector(copy), as_vector(comments));

    zuv_delete_comments(&comments);
    EXPECT_EQ(comments, nullptr);
    EXPECT_EQ(as_vector(copy).size(), 3u);  // the copy outlives its source
    zuv_delete_comments(&copy);
    zuv_delete_comments(&copy);  // deleting an absent list is harmless

    EXPECT_EQ(zuv_copy_comments(nullptr), nullptr);
    // A list that holds only its terminator is copied as null, just like an absent list.
    char* empty_list[] = {nullptr};
    EXPECT_EQ(zuv_copy_comments(empty_list), nullptr);
}

TEST(Comments, FindMatchesWholeKeyIgnoringCase)
{
    zuv_comments_t comments = nullptr;
    // The order matters. "Artists" comes first, so a match on a mere prefix would return "x" for
    // "artist". The pointer check below relies on the wanted entry being at index 1, with its
    // value 7 characters in, after "ARTIST=".
    zuv_append_comments(&comments, "Artists=x\nARTIST=Someone\nalbum\nTitle=\nartist=Later");
    struct find_case {
        const char* id;
        const char* expected;  // null: not found
    };
    // An empty value and a missing one are different results: "Title=" is found and gives "",
    // while "album" gives null.
    const find_case cases[] = {
        {"artist", "Someone"},  // not Artists=x, and the first match wins
        {"ARTISTS", "x"},
        {"title", ""},
        {"album", nullptr},  // a key without '=' has no value
        {"art", nullptr},
        {"genre", nullptr},
    };
    for (const auto& c : cases) {
        const char* found = zuv_find_comment(comments, c.id);
        if (!c.expected) {
            EXPECT_EQ(found, nullptr) << c.id;
        } else {
            ASSERT_NE(found, nullptr) << c.id;
            EXPECT_STREQ(found, c.expected) << c.id;
        }
    }
    // The value lives inside the list's own text.
    EXPECT_EQ(zuv_find_comment(comments, "artist"), comments[1] + 7);
    EXPECT_EQ(zuv_find_comment(nullptr, "artist"), nullptr);
    zuv_delete_comments(&comments);
}

TEST(Comments, CatJoinsWithSingleNewlines)
{
    const auto cat = [](zuv_comments_t comments) {
        // The joined text belongs to the caller, who releases it with free(). A null list must
        // still give a real, empty string, since a std::string can't be built from a null pointer.
        char* text = kwo_cat_comments(comments);
        std::string joined = text;
        free(text);
        return joined;
    };
    EXPECT_EQ(cat(nullptr), "");
    zuv_comments_t comments = nullptr;
    zuv_append_comment(&comments, "a");
    EXPECT_EQ(cat(comments), "a");
    zuv_append_comment(&comments, "b");
    zuv_append_comment(&comments, "");
    // The last newline separates "b" from the empty third comment. It is not a terminator, as the
    // result "a" for a single comment shows.
    EXPECT_EQ(cat(comments), "a\nb\n");
    zuv_delete_comments(&comments);
}

// ----------------------------------------------------------------- playlists

struct collector {
    std::vector<std::string> names;
    // The limit is compared with the total number of names collected, across nested lists, so once
    // it is reached each further name asks to stop again.
    size_t stop_after = 0;  // 0: never ask to stop

    // Callback for the parser, which hands back the collector's address as p. The name is stored
    // before the limit is tested, so with stop_after 1 the first name is kept and the call returns
    // 1. With stop_after 0 the result is 0 and the parse goes on.
    static int add(void* p, const char* name)
    {
        auto* self = static_cast<collector*>(p);
        self->names.emplace_back(name);
        return self->stop_after && self->names.size() >= self->stop_after;
    }
};

// The search resumes behind the inserted text, so a replacement that itself contains the pattern
// is not expanded again: "$D" at 0 replaced by "/tmp/d" continues at 6. The pattern must not be
// empty, because an empty one matches everywhere and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// "$D" is replaced in the text only, not in the name. The name may contain folders, which have to
// exist before the file can be written.
void write_fixture(const zt::scratch_dir& dir, const std::string& name, const std::string& text)
{
    const std::filesystem::path path = dir.file(name);
    std::filesystem::create_directories(path.parent_path());
    zt::write_file(path.string(), replace_all(text, "$D", dir.path()));
}

// Runs from inside a folder so that lists can be named without one.
class working_directory {
public:
    // The current folder belongs to the whole process, so keep the object's scope small. Declare
    // it after the scratch_dir it enters: locals are destroyed in reverse order, so the process
    // leaves the folder before the scratch_dir goes away.
    explicit working_directory(const std::string& path)
        : saved_(std::filesystem::current_path())
    {
        std::filesystem::current_path(path);
    }
    ~working_directory() { std::filesystem::current_path(saved_); }

private:
    std::filesystem::path saved_;
};

TEST(Playlist, RecognisesListNames)
{
    // The ending counts in any letter case and needs its dot. In a URL the query is set aside from
    // the first '?' on: cutting "list.m3u?a?b" at the last one would leave "list.m3u?a", which has
    // no list ending. A leading '|' rules a name out even when it ends in ".m3u".
    const std::pair<const char*, bool> cases[] = {
        {"a.m3u", true},
        {"dir/B.M3U", true},
        {"x.Pls", true},
        {"http://host/list.pls?id=3&x=y", true},
        {"http://host/list.m3u?a?b", true},
        {"|cat a.m3u", false},
        {"a.m3u.wav", false},
        {"http://host/a.wav?id=3", false},
        {"m3u", false},
        {"", false},
    };
    for (const auto& [name, is_list] : cases)
        EXPECT_EQ(zuv_is_playlist(name), is_list ? zuv_true : zuv_false) << name;
}

TEST(Playlist, YieldsEntries)
{
    // The name may exceed what a file system accepts, because the collector only records entries
    // and does not open them.
    const std::string long_name(5000, 'n');
    struct list_case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        std::string list;
        std::vector<std::string> expected;  // $D stands for the scratch folder
    };
    // In the m3u case, line ends, outer blanks and a trailing "# note" go, while blanks inside a
    // name stay. In the pls case ';' starts a note but '#' belongs to the name, and
    // NumberOfEntries=2 does not limit the result, since three entries come out. "httpx/d.wav" has
    // no scheme, so it is treated as a relative path.
    const list_case cases[] = {
        {"m3u with extended lines, blanks and comments",
         {{"lists/a.m3u",
           "#EXTM3U\r\n#EXTINF:123,Title\r\na.wav\r\n\r\n  /abs/b.wav \t\f\n"
           "c.wav    # note\n\n   \nmy song.wav\nlast.wav"}},
         "lists/a.m3u",
         {"$D/lists/a.wav", "/abs/b.wav", "$D/lists/c.wav", "$D/lists/my song.wav",
          "$D/lists/last.wav"}},
        {"pls keeps only non-empty FileN= lines",
         {{"p.PLS",
           "[playlist]\nFile1=x.flac\nTitle1=X\nFile2=\nfile3=y.wav ; note\n"
           "File4=a#b.wav\nFilex=no.wav\nLength1=5\n; File5=gone.wav\nNumberOfEntries=2\n"}},
         "p.PLS",
         {"$D/x.flac", "$D/y.wav", "$D/a#b.wav"}},
        {"URL entries are kept as they are",
         {{"u.m3u",
           "http://example.com/a.mp3\nHTTPS://example.com/b.ogg\nftp://h/c.flac\n"
           "httpx/d.wav\n"}},
         "u.m3u",
         {"http://example.com/a.mp3", "HTTPS://example.com/b.ogg", "ftp://h/c.flac",
          "$D/httpx/d.wav"}},
        {"nested lists resolve against their own folder; a missing one is skipped, failing the whole",
         {{"outer.m3u", "sub/inner.pls\nz.wav\nmissing.m3u\nz2.wav\n"},
          {"sub/inner.pls", "[playlist]\nFile1=deep/DEEP.M3U\nFile2=q.wav\n"},
          {"sub/deep/DEEP.M3U", "r.wav\n"}},
         "outer.m3u",
         {"$D/sub/deep/r.wav", "$D/sub/q.wav", "$D/z.wav", "$D/z2.wav"}},
        {"a long line", {{"long.m3u", long_name + ".wav\n"}}, "long.m3u",
         {"$D/" + long_name + ".wav"}},
        {"an empty list", {{"empty.m3u", ""}}, "empty.m3u", {}},
    };
    for (const auto& c : cases) {
        zt::scratch_dir dir;
        for (const auto& [name, text] : c.files)
            write_fixture(dir, name, text);
        zt::message_capture messages;
        collector got;
        // The expected result hangs on the case's title: one containing "missing" must return
        // ZUV_EOF. Keep that in mind when renaming or adding cases. The names are still compared
        // in full, so z2.wav, listed after the missing list, must have been delivered despite the
        // failure.
        const bool names_a_missing_list = std::string(c.what).find("missing") != std::string::npos;
        EXPECT_EQ(zuv_parse_playlist(collector::add, &got, dir.file(c.list).c_str()),
                  names_a_missing_list ? ZUV_EOF : ZUV_SUCCESS)
            << c.what;
        // The scratch folder differs for each case, so the expected names can be completed only
        // here.
        std::vector<std::string> expected;
        for (const auto& name : c.expected)
            expected.push_back(replace_all(name, "$D", dir.path()));
        EXPECT_EQ(got.names, expected) << c.what;
    }
}

TEST(Playlist, ListWithoutFolderYieldsEntriesAsTheyAre)
{
    zt::scratch_dir dir;
    write_fixture(dir, "here.m3u", "a.wav\nsub/b.wav\n");
    working_directory cwd(dir.path());
    collector got;
    // Entries are rebased on the folder part of the list's name as given, not on the current
    // folder. This name has no such part, so "sub/b.wav" comes back unchanged.
    EXPECT_EQ(zuv_parse_playlist(collector::add, &got, "here.m3u"), ZUV_SUCCESS);
    EXPECT_EQ(got.names, (std::vector<std::string>{"a.wav", "sub/b.wav"}));
}

TEST(Playlist, CallbackCanStopTheParse)
{
    zt::scratch_dir dir;
    write_fixture(dir, "outer.m3u", "inner.m3u\nlater.wav\n");
    write_fixture(dir, "inner.m3u", "one.wav\ntwo.wav\n");
    collector got;
    // one.wav reaches the limit and ends the inner list. later.wav is then the second name and
    // asks to stop again, at the last line of the outer list. A requested stop counts as success.
    got.stop_after = 1;
    EXPECT_EQ(zuv_parse_playlist(collector::add, &got, dir.file("outer.m3u").c_str()), ZUV_SUCCESS);
    // Stopping inside the nested list ends only that list.
    EXPECT_EQ(got.names, (std::vector<std::string>{dir.file("one.wav"), dir.file("later.wav")}));
}

TEST(Playlist, ReportsListsThatCannotBeRead)
{
    zt::scratch_dir dir;
    // A folder can be opened for reading on Linux and fails only at the first read, so this case
    // reaches the read error where the absent file reaches the open error.
    std::filesystem::create_directory(dir.file("folder.m3u"));
    const std::pair<std::string, std::string> cases[] = {
        {dir.file("absent.m3u"),
         "1 formats: Can't open playlist file `" + dir.file("absent.m3u") +
             "': No such file or directory"},
        {dir.file("folder.m3u"),
         "1 formats: error reading playlist file `" + dir.file("folder.m3u") +
             "': Is a directory"},
    };
    for (const auto& [list, message] : cases) {
        zt::message_capture messages;
        collector got;
        EXPECT_EQ(zuv_parse_playlist(collector::add, &got, list.c_str()), ZUV_EOF) << list;
        EXPECT_TRUE(messages.contains(message)) << message;
        EXPECT_TRUE(got.names.empty());
    }
}

TEST(Playlist, SelfIncludingListFailsQuickly)
{
    zt::scratch_dir dir;
    // Two references per level would mean 2^depth opens without a hard stop.
    write_fixture(dir, "loop.m3u", "loop.m3u\nloop.m3u\nafter.wav\n");
    zt::message_capture messages;
    collector got;
    const auto started = std::chrono::steady_clock::now();
    // Unlike a missing nested list, which is skipped, nesting too deep must end the parse at every
    // level. If the outer levels carried on, each would follow its second reference and then
    // deliver after.wav, so the checks below want one message and no names.
    EXPECT_EQ(zuv_parse_playlist(collector::add, &got, dir.file("loop.m3u").c_str()), ZUV_EOF);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    const std::string failure = "1 formats: playlist `" + dir.file("loop.m3u") + "' is nested";
    size_t failures = 0;
    // rfind with position 0 matches only at the start of the line, and the comparison adds 0 or 1
    // to the count.
    for (const auto& line : messages.lines())
        failures += line.rfind(failure, 0) == 0;
    EXPECT_EQ(failures, 1u);
    EXPECT_TRUE(got.names.empty());
}

// The callback opens every entry as an input, the way the program does.
int open_as_input(void* p, const char* name)
{
    static_cast<collector*>(p)->names.emplace_back(name);
    // A failed open is ignored, as for ok.wav, which does not exist. What matters is whether
    // opening an entry has side effects.
    if (zuv_format_t* ft = zuv_open_read(name, nullptr, nullptr, nullptr))
        zuv_close(ft);
    return 0;
}

TEST(Playlist, EntriesNeverRunCommandsOrReadStandardInput)
{
    zt::scratch_dir dir;
    write_fixture(dir, "x.m3u", "|touch $D/pwned\n-\nok.wav\n");
    write_fixture(dir, "p.pls", "[playlist]\nFile1=|touch $D/pwned2\n");
    // The lists are named without a folder, so nothing is put in front of their entries. If "-" or
    // "|touch" were let through, it would reach the callback in its active form and not as a
    // harmless path below a folder.
    working_directory cwd(dir.path());
    for (const char* list : {"x.m3u", "p.pls"}) {
        zt::message_capture messages;
        collector got;
        // Refused entries are reported and skipped, but they don't make the parse fail.
        EXPECT_EQ(zuv_parse_playlist(open_as_input, &got, list), ZUV_SUCCESS);
        for (const auto& name : got.names)
            EXPECT_TRUE(name != "-" && name[0] != '|') << name;
        EXPECT_TRUE(messages.contains("2 formats: ignoring playlist entry `|touch " + dir.path()));
    }
    EXPECT_FALSE(zt::file_exists(dir.file("pwned")));
    EXPECT_FALSE(zt::file_exists(dir.file("pwned2")));
    // Still null after the "-" entry, so no open has claimed standard input.
    EXPECT_EQ(zuv_globals.stdin_in_use_by, nullptr);
}

TEST(Playlist, CommandNamedByTheUserIsReadAsAList)
{
    zt::scratch_dir dir;
    write_fixture(dir, "l.m3u", "a.wav\n");
    collector got;
    // The ';' shows that everything after the '|' is run by a shell: one list is read from the
    // output of both commands.
    const std::string command = "|cat " + dir.file("l.m3u") + "; echo /x/b.wav";
    EXPECT_EQ(zuv_parse_playlist(collector::add, &got, command.c_str()), ZUV_SUCCESS);
    // A command has no folder, so its entries are not rebased on one.
    EXPECT_EQ(got.names, (std::vector<std::string>{"a.wav", "/x/b.wav"}));
}

// -------------------------------------------------------------- lists by URL

class PlaylistUrl : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The loopback must be reached directly even where a proxy is set.
        setenv("no_proxy", "127.0.0.1,localhost", 1);
        setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    }
    void SetUp() override
    {
        // Skipping in SetUp keeps the test body from running at all.
        if (system("command -v wget >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "wget is not installed";
    }
};

TEST_F(PlaylistUrl, FetchesListsAndNestedListsWithQueries)
{
    zt::scratch_dir site;
    zt::scratch_dir local;
    // Relative entries resolve against the URL's folder, so a.wav becomes lists/a.wav on the
    // server, while /abs/b.wav stays a local path. The nested list is recognised despite "?id=3",
    // and its x.flac resolves to lists/sub/x.flac without the query. The command entry must be
    // dropped without failing the parse.
    write_fixture(site, "lists/web.m3u",
                  "#EXTM3U\na.wav\n/abs/b.wav\nhttp://elsewhere.invalid/c.mp3\n"
                  "sub/inner.pls?id=3\n|touch " + local.file("pwned") + "\n");
    write_fixture(site, "lists/sub/inner.pls", "[playlist]\nFile1=x.flac\n");
    zt::http_server server(site.path());
    ASSERT_TRUE(server.running());

    zt::message_capture messages;
    collector got;
    EXPECT_EQ(zuv_parse_playlist(collector::add, &got, server.url("lists/web.m3u").c_str()),
              ZUV_SUCCESS);
    EXPECT_EQ(got.names, (std::vector<std::string>{server.url("lists/a.wav"), "/abs/b.wav",
                                                   "http://elsewhere.invalid/c.mp3",
                                                   server.url("lists/sub/x.flac")}));
    EXPECT_FALSE(zt::file_exists(local.file("pwned")));
}

TEST_F(PlaylistUrl, FailedDownloadsAreReported)
{
    zt::scratch_dir site;
    zt::scratch_dir local;
    zt::http_server server(site.path());
    ASSERT_TRUE(server.running());
    // Shell syntax in a URL must reach the downloader untouched, never a shell.
    const std::string shell_bait = server.url("x.m3u?a=$(touch " + local.file("p1") + ")&b=`touch " +
                                              local.file("p2") + "`;touch " + local.file("p3"));
    const std::string no_server = "http://127.0.0.1:" + std::to_string(zt::free_loopback_port()) + "/l.m3u";
    // Three kinds of failure must end in the same message: a file the server lacks, a name full of
    // shell syntax, and a port where no server was started.
    for (const std::string& url : {server.url("missing.m3u"), shell_bait, no_server}) {
        zt::message_capture messages;
        collector got;
        EXPECT_EQ(zuv_parse_playlist(collector::add, &got, url.c_str()), ZUV_EOF) << url;
        EXPECT_TRUE(messages.contains("1 formats: error reading playlist file URL `" + url + "'"))
            << url;
        EXPECT_TRUE(got.names.empty());
    }
    // Each form of shell syntax would create its own file, so a failure here tells which one was
    // run.
    for (const char* bait : {"p1", "p2", "p3"})
        EXPECT_FALSE(zt::file_exists(local.file(bait))) << bait;
}

TEST_F(PlaylistUrl, StoppingEarlyIsNotADownloadFailure)
{
    zt::scratch_dir site;
    std::string big;
    // 200000 lines of 10 bytes make 2,000,000 bytes, against the 65,536 a Linux pipe holds by
    // default.
    for (int i = 0; i < 200000; ++i)
        big += "track.wav\n";  // far more than a pipe holds, so the downloader is still writing
    write_fixture(site, "big.m3u", big);
    zt::http_server server(site.path());
    ASSERT_TRUE(server.running());
    zt::message_capture messages;
    collector got;
    got.stop_after = 1;
    // Stopping after the first name leaves the downloader with output nobody reads, so it can't
    // finish normally. That must be reported neither in the result nor as a message.
    EXPECT_EQ(zuv_parse_playlist(collector::add, &got, server.url("big.m3u").c_str()), ZUV_SUCCESS);
    EXPECT_EQ(got.names.size(), 1u);
    EXPECT_FALSE(messages.contains("error reading"));
}

TEST_F(PlaylistUrl, MissingDownloaderFailsClearly)
{
    zt::scratch_dir empty;
    // The value is copied into a string because the pointer from getenv may not survive the setenv
    // that follows.
    const std::string saved_path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", empty.path().c_str(), 1);
    zt::message_capture messages;
    collector got;
    const char* url = "http://127.0.0.1:9/l.m3u";
    // The result is kept and checked only after PATH is restored, so nothing else runs with the
    // empty search path.
    const int result = zuv_parse_playlist(collector::add, &got, url);
    setenv("PATH", saved_path.c_str(), 1);
    EXPECT_EQ(result, ZUV_EOF);
    // Two messages are expected: the first gives the cause, the second names the list that could
    // not be opened.
    EXPECT_TRUE(messages.contains("1 formats: can't run downloader `wget': No such file or directory"));
    EXPECT_TRUE(messages.contains(std::string("1 formats: Can't open playlist file `") + url + "'"));
}

}  // namespace
