# CMake toolchain file for zelkos programs, installed as
# P/share/zelkos/toolchain.cmake:
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=P/share/zelkos/toolchain.cmake ...
#
# Every language goes through the kit's driver, which adds the target, the
# runtime and the image layout, so a plain add_executable() builds an image.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)

# The kit is found from this file's own place, so it can be moved.
get_filename_component(ZELKOS_KIT_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
set(CMAKE_C_COMPILER "${ZELKOS_KIT_PREFIX}/bin/zelkos-cc")
set(CMAKE_CXX_COMPILER "${ZELKOS_KIT_PREFIX}/bin/zelkos-c++")
set(CMAKE_ASM_COMPILER "${ZELKOS_KIT_PREFIX}/bin/zelkos-cc")

# Images run under the stand-in wherever CMake runs a target program:
# try_run and the check_*_source_runs checks (which without it crash
# CMake 3.25 here), and tests added with add_test.
set(CMAKE_CROSSCOMPILING_EMULATOR "${ZELKOS_KIT_PREFIX}/bin/zelkos-run")

# Libraries, headers and packages come from the kit, never from the host;
# programs (code generators and the like) still run on the host.
set(CMAKE_FIND_ROOT_PATH "${ZELKOS_KIT_PREFIX}/lib/zelkos")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
