// Loader of disk plugins. A library is checked export by export; one missing
// required export refuses the whole library, so the adapter never calls
// through a null entry.
#include "libblock/bd_plug.h"

#include <cerrno>
#include <cstring>

#include "libblock/bd_priv.h"
#include "libblock/plug_comm.h"
#include "libpal/comm/posix/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_env.h"

namespace {

// Turns a shared library into a block-driver record. libplugin_init resolves the library's exports
// into an ops record and hangs that on a new bd_drv through priv; comm_plugin_fill_slots is then
// called to complete the driver. The probe reaches the library through the same priv, and
// libplugin_free takes everything down again. The table below is what a plugin's init receives:
// its own size and a log function, in static storage so that the pointer stays valid after init
// returns.
disk_plug_host g_host = {sizeof(disk_plug_host), log2_plugin_printf};

// F is deduced from the ops field, so the symbol is cast to that field's signature; only its
// presence is tested. A missing symbol leaves the field null.
template <typename F>
bool resolve(void *dl, const char *sym, F *out) {
  *out = reinterpret_cast<F>(os_dlsym(dl, sym));
  return *out != nullptr;
}

// Also accepts a half-built record: the ops start zeroed, so dl is closed only if it was stored.
void free_ops(disk_plug_lib_ops *o) {
  if (!o) return;
  if (o->dl) os_dlclose(o->dl);
  os_free(o->lib_path);
  os_free(o);
}

}  // namespace

bd_drv *libplugin_init(const char *library_path) {
  BD_LOG(LOG2_DBG, "[%s] ==>\n", library_path ? library_path : "");
  if (!library_path || !library_path[0]) return nullptr;
  void *dl = os_dlopen2(library_path);
  if (!dl) {
    BD_LOG(LOG2_DBG, "os_dlopen2 [%s] error: %s\n", library_path, os_errno_last_str());
    return nullptr;
  }
  auto *o = static_cast<disk_plug_lib_ops *>(os_zalloc(sizeof(disk_plug_lib_ops)));
  if (!o) {
    os_dlclose(dl);
    return nullptr;
  }
  o->kind = DISK_PLUG_LOADED;
  // From here free_ops owns the library; until now a failure had to close dl directly.
  o->dl = dl;
  // Logs the reason, then frees the ops and unloads the library, so the caller must return at once
  // and not touch o or dl again.
  auto missing = [&](const char *what) -> bd_drv * {
    BD_LOG(LOG2_DBG, "%s", what);
    free_ops(o);
    return nullptr;
  };

  if (!resolve(dl, "qx_disk_plug_name", &o->name_fn)) {
    BD_LOG(LOG2_DBG, "os_dlsym [%s] qx_disk_plug_name failed\n", library_path);
    free_ops(o);
    return nullptr;
  }
  // The name, version, extension list and support_open are all called before init, so these
  // exports cannot rely on it having run.
  o->name = o->name_fn();
  if (!o->name) o->name = "";
  BD_LOG(LOG2_DBG, "plugin_name=[%s]\n", o->name);
  if (!resolve(dl, "qx_disk_plug_version", &o->version)) return missing("os_dlsym qx_disk_plug_version failed\n");
  const char *ver = o->version();
  BD_LOG(LOG2_DBG, "plugin_version=[%s]\n", ver ? ver : "");
  if (!resolve(dl, "qx_disk_plug_support_exts", &o->support_exts))
    return missing("os_dlsym qx_disk_plug_support_exts failed\n");
  const char *exts = o->support_exts();
  BD_LOG(LOG2_DBG, "exts=[%s]\n", exts ? exts : "");
  if (!resolve(dl, "qx_disk_plug_support_open", &o->support_open))
    return missing("os_dlsym qx_disk_plug_support_open failed\n");
  int support_open = o->support_open();
  BD_LOG(LOG2_DBG, "support_open=[%d]\n", support_open);
  if (!resolve(dl, "qx_disk_plug_init", &o->init)) return missing("os_dlsym qx_disk_plug_init failed\n");
  o->init(&g_host);
  if (!resolve(dl, "qx_disk_plug_probe", &o->probe)) return missing("os_dlsym qx_disk_plug_probe failed\n");
  if (!resolve(dl, "qx_disk_plug_open", &o->open)) return missing("os_dlsym qx_disk_plug_open failed\n");
  if (!resolve(dl, "qx_disk_plug_close", &o->close)) return missing("os_dlsym qx_disk_plug_close failed\n");
  if (!resolve(dl, "qx_disk_plug_last_errno", &o->last_errno))
    return missing("os_dlsym qx_disk_plug_last_errno failed\n");
  if (!resolve(dl, "qx_disk_plug_fsize", &o->fsize)) return missing("os_dlsym qx_disk_plug_fsize failed\n");
  if (!resolve(dl, "qx_disk_plug_sector_size", &o->sector_size))
    return missing("os_dlsym qx_disk_plug_sector_size failed\n");
  if (!resolve(dl, "qx_disk_plug_is_fixed_size", &o->is_fixed_size))
    return missing("os_dlsym qx_disk_plug_is_fixed_size failed\n");
  if (!resolve(dl, "qx_disk_plug_pread", &o->pread)) return missing("os_dlsym qx_disk_plug_pread failed\n");
  if (!resolve(dl, "qx_disk_plug_pwrite", &o->pwrite)) return missing("os_dlsym qx_disk_plug_pwrite failed\n");
  // Sync is the one optional export: without it the field stays null and loading goes on, so a
  // user of this field has to test it.
  if (!resolve(dl, "qx_disk_plug_sync", &o->sync)) BD_LOG(LOG2_DBG, "os_dlsym qx_disk_plug_sync failed\n");

  o->lib_path = os_strdup(library_path);
  o->announced = 0;
  auto *drv = static_cast<bd_drv *>(os_zalloc(sizeof(bd_drv)));
  // The two allocations are checked together, so one exit releases whichever of them succeeded.
  if (!o->lib_path || !drv) {
    os_free(drv);
    free_ops(o);
    return nullptr;
  }
  drv->type = BD_TYPE_PLUGIN;
  drv->priv = o;
  drv->name = o->name;
  // This pointer comes straight from the library and can be null; only the log line above swapped
  // in an empty text.
  drv->exts = exts;
  drv->support_open = (uint32_t)support_open;
  drv->bdrv_probe = bdrv_plugin_probe;
  comm_plugin_fill_slots(drv);
  return drv;
}

int bdrv_plugin_probe(const char *path, uint32_t oflag, void *priv, void *extra) {
  (void)oflag;
  (void)extra;
  auto *o = static_cast<disk_plug_lib_ops *>(priv);
  if (!o || !o->probe || !path) return -1;
  int r = o->probe(path);
  // Only the first match is logged, since the same plugin can be probed for many paths. The
  // probe's own result is returned unchanged.
  if (r == 0 && !o->announced) {
    log2_printf(nullptr, 7 | LOG2_BSV_NET, BD_TAG, __FILE__, __LINE__, __func__, "use plugin [%s] [%s]\n",
                o->lib_path, o->name);
    o->announced = 1;
  }
  return r;
}

void libplugin_free(bd_drv *drv) {
  if (!drv) return;
  // The ops pointer must be read before the record that holds it is freed.
  auto *o = static_cast<disk_plug_lib_ops *>(drv->priv);
  // The driver's texts belong to the library: drop them before unloading it.
  os_free(drv);
  free_ops(o);
}
