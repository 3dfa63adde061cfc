# How the module image compiles its code, in one place: the peim build uses these, and
# the SHA-256 benchmark compiles the image's Sha256.cpp with them too.
set(PEIM_IMAGE_TARGET i686-unknown-windows-msvc)
set(PEIM_IMAGE_OPTIONS
  -ffreestanding -fno-exceptions -fno-rtti -fno-builtin -fno-stack-protector
  -mno-stack-arg-probe -mno-sse -mno-mmx -mno-80387 -fno-threadsafe-statics -Oz)
# The digest of the 0x22F000-byte firmware image is the heaviest work of the boot: the
# SHA-256 file is built for speed (these come after the options above and win).
set(PEIM_IMAGE_SHA256_OPTIONS -O2)
# The debug image's objects add DWARF (scripts/debug-object.py keeps their code the
# image's).
set(PEIM_IMAGE_DEBUG_OPTIONS -gdwarf-4)
