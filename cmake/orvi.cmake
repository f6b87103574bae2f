# Common settings for every target of the project.
find_package(Threads REQUIRED)

set(ORVI_BOOST_COMPONENTS log thread filesystem date_time regex program_options system)
if(WIN32)
  # Static OpenSSL and Boost libraries for Windows, built by scripts/windows-deps.sh.
  # Boost's headers are the host's (the same Debian source), without the rest
  # of the host's include folder.
  set(ORVI_WINDOWS_DEPS "" CACHE PATH "Folder of the Windows libraries (output of scripts/windows-deps.sh)")
  if(NOT EXISTS "${ORVI_WINDOWS_DEPS}/include/openssl/ssl.h")
    message(FATAL_ERROR "ORVI_WINDOWS_DEPS must name the folder that scripts/windows-deps.sh prints")
  endif()
  set(ORVI_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
  file(MAKE_DIRECTORY ${ORVI_HOST_HEADERS})
  file(CREATE_LINK /usr/include/boost ${ORVI_HOST_HEADERS}/boost SYMBOLIC)
  set(ORVI_WINDOWS_LIBRARIES "")
  # In link order: a library before those it uses.
  foreach(lib boost_log boost_thread boost_filesystem boost_date_time boost_regex
              boost_program_options boost_chrono boost_atomic boost_system ssl crypto)
    set(path ${ORVI_WINDOWS_DEPS}/lib/lib${lib}.a)
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "missing ${path}")
    endif()
    list(APPEND ORVI_WINDOWS_LIBRARIES ${path})
  endforeach()
else()
  # Boost is linked in: velmod then maps only the code it uses (and not
  # the ICU libraries that Debian's shared Boost.Regex pulls in).
  option(ORVI_STATIC_BOOST "Link the Boost libraries statically" ON)
  if(ORVI_STATIC_BOOST)
    set(Boost_USE_STATIC_LIBS ON)
  endif()
  find_package(Boost 1.74 CONFIG REQUIRED COMPONENTS ${ORVI_BOOST_COMPONENTS})
  find_package(OpenSSL 3 REQUIRED)
endif()

add_library(orvi_options INTERFACE)
target_include_directories(orvi_options INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_options(orvi_options INTERFACE -Wall -Wextra)
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # A unit includes its sources, which GCC then takes for headers: a type of
  # one that derives from a type in its anonymous namespace is not a fault.
  target_compile_options(orvi_options INTERFACE -Wno-subobject-linkage)
endif()
target_compile_definitions(orvi_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  # Asio's and Beast's compiled parts are built once (shared/auxiliary/*_sources.cpp).
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_BIND_GLOBAL_PLACEHOLDERS
  ORVI_VERSION="${PROJECT_VERSION}"
  ORVI_DEVELOPMENT_API_HOST="${ORVI_DEVELOPMENT_API_HOST}"
  ORVI_DEVELOPMENT_API_PORT="${ORVI_DEVELOPMENT_API_PORT}")
if(WIN32)
  target_compile_definitions(orvi_options INTERFACE _WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX __kernel_entry=)
  # The same as the Boost libraries were built with (scripts/windows-deps.sh).
  target_compile_definitions(orvi_options INTERFACE BOOST_USE_WINDOWS_H BOOST_LOG_WITHOUT_EVENT_LOG
    BOOST_LOG_WITHOUT_WCHAR_T BOOST_LOG_WITHOUT_SYSLOG BOOST_LOG_WITHOUT_IPC BOOST_LOG_WITHOUT_DEBUG_OUTPUT)
elseif(NOT ORVI_STATIC_BOOST)
  target_compile_definitions(orvi_options INTERFACE BOOST_LOG_DYN_LINK)
endif()
# The sanitizers of the sanitizer build and the fuzz targets. Dynamic type
# checks stay recoverable, so that a suppression can apply to them (the test
# runs and scripts/fuzz.sh halt on every report all the same).
set(ORVI_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all -fsanitize-recover=vptr)
if(ORVI_SANITIZE)
  target_compile_options(orvi_options INTERFACE ${ORVI_SANITIZERS} -fno-omit-frame-pointer)
  target_link_options(orvi_options INTERFACE ${ORVI_SANITIZERS})
  # GCC's flow analysis under the sanitizers reports uninitialised values in
  # library code that sets them on every path (signals2 slot group keys).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(orvi_options INTERFACE -Wno-maybe-uninitialized)
  endif()
endif()
# The ThreadSanitizer build. Boost and OpenSSL stay uninstrumented: what the
# sanitizer cannot see inside them is named in tests/tsan.supp.
if(ORVI_TSAN)
  target_compile_options(orvi_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(orvi_options INTERFACE -fsanitize=thread)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC says at every inlined Asio handler that the sanitizer does not see
    # standalone fences (neither does clang's, which says nothing); its flow
    # analysis under the sanitizer also flags Boost.Function's copy as above.
    target_compile_options(orvi_options INTERFACE -Wno-tsan -Wno-maybe-uninitialized)
  endif()
endif()

if(NOT WIN32)
  # Every function and object in a section of its own: the link leaves out
  # what nothing uses, and can place functions in a given order
  # (orvi_code_order).
  target_compile_options(orvi_options INTERFACE -ffunction-sections -fdata-sections)
  target_link_options(orvi_options INTERFACE LINKER:--gc-sections)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld ORVI_HAVE_LLD)
endif()

# orvi_code_order(<target> <file>): the program's functions named in <file>
# (mangled, one a line, # starts a comment) placed first in its code, in that
# order, so that the pages of code it runs from its start are few and
# together. Done by lld, with which the program is then linked; ELF only.
function(orvi_code_order target file)
  if(WIN32)
    return()
  endif()
  if(NOT ORVI_HAVE_LLD)
    message(STATUS "${target}: no lld, its code is left in the linker's order")
    return()
  endif()
  target_link_options(${target} PRIVATE -fuse-ld=lld
    LINKER:--symbol-ordering-file=${file} LINKER:--no-warn-symbol-ordering)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${file})
