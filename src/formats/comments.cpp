// Comment lists: owned "key=value" texts in an array ended by a null entry.
// An absent list and an empty one both mean "no comments".
#include "zuv_i.h"

#include <cstdlib>
#include <cstring>
#include <string>

// Counts entries up to the null one, which the other functions rely on to walk, copy and search a
// list. Lists own their texts: appending and copying duplicate the strings, and
// zuv_delete_comments frees them together with the array.
size_t zuv_num_comments(const zuv_comments_t comments)
{
    size_t count = 0;
    if (comments)
        while (comments[count])
            ++count;
    return count;
}

void zuv_append_comment(zuv_comments_t* comments, const char* comment)
{
    assert(comment);
    // Room for the old entries, the new one and the null end: a list of two grows to four entries.
    const size_t count = zuv_num_comments(*comments);
    *comments = static_cast<zuv_comments_t>(kwo_realloc(*comments, (count + 2) * sizeof(char*)));
    (*comments)[count] = kwo_strdup(comment);
    (*comments)[count + 1] = nullptr;
}

// Makes one comment of each line. An empty line inside the text is kept as an empty comment, so
// "a\n\nb" adds three, while "a\n" adds one and an empty text none.
void zuv_append_comments(zuv_comments_t* comments, const char* text)
{
    if (!text)
        return;
    const char* piece = text;
    for (const char* newline; (newline = strchr(piece, '\n')) != nullptr; piece = newline + 1) {
        const std::string line(piece, newline);
        zuv_append_comment(comments, line.c_str());
    }
    // A final newline ends the last comment rather than starting an empty one.
    if (*piece)
        zuv_append_comment(comments, piece);
}

zuv_comments_t zuv_copy_comments(const zuv_comments_t comments)
{
    const size_t count = zuv_num_comments(comments);
    if (!count)
        return nullptr;
    zuv_comments_t copy = kwo_valloc<char*>(count + 1);
    for (size_t i = 0; i < count; ++i)
        copy[i] = kwo_strdup(comments[i]);
    return copy;
}

void zuv_delete_comments(zuv_comments_t* comments)
{
    if (!*comments)
        return;
    for (char** text = *comments; *text; ++text)
        free(*text);
    free(*comments);
    *comments = nullptr;
}

// The joined text is a new string that the caller frees; no comments give an empty string, not
// null.
char* kwo_cat_comments(const zuv_comments_t comments)
{
    std::string joined;
    for (size_t i = 0, count = zuv_num_comments(comments); i < count; ++i) {
        if (i)
            joined += '\n';
        joined += comments[i];
    }
    return kwo_strdup(joined.c_str());
}

const char* zuv_find_comment(const zuv_comments_t comments, const char* id)
{
    const size_t id_length = strlen(id);
    for (size_t i = 0, count = zuv_num_comments(comments); i < count; ++i) {
        const char* text = comments[i];
        // Requiring '=' right after the id keeps "Title" from matching "Titles=x". The first match
        // wins, and the result points into the list's own text.
        if (!kwo_strncasecmp(text, id, id_length) && text[id_length] == '=')
            return text + id_length + 1;
    }
    return nullptr;
}
