// libFuzzer target of the VDI header and block-map parser: each input is an
// image file, opened and read at its start, its end and a few places the
// input itself picks.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/libpal.h"
#include "libvdi/libvdi.h"
#include "support/tmp_dir.h"

namespace {

std::string image_path() {
    static std::string p = qxtest::test_tmpdir() + "/input.vdi";
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    pl_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &p = image_path();
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return 0;
    if (size && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    close(fd);
    errp_t e{};
    vdi_handle *h = vdi_open(p.c_str(), 0x1, &e);
    if (!h) return 0;
    int64_t disk = vdi_get_size(h);
    static std::vector<uint8_t> buf(1 << 20);
    std::vector<int64_t> at = {0, disk - 1, disk / 2};
    for (size_t i = 0; i + 8 <= size && at.size() < 8; i += 61) {
        uint64_t v;
        memcpy(&v, data + i, 8);
        at.push_back(disk > 0 ? static_cast<int64_t>(v % static_cast<uint64_t>(disk)) : 0);
    }
    for (int64_t off : at) {
        if (off < 0 || vdi_seek(h, off, 0) != off) continue;
        size_t len = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), disk - off));
        vdi_read(h, buf.data(), len);
    }
    vdi_close(h);
    return 0;
}
