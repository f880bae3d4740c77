// Compressed-transport negotiation: compressed records travel between
// devices that agree on a compressor (qxz images, remote files).
#include "libblock/bd_priv.h"

int bd_set_best_pack_mode(bd_dev *in, bd_dev *out, bd_pack_req_t *req) {
  int32_t cap_in = 0, cap_out = 0;
  if (bd_ioctl(in, BLOCK_GET_PACK_CAP, &cap_in, sizeof(cap_in)) < 0) return -1;
  if (bd_ioctl(out, BLOCK_GET_PACK_CAP, &cap_out, sizeof(cap_out)) < 0) return -1;
  bool in_qxz = in->drv->type == BD_TYPE_QXZ, out_qxz = out->drv->type == BD_TYPE_QXZ;
  // Compressed records skip the sector cipher: a device with one must see
  // the plain bytes, or its data would be copied still (or never) encrypted.
  // Then a new image is sized for the copy's own blocks, not the input's.
  bool refused = in->cipher || out->cipher;
  int mode = 0;
  if (out_qxz && in_qxz && !refused) {
    bd_pack_param pin{}, pout{};
    if (bd_get_pack_param(in, &pin) < 0 || bd_get_pack_param(out, &pout) < 0) return -1;
    if (pout.new_file) {
      pout.pack_type = (uint32_t)cap_in;
      pout.sector_size = (uint32_t)req->sector_size;
      pout.block_len = pin.block_len;
      if (bd_set_pack_param(out, &pout) < 0) return -1;
      mode = 1;
      req->block_len = (int32_t)pin.block_len;
    } else {
      mode = (uint32_t)cap_in == pout.pack_type ? 1 : 0;
      req->block_len = (int32_t)pout.block_len;
    }
  } else if (out_qxz) {
    bd_pack_param pout{};
    if (bd_get_pack_param(out, &pout) < 0) return -1;
    if (pout.new_file) {
      mode = cap_in != 0 ? 1 : 0;
      if (cap_in != 0) pout.pack_type = (uint32_t)cap_in;
      pout.sector_size = (uint32_t)req->sector_size;
      pout.block_len = (uint32_t)req->block_len;
      if (bd_set_pack_param(out, &pout) < 0) return -1;
    } else {
      mode = (cap_in != 0 && (uint32_t)cap_in == pout.pack_type) ? 1 : 0;
      req->block_len = (int32_t)pout.block_len;
    }
  } else if (in_qxz) {
    bd_pack_param pin{};
    if (bd_get_pack_param(in, &pin) < 0) return -1;
    mode = (cap_out != 0 && (uint32_t)cap_out == pin.pack_type) ? 1 : 0;
    req->block_len = (int32_t)pin.block_len;
  } else {
    mode = (cap_in == cap_out && cap_in != 0) ? 1 : 0;
  }
  if (refused) mode = 0;
  req->mode = mode;
  in->readz = (uint8_t)mode;
  out->writez = (uint8_t)mode;
  return 0;
}

void bd_clear_pack_mode(bd_dev *in, bd_dev *out) {
  if (in) in->readz = 0;
  if (out) out->writez = 0;
}
