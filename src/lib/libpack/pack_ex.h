// Block compressors ("none", "lz4") and the packer that the qxz images and
// the remote client hold. The id of a compressor is what travels: it is stored
// in image headers and agreed with the server, so a record packed on one side
// is unpacked on the other.
#pragma once

#include <cstdint>

enum zcomp_id {
    ZCOMP_ID_NONE = 0,
    ZCOMP_ID_LZ4 = 1,
};

// One static record per compressor.
struct zcomp_ops {
    const char *name;
    int id;
    void *(*create)(void *param);
    void (*free)(void *state);
    // Results: compressed length (0 or negative on failure).
    int (*compress)(void *state, const void *src, int len, void *dst, int cap);
    // Results: expanded length, negative on failure.
    int (*decompress)(void *state, const void *src, int len, void *dst, int cap);
};

struct zcomp_inst {
    const zcomp_ops *ops;
    void *state;
};

// The packer, embedded by value in its owner; the owner zero-fills it and sets
// name or id before zcomp_open_ex.
struct zcomp {
    zcomp_inst *inst;
    uint8_t *buf;      // page-aligned scratch buffer
    uint32_t buf_size;
    char name[16];     // empty: look up by id
    int id;
    void *param;       // its address is what create receives
};

// Registry. The list ends with an entry whose name is NULL.
const zcomp_ops *zcomp_ops_list();
zcomp_inst *zcomp_inst_by_name(const char *name, void *param);
zcomp_inst *zcomp_inst_by_name(const char *name);
zcomp_inst *zcomp_inst_by_id(int id, void *param);
zcomp_inst *zcomp_inst_by_id(int id);
zcomp_inst *zcomp_inst_create(const zcomp_ops *ops, void *param);
void zcomp_inst_free(zcomp_inst *inst);
int zcomp_inst_id(const zcomp_inst *inst);
int zcomp_inst_compress(zcomp_inst *inst, const void *src, int len, void *dst, int cap);
int zcomp_inst_decompress(zcomp_inst *inst, const void *src, int len, void *dst, int cap);

// LZ4 worst case: 0 when len is above 0x7E000000 (or negative).
int zcomp_bound(int len);
int zcomp_init();

// Packer.
int zcomp_open_ex(zcomp *z);
int zcomp_close(zcomp *z);
int sdcomp_pack(zcomp *z, const void *src, int len, void *dst, int cap);
int sdcomp_unpack(zcomp *z, const void *src, int len, void *dst, int cap);
int sdcomp_unpack_align(zcomp *z, const void *src, int len, uint8_t **out, int want);
uint8_t *zcomp_alloc_align_pagesize(zcomp *z, uint32_t want);
