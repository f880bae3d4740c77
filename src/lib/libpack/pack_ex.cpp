/*
 * Compresses and expands memory blocks through a table of function pointers, one entry per
 * compressor, reached by name or by id. An instance pairs a table entry with the state its create
 * function returned, and each call goes through that pair. The packer on top holds one instance
 * and one page-aligned buffer that it reuses between calls. It has to be opened before packing or
 * unpacking, and closing it releases both.
 */
#include "libpack/pack_ex.h"

#include <lz4.h>

#include <cstring>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/memory.h"

#define PACK_LOG(level, ...) log2_printf(NULL, level, "pack", __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

// A higher value makes LZ4 faster and its output larger. It affects compression only, so blocks
// packed with another value still unpack.
constexpr int kLz4Acceleration = 17;

// "none" needs no state, but a null state means failure to the registry.
char g_none_state;

// All instances share this one address, which is why none_free must not release it.
void *none_create(void *) { return &g_none_state; }
void none_free(void *) {}

// Serves both directions. Input longer than cap is refused and not cut short: 5 bytes into 4 give
// -1. With a length of 0 neither pointer is touched.
int none_copy(void *, const void *src, int len, void *dst, int cap) {
    if (len < 0 || len > cap)
        return -1;
    if (len > 0)
        memmove(dst, src, static_cast<size_t>(len));
    return len;
}

// Working memory allocated once per instance, so that compressing needs no allocation. Each
// compression overwrites it, so two threads must not compress with the same instance at once.
void *lz4_create(void *) { return os_malloc(static_cast<size_t>(LZ4_sizeofState())); }
void lz4_free(void *state) { os_free(state); }

int lz4_compress(void *state, const void *src, int len, void *dst, int cap) {
    return LZ4_compress_fast_extState(state, static_cast<const char *>(src), static_cast<char *>(dst), len, cap,
                                      kLz4Acceleration);
}

// Needs no state. The cap bounds what is written, and malformed input gives a negative result.
int lz4_decompress(void *, const void *src, int len, void *dst, int cap) {
    return LZ4_decompress_safe(static_cast<const char *>(src), static_cast<char *>(dst), len, cap);
}

