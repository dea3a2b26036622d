// Loads AFL++'s GCC instrumentation plugin into a GCC that reports a
// different configuration text. Debian 12 built afl-gcc-pass.so against
// gcc 12.2.0-14; a later stable update of the same GCC release changed only
// the package version in its configure arguments, and the plugin refuses
// any difference ("GCC and plugin have incompatible versions, expected GCC
// 12.2.0, is 12.2.0"). This shim stands in for the plugin: it loads the real
// one and hands it the version GCC gives, with the configuration text the
// plugin was built with. Release, date stamp, phase and revision still have
// to match; only the configuration text is bridged.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <stdio.h>
#include <string.h>

#ifndef AFL_GCC_PLUGIN
#define AFL_GCC_PLUGIN "/usr/lib/afl/afl-gcc-pass.so"
#endif

int plugin_is_GPL_compatible;

// GCC's plugin_gcc_version (gcc-plugin.h), five texts.
struct plugin_gcc_version {
  const char *basever, *datestamp, *devphase, *revision, *configuration_arguments;
};
struct plugin_name_args;
typedef int (*plugin_init_fn)(struct plugin_name_args*, struct plugin_gcc_version*);

static const char* built_with;

// The configuration text in the loaded plugin's data ("../src/configure -v
// ..." as GCC records it).
static int find_configuration(struct dl_phdr_info* info, size_t size, void* path) {
  (void)size;
  if (strcmp(info->dlpi_name, (const char*)path) != 0) return 0;
  static const char kPrefix[] = "../src/configure ";
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
    if (ph->p_type != PT_LOAD) continue;
    const char* hit = memmem((const void*)(info->dlpi_addr + ph->p_vaddr), ph->p_memsz, kPrefix, sizeof kPrefix - 1);
    if (hit) {
      built_with = hit;
      return 1;
    }
  }
  return 0;
}

int plugin_init(struct plugin_name_args* info, struct plugin_gcc_version* version) {
  void* plugin = dlopen(AFL_GCC_PLUGIN, RTLD_NOW);
  if (!plugin) {
    fprintf(stderr, "plugin shim: %s\n", dlerror());
    return 1;
  }
  plugin_init_fn init = (plugin_init_fn)dlsym(plugin, "plugin_init");
  if (!init) {
    fprintf(stderr, "plugin shim: %s has no plugin_init\n", AFL_GCC_PLUGIN);
    return 1;
  }
  dl_iterate_phdr(find_configuration, (void*)AFL_GCC_PLUGIN);
  struct plugin_gcc_version bridged = *version;
  if (built_with) bridged.configuration_arguments = built_with;
  return init(info, &bridged);
}