endfunction()

add_library(orvi_deps INTERFACE)
if(WIN32)
  target_include_directories(orvi_deps SYSTEM INTERFACE ${ORVI_WINDOWS_DEPS}/include ${ORVI_HOST_HEADERS})
  target_link_libraries(orvi_deps INTERFACE ${ORVI_WINDOWS_LIBRARIES}
    ws2_32 mswsock crypt32 bcrypt advapi32 user32 gdi32 Threads::Threads)
  # Programs carry their C and C++ run-time libraries: nothing to install beside them.
  target_link_options(orvi_deps INTERFACE -static)
else()
  target_link_libraries(orvi_deps INTERFACE
    Boost::log Boost::thread Boost::filesystem Boost::date_time
    Boost::regex Boost::program_options Boost::system
    OpenSSL::SSL OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS})
endif()

# Precompiled headers: the Boost headers that most sources include are parsed
# once per build. Not in the Windows cross build: GCC's precompiled header
# saves nothing there (its load costs what the parsing did).
if(WIN32)
  set(ORVI_PRECOMPILED_HEADERS OFF)
else()
  option(ORVI_PRECOMPILED_HEADERS "Precompile the common headers" ON)
endif()
if(ORVI_PRECOMPILED_HEADERS AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # No time stamp in the precompiled header, so ccache can reuse what uses it.
  target_compile_options(orvi_options INTERFACE "SHELL:-Xclang -fno-pch-timestamp")
endif()

# orvi_precompile(<target> <set>): <target> uses the precompiled header set
# cmake/pch/<set>.hpp, built once by the first target that asks for it; every
# target of one set must be compiled with the same flags.
function(orvi_precompile target set)
  if(NOT ORVI_PRECOMPILED_HEADERS)
    return()
  endif()
  get_property(first GLOBAL PROPERTY ORVI_PCH_${set})
  if(first)
    target_precompile_headers(${target} REUSE_FROM ${first})
  else()
    target_precompile_headers(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/${set}.hpp)
    set_property(GLOBAL PROPERTY ORVI_PCH_${set} ${target})
  endif()
endfunction()

# orvi_sources(<var> <dir>): the .cpp files below <dir> for this platform.
function(orvi_sources out dir)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(WIN32)
    set(other posix)
  else()
    set(other windows)
  endif()
  # Only folders below <dir> count: the checkout's own path may hold the name.
  set(kept "")
  foreach(f ${found})
    file(RELATIVE_PATH rel ${dir} ${f})
    if(NOT rel MATCHES "(^|/)${other}/")
      list(APPEND kept ${f})
      # Platform sources share helper names (last_error, ...): compiled on
      # their own in a unity build.
      if(rel MATCHES "(^|/)(posix|windows)/")
        set_source_files_properties(${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# Every library and program object target: the Windows compile step builds them all.
add_custom_target(orvi_compile_all)

# orvi_library(<name> <dir> [DEPS ...]): one library of every source below <dir>.
function(orvi_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  orvi_sources(srcs ${dir})
  if(NOT srcs)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE orvi_options orvi_deps ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC orvi_options orvi_deps ${ARG_DEPS})
  orvi_precompile(${name} library)
  add_dependencies(orvi_compile_all ${name})
endfunction()

# orvi_program(<name> [OWN_HEADERS] SOURCES ... [RESOURCES ...] [DEPS ...]): a
# program. Its sources form the object library <name>_objects, so they can be
# compiled without linking; RESOURCES (.rc files) are added on Windows only.
# OWN_HEADERS: without the precompiled headers (which bring in Asio's TLS
# parts), for a program that does not link libssl.
function(orvi_program name)
  cmake_parse_arguments(ARG "OWN_HEADERS" "" "SOURCES;RESOURCES;DEPS" ${ARGN})
  add_library(${name}_objects OBJECT ${ARG_SOURCES})
  target_link_libraries(${name}_objects PUBLIC orvi_options orvi_deps ${ARG_DEPS})
  if(NOT ARG_OWN_HEADERS)
    orvi_precompile(${name}_objects library)
  endif()
  add_dependencies(orvi_compile_all ${name}_objects)
  add_executable(${name})
  target_link_libraries(${name} PRIVATE ${name}_objects)
  if(WIN32 AND ARG_RESOURCES)
    target_sources(${name} PRIVATE ${ARG_RESOURCES})
    set_source_files_properties(${ARG_RESOURCES} TARGET_DIRECTORY ${name} PROPERTIES COMPILE_DEFINITIONS
      "ORVI_VERSION_MAJOR=${PROJECT_VERSION_MAJOR};ORVI_VERSION_MINOR=${PROJECT_VERSION_MINOR};ORVI_VERSION_PATCH=${PROJECT_VERSION_PATCH}")
  endif()
endfunction()
