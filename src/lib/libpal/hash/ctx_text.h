// Saved-context texts of the digests: comma-separated lower-case hex fields.
// Internal to the hash units.
#pragma once
#include <cstddef>
#include <cstdint>

namespace pl_hash_text {

// Appends fields to a caller's buffer; the final comma is dropped by finish().
// A text that does not fit leaves the buffer empty and finish() gives -1.
class writer {
public:
    writer(char *buf, size_t size);
    void u32(uint32_t v) { hex(v); }
    void u64(uint64_t v) { hex(v); }
    void bytes(const uint8_t *p, size_t n) { for (size_t i = 0; i < n; i++) hex(p[i]); }
    int finish();

private:
    void hex(uint64_t v);
    char *buf_;
    size_t size_;
    size_t len_ = 0;
    bool overflow_ = false;
};

// Splits a text into exactly `count` fields; anything else fails and the
// caller leaves its context untouched. Fields are read as hex after blanks
// are trimmed, as far as hex digits go.
class reader {
public:
    reader(const char *text, size_t count);
    bool ok() const { return ok_; }
    uint32_t u32();
    uint64_t u64();
    uint8_t u8() { return static_cast<uint8_t>(u32()); }
    void bytes(uint8_t *p, size_t n) { for (size_t i = 0; i < n; i++) p[i] = u8(); }

private:
    uint64_t next();
    const char *p_;
    bool ok_;
};

} // namespace pl_hash_text
