# The module image: freestanding IA-32 code in PE32 form, linked by lld-link.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_CXX_COMPILER clang++)
include(${CMAKE_CURRENT_LIST_DIR}/peim-image-options.cmake)
set(CMAKE_CXX_COMPILER_TARGET ${PEIM_IMAGE_TARGET})
# Nothing can be linked by CMake's own checks: there is no runtime to link against.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# clang with an MSVC target is handled by the Windows platform module, which a Generic
# system never loads; without this the target is not passed to the compiler.
set(CMAKE_CXX_COMPILE_OPTIONS_TARGET "--target=")