// New compressors are appended here with a new id.
const zcomp_ops g_zcomp_list[] = {
    {"none", ZCOMP_ID_NONE, none_create, none_free, none_copy, none_copy},
    {"lz4", ZCOMP_ID_LZ4, lz4_create, lz4_free, lz4_compress, lz4_decompress},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

const zcomp_ops *zcomp_ops_list() { return g_zcomp_list; }

zcomp_inst *zcomp_inst_create(const zcomp_ops *ops, void *param) {
    if (!ops)
        return nullptr;
    auto *inst = static_cast<zcomp_inst *>(os_zalloc(sizeof(zcomp_inst)));
    if (!inst)
        return nullptr;
    inst->ops = ops;
    inst->state = ops->create(param);
    // An instance exists only with a working state, so the later calls do not test for it.
    if (!inst->state) {
        os_free(inst);
        return nullptr;
    }
    return inst;
}

void zcomp_inst_free(zcomp_inst *inst) {
    if (!inst)
        return;
    inst->ops->free(inst->state);
    os_free(inst);
}

zcomp_inst *zcomp_inst_by_name(const char *name, void *param) {
    if (!name)
        return nullptr;
    // The entry with a null name ends the search, so it has to stay last.
    for (const zcomp_ops *o = g_zcomp_list; o->name; o++)
        if (strcmp(o->name, name) == 0)
            return zcomp_inst_create(o, param);
    return nullptr;
}

zcomp_inst *zcomp_inst_by_name(const char *name) { return zcomp_inst_by_name(name, nullptr); }

// The cases rely on the order of the table: "none" at index 0, "lz4" at index 1. A new compressor
// needs its own case here, or it can be found by name only.
zcomp_inst *zcomp_inst_by_id(int id, void *param) {
    switch (id) {
    case ZCOMP_ID_NONE:
        return zcomp_inst_create(&g_zcomp_list[0], param);
    case ZCOMP_ID_LZ4:
        return zcomp_inst_create(&g_zcomp_list[1], param);
    default:
        return nullptr;
    }
}

zcomp_inst *zcomp_inst_by_id(int id) { return zcomp_inst_by_id(id, nullptr); }

int zcomp_inst_id(const zcomp_inst *inst) { return inst->ops->id; }

int zcomp_inst_compress(zcomp_inst *inst, const void *src, int len, void *dst, int cap) {
    return inst->ops->compress(inst->state, src, len, dst, cap);
}

int zcomp_inst_decompress(zcomp_inst *inst, const void *src, int len, void *dst, int cap) {
    return inst->ops->decompress(inst->state, src, len, dst, cap);
}

// Room that LZ4 needs for data it cannot shrink: 1000 bytes give 1000 + 3 + 16 = 1019. A result of
// 0 means the length is out of range, since even an empty block needs 16.
int zcomp_bound(int len) {
    if (len < 0 || len > 0x7E000000)
        return 0;
    return len + len / 255 + 16;
}

int zcomp_init() { return 0; }

// Keeps name, id and param, so the packer can be opened again with the same settings.
int zcomp_close(zcomp *z) {
    zcomp_inst_free(z->inst);
    z->inst = nullptr;
    os_free_align(z->buf);
    z->buf = nullptr;
    z->buf_size = 0;
    return 0;
}

int zcomp_open_ex(zcomp *z) {
    // Frees what the packer held before, so its pointers must be zero or valid even on the first
    // open.
    zcomp_close(z);
    // The owner fills the name, so it is terminated here before it is compared as a string.
    z->name[sizeof(z->name) - 1] = 0;
    // A name takes precedence over the id. The id of the compressor found is written back below,
    // so the owner can read it even after a lookup by name.
    zcomp_inst *inst = z->name[0] ? zcomp_inst_by_name(z->name, &z->param) : zcomp_inst_by_id(z->id, &z->param);
    if (!inst)
        return -1;
    z->inst = inst;
    z->id = zcomp_inst_id(inst);
    return 0;
}

int sdcomp_pack(zcomp *z, const void *src, int len, void *dst, int cap) {
    if (!z->inst)
        return -1;
    return zcomp_inst_compress(z->inst, src, len, dst, cap);
}

int sdcomp_unpack(zcomp *z, const void *src, int len, void *dst, int cap) {
    if (!z->inst)
        return -1;
    return zcomp_inst_decompress(z->inst, src, len, dst, cap);
}

// The buffer stays the property of the packer. A pointer returned earlier is dead after a larger
// request or a close, and growing does not carry the contents over.
uint8_t *zcomp_alloc_align_pagesize(zcomp *z, uint32_t want) {
    int align = mem_pagesize();
    if (align < 2) {
        PACK_LOG(LOG2_WARN, "align must >=2\n");
        return nullptr;
    }
    if (z->buf && z->buf_size >= want) {
        z->buf[0] = 0;
        return z->buf;
    }
    // Buffers only grow; the old one goes first so that a failed allocation
    // leaves the packer without a buffer rather than with a stale size.
    os_free_align(z->buf);
    z->buf = nullptr;
    z->buf_size = 0;
    // A request for 0 still allocates one byte, because the first byte is written below.
    auto *b = static_cast<uint8_t *>(os_malloc_align(want ? want : 1, align));
    if (!b)
        return nullptr;
    b[0] = 0;
    z->buf = b;
    z->buf_size = want;
    return b;
}

// The caller must know the expanded size in advance: a result shorter than want is a failure too.
// The source must not lie in the packer's own buffer, which may be freed or overwritten here. Use
// the output only when the result is 0.
int sdcomp_unpack_align(zcomp *z, const void *src, int len, uint8_t **out, int want) {
    if (want < 0)
        return -1;
    uint8_t *b = zcomp_alloc_align_pagesize(z, static_cast<uint32_t>(want));
    if (!b)
        return -1;
    *out = b;
    int r = sdcomp_unpack(z, src, len, b, want);
    return r == want ? 0 : -1;
}
