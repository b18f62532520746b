// Text helpers, keyword tables and compact number formatting.
#include "zuv_i.h"

#include <cmath>
#include <cstring>
#include <string>

namespace {

// ASCII only: keywords and file names must compare the same in every locale.
int ascii_lower(char c)
{
    const unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') ? u - 'A' + 'a' : u;
}

bool texts_equal(const char* a, const char* b, bool case_sensitive)
{
    return (case_sensitive ? strcmp(a, b) : kwo_strcasecmp(a, b)) == 0;
}

bool is_prefix(const char* prefix, size_t prefix_len, const char* text, bool case_sensitive)
{
    return (case_sensitive ? strncmp(prefix, text, prefix_len)
                           : kwo_strncasecmp(prefix, text, prefix_len)) == 0;
}

// Results of the formatting functions live in a small ring of buffers so that
// several may appear in one printf without copying.
constexpr int ring_size = 16;
constexpr size_t ring_text_size = 10;

struct text_ring {
    char texts[ring_size][ring_text_size];
    int next;

    char* take()
    {
        char* text = texts[next];
        next = (next + 1) % ring_size;
        return text;
    }
};

text_ring sigfigs_ring;
text_ring percent_ring;

}  // namespace

int kwo_strcasecmp(const char* s1, const char* s2)
{
    while (*s1 && ascii_lower(*s1) == ascii_lower(*s2)) {
        ++s1;
        ++s2;
    }
    return ascii_lower(*s1) - ascii_lower(*s2);
}

int kwo_strncasecmp(const char* s1, const char* s2, size_t n)
{
    for (; n; --n, ++s1, ++s2) {
        const int difference = ascii_lower(*s1) - ascii_lower(*s2);
        if (difference || !*s1)
            return difference;
    }
    return 0;
}

zuv_bool kwo_strends(const char* str, const char* end)
{
    const size_t str_len = strlen(str);
    const size_t end_len = strlen(end);
    return (end_len <= str_len && strcmp(str + str_len - end_len, end) == 0) ? zuv_true
                                                                              : zuv_false;
}

const char* kwo_find_file_extension(const char* pathname)
{
    const char* slash = strrchr(pathname, '/');
    const char* dot = strrchr(slash ? slash + 1 : pathname, '.');
    return dot ? dot + 1 : nullptr;
}

// An exact match wins at once; otherwise a prefix is accepted only while every
// item it could mean has the same value (synonyms). Ambiguity ends the walk
// early, even if an exact match would come later in the table.
const kwo_enum_item* kwo_find_enum_text(const char* text, const kwo_enum_item* enum_items,
                                        int flags)
{
    const bool case_sensitive = (flags & kwo_find_enum_item_case_sensitive) != 0;
    const size_t text_len = strlen(text);
    const kwo_enum_item* candidate = nullptr;
    for (const kwo_enum_item* item = enum_items; item->text; ++item) {
        if (texts_equal(text, item->text, case_sensitive))
            return item;
        if (!is_prefix(text, text_len, item->text, case_sensitive))
            continue;
        if (!candidate)
            candidate = item;
        else if (candidate->value != item->value)
            return nullptr;
    }
    return candidate;
}

const kwo_enum_item* kwo_find_enum_value(unsigned value, const kwo_enum_item* enum_items)
{
    for (const kwo_enum_item* item = enum_items; item->text; ++item)
        if (item->value == value)
            return item;
    return nullptr;
}

int kwo_enum_option(int c, const char* arg, const kwo_enum_item* items)
{
    const kwo_enum_item* found = kwo_find_enum_text(arg, items, kwo_find_enum_item_none);
    if (found)
        return static_cast<int>(found->value);
    std::string choices;
    for (const kwo_enum_item* item = items; item->text; ++item) {
        if (item != items)
            choices += ", ";
        choices += item->text;
    }
    kwo_fail("-%c: `%s' is not one of: %s.", c, arg, choices.c_str());
    return INT_MAX;
}

// Three significant figures with a decimal SI prefix: 1.23k, 12.3M, 123G.
// Numbers it was not made for (negative, not finite, very large or small) come
// back in their "%#.3g" form, cut to the buffer if need be.
const char* kwo_sigfigs3(double number)
{
    static const char prefixes[] = {'\0', 'k', 'M', 'G', 'T', 'P', 'E', 'Z', 'Y'};
    char* text = sigfigs_ring.take();
    snprintf(text, ring_text_size, "%#.3g", number);
    if (!std::isfinite(number) || number < 0)
        return text;

    unsigned a = 0, b = 0, c = 0;
    switch (sscanf(text, "%u.%ue%u", &a, &b, &c)) {
    case 2:
        if (b)
            return text;
        c = 2;
        break;
    case 1:
        c = 2;
        break;
    case 3:
        a = 100 * a + b;
        break;
    default:
        return text;
    }
    // A negative exponent parses as a huge unsigned number and so lands here
    // too. Three significant figures never make more than 999.
    if (c >= 3 * sizeof prefixes || a > 999)
        return text;

    const char suffix[2] = {prefixes[c / 3], '\0'};
    const unsigned short figures = static_cast<unsigned short>(a);
    switch (c % 3) {
    case 0:
        snprintf(text, ring_text_size, "%u.%02u%s", figures / 100, figures % 100, suffix);
        break;
    case 1:
        snprintf(text, ring_text_size, "%u.%u%s", figures / 10, figures % 10, suffix);
        break;
    default:
        snprintf(text, ring_text_size, "%u%s", figures, suffix);
        break;
    }
    return text;
}

// Always five characters where the value allows: 1.23%, 12.3%, 100%.
const char* kwo_sigfigs3p(double percentage)
{
    char* text = percent_ring.take();
    snprintf(text, ring_text_size, "%.1f%%", percentage);
    const size_t len = strlen(text);
    if (len < 5)
        snprintf(text, ring_text_size, "%.2f%%", percentage);
    else if (len > 5)
        snprintf(text, ring_text_size, "%.0f%%", percentage);
    return text;
}
