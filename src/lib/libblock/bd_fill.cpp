// Fill writes behind codes 26 and 19 and the per-device contexts freed at close.
#include "libblock/bd_priv.h"

int bd_fill_init(bd_dev *dev, int fill, uint32_t chunk_len) {
  (void)fill;
  (void)chunk_len;
  bd_set_err(dev, VERR_NOT_IMPLEMENTED, "fill writes are not built into this qxdd yet");
  return VERR_NOT_IMPLEMENTED;
}

int bd_fill_run(bd_dev *dev, int fill, uint32_t length, int64_t offset) {
  (void)fill;
  (void)length;
  (void)offset;
  bd_set_err(dev, VERR_NOT_IMPLEMENTED, "fill writes are not built into this qxdd yet");
  return VERR_NOT_IMPLEMENTED;
}

void bd_ctx_free(bd_dev *dev) { (void)dev; }
