# The module image: freestanding IA-32 code in PE32 form, linked by lld-link.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET i686-unknown-windows-msvc)
# Nothing can be linked by CMake's own checks: there is no runtime to link against.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# clang with an MSVC target is handled by the Windows platform module, which a Generic
# system never loads; without this the target is not passed to the compiler.
set(CMAKE_CXX_COMPILE_OPTIONS_TARGET "--target=")
