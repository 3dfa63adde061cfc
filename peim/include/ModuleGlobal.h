// The module's writable state lives in one section, zero when the module is loaded.
// Every module global is declared with MODULE_GLOBAL and a zero initializer.
#pragma once

#if defined(__ELF__)
#define MODULE_GLOBAL __attribute__((section("peiboard_globals"), used))
#else
#define MODULE_GLOBAL __attribute__((section(".data$globals")))
#endif
