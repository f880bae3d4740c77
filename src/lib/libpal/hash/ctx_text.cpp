/*
 * Turns numbers into comma-separated hex text and back. The writer remembers an overflow so that
 * its caller need only check finish(); the reader counts the fields up front, and ok() must be
 * checked before fields are read because a null text leaves its pointer null.
 */
#include "libpal/hash/ctx_text.h"

#include <cstring>

namespace pl_hash_text {

writer::writer(char *buf, size_t size) : buf_(buf), size_(size)
{
    if (buf_ && size_)
        buf_[0] = 0;
    else
        overflow_ = true;
}

void writer::hex(uint64_t v)
{
    char tmp[17];
    int n = 0;
    do {
        tmp[n++] = "0123456789abcdef"[v & 0xf];
        v >>= 4;
    } while (v);
    // The value 0xff in an empty text needs "ff," and the NUL, so a size of 4 passes and 3 fails.
    if (overflow_ || len_ + n + 1 >= size_) {   // digits + comma + NUL
        overflow_ = true;
        return;
    }
    while (n)
        buf_[len_++] = tmp[--n];
    buf_[len_++] = ',';
    buf_[len_] = 0;
}

int writer::finish()
{
    if (overflow_) {
        if (buf_ && size_)
            buf_[0] = 0;
        return -1;
    }
    if (len_)
        buf_[--len_] = 0;
    return 0;
}

reader::reader(const char *text, size_t count) : p_(text), ok_(false)
{
    if (!text)
        return;
    size_t fields = 1;
    for (const char *s = text; *s; s++)
        fields += (*s == ',');
    ok_ = fields == count;
}

static int hexval(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

uint64_t reader::next()
{
    while (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')
        p_++;
    if (p_[0] == '0' && (p_[1] == 'x' || p_[1] == 'X'))
        p_ += 2;
    uint64_t v = 0;
    int d;
    while ((d = hexval(*p_)) >= 0) {
        v = (v << 4) | static_cast<uint64_t>(d);
        p_++;
    }
    // Skips anything left in the field. At the end of the text the pointer stays on the NUL.
    while (*p_ && *p_ != ',')
        p_++;
    if (*p_ == ',')
        p_++;
    return v;
}

uint32_t reader::u32() { return static_cast<uint32_t>(next()); }
uint64_t reader::u64() { return next(); }

} // namespace pl_hash_text
