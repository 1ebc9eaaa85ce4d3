# The partition's own machine: 32-bit Arm (Thumb-2, VFPv3, hard float), built
# on the x86-64 Debian host by clang-16 and lld-16 against Debian's armhf
# multiarch packages, and run here through qemu-arm. No sysroot: the
# multiarch lookups (/usr/lib/arm-linux-gnueabihf, /usr/include/
# arm-linux-gnueabihf) are what finds the armhf libraries and headers.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7-a)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(target arm-linux-gnueabihf)
find_program(CLANG_16 clang-16 REQUIRED)
find_program(CLANGXX_16 clang++-16 REQUIRED)
find_program(LLD_16 ld.lld-16 REQUIRED)
set(CMAKE_C_COMPILER "${CLANG_16}")
set(CMAKE_CXX_COMPILER "${CLANGXX_16}")
set(CMAKE_C_COMPILER_TARGET ${target})
set(CMAKE_CXX_COMPILER_TARGET ${target})
set(CMAKE_ASM_COMPILER_TARGET ${target})

# Archives and the image-boundary check read Arm objects: the target's own
# binutils (the host's know only x86).
foreach(tool ar ranlib nm objdump objcopy readelf strip addr2line)
  string(TOUPPER "${tool}" variable)
  find_program(CMAKE_${variable} ${target}-${tool} REQUIRED)
endforeach()

set(machine_flags "-march=armv7-a -mthumb -mfpu=vfpv3-d16 -mfloat-abi=hard")
set(CMAKE_C_FLAGS_INIT "${machine_flags}")
# The Arm EABI compares type_info objects out of line, in libstdc++; GCC says
# so to libstdc++'s headers with this definition, clang does not. Without it
# every program defines an inline std::type_info::operator== of its own under
# the library's name, and in the sanitizer build (which exports the
# program's symbols) that copy, instrumented, answers the library's calls:
# UBSan's vptr check compares type_info objects, the comparison is checked
# again, and so on until the stack overflows. With it the check keeps working.
set(CMAKE_CXX_FLAGS_INIT "${machine_flags} -D__GXX_TYPEINFO_EQUALITY_INLINE=0")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "--ld-path=${LLD_16}")
endforeach()

# Without binfmt the host cannot start an Arm program by itself: CTest, test
# discovery and the build steps that run a built program go through qemu-arm,
# which finds the armhf loader and libraries where multiarch put them. "-L /"
# is no prefix at all: file names are taken as they are. Without it Debian's
# qemu-arm looks every absolute file name up under /etc/qemu-binfmt/arm
# first, behind a lock of its own; a program that starts programs from
# several threads can fork while another thread holds it, and the child then
# waits for it for ever, before it ever reaches its exec.
find_program(QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${QEMU_ARM};-L;/")

# pkg-config must not hand out the host's libraries.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
