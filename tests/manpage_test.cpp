// The manual pages of the effects and the formats against the registries:
// every effect and every name of every file type must have its place there.
#include <gtest/gtest.h>

#include <fstream>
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

}  // namespace
