// Loader of disk plugins: shared libraries that export the qx_disk_plug_*
// functions, turned into block-driver records served by the adapter.
#pragma once

#include <cstdint>

#include "libblock/block.h"

// Driver record of the library, or none (the reason is logged).
bd_drv *libplugin_init(const char *library_path);
// Frees the record made by libplugin_init and unloads the library.
void libplugin_free(bd_drv *drv);
// Probe slot of loaded plugins (priv is the plugin's ops record).
int bdrv_plugin_probe(const char *path, uint32_t oflag, void *priv, void *extra);
