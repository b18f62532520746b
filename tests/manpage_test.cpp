// The manual pages against the program: every registered effect and every name
// of every file type has its place in the pages of the effects and the
// formats, and every option the program lists is described in zuv(1).
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "zuv_i.h"

namespace {

std::string read_page(const char* name)
{
    std::ifstream in(std::string(ZUV_BINARY_DIR) + "/man/" + name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The names a page gives sections to (".SS name"), and the other names that
// the format sections list as handled too.
std::set<std::string> page_names(const std::string& page)
{
    std::set<std::string> names;
    std::istringstream lines(page);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == ".SS") {
            words >> word;
            names.insert(word);
        } else if (word == "Also" && words >> word && word == "handles:") {
            while (words >> word)
                names.insert(word);
        }
    }
    return names;
}

TEST(ManPage, ListsEveryRegisteredEffect)
{
    const std::string page = read_page("zuv-effects.7");
    ASSERT_FALSE(page.empty()) << "no manual page of the effects in the build";
    const std::set<std::string> names = page_names(page);
    size_t effects = 0;
    for (const zuv_effect_fn_t* fn = zuv_get_effect_fns(); *fn; ++fn, ++effects) {
        const zuv_effect_handler_t* handler = (*fn)();
        EXPECT_TRUE(names.count(handler->name)) << handler->name << " is not in zuv-effects(7)";
    }
    EXPECT_GT(effects, 0u);
    EXPECT_TRUE(names.count("rate") && names.count("trim"));
}

TEST(ManPage, ListsEveryNameOfEveryFileType)
{
    const std::string page = read_page("zuv-formats.7");
    ASSERT_FALSE(page.empty()) << "no manual page of the formats in the build";
    const std::set<std::string> names = page_names(page);
    size_t types = 0;
    for (const zuv_format_tab_t* tab = zuv_get_format_fns(); tab->fn; ++tab) {
        const zuv_format_handler_t* handler = tab->fn();
        if (handler->flags & ZUV_FMT_PHONY)  // the null file: zuv(1) describes -n
            continue;
        ++types;
        for (const char* const* name = handler->names; *name; ++name)
            EXPECT_TRUE(names.count(*name)) << *name << " is not in zuv-formats(7)";
    }
    EXPECT_GT(types, 0u);
    EXPECT_TRUE(names.count("wav") && names.count("flac"));
}

// The options the program's usage summary names (-x, --name).
std::set<std::string> listed_options()
{
    std::set<std::string> options;
    FILE* help = popen(ZUV_BINARY_DIR "/zuv --help 2>/dev/null", "r");
    if (!help)
        return options;
    std::string text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, help)) > 0;)
        text.append(buf, n);
    pclose(help);
    const std::regex option("(^|[ ,|\\n])(--?[A-Za-z][A-Za-z-]*)");
    for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it)
        options.insert((*it)[2]);
    return options;
}

// Whether the page writes the option (as roff does, "\-\-name"), not as
// the start of a longer one.
bool describes(const std::string& page, const std::string& option)
{
    std::string roff;
    for (char c : option)
        roff += c == '-' ? std::string("\\-") : std::string(1, c);
    for (size_t at = page.find(roff); at != std::string::npos; at = page.find(roff, at + 1)) {
        const size_t after = at + roff.size();
        const bool longer = after < page.size() &&
                            (isalnum((unsigned char)page[after]) || page[after] == '-' ||
                             page.compare(after, 2, "\\-") == 0);
        if (!longer)
            return true;
    }
    return false;
}

TEST(ManPage, DescribesEveryOptionOfTheProgram)
{
    const std::string page = read_page("zuv.1");
    ASSERT_FALSE(page.empty()) << "no zuv(1) in the build";
    const std::set<std::string> options = listed_options();
    ASSERT_GT(options.size(), 20u);
    ASSERT_TRUE(options.count("--help-effect"));
    for (const std::string& option : options)
        EXPECT_TRUE(describes(page, option)) << option << " is not in zuv(1)";
    EXPECT_FALSE(describes(page, "--help-eff"));
    EXPECT_FALSE(describes(page, "-Q"));
}

}  // namespace
