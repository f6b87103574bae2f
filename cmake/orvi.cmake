# Common settings for every target of the project.
find_package(Threads REQUIRED)

set(ORVI_BOOST_COMPONENTS log log_setup thread filesystem date_time regex program_options system)
if(ORVI_WINDOWS_COMPILE_ONLY)
  # Only the headers are needed to compile for Windows: take Boost's from the
  # host without the rest of the host's include folder.
  set(ORVI_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
  file(MAKE_DIRECTORY ${ORVI_HOST_HEADERS})
  file(CREATE_LINK /usr/include/boost ${ORVI_HOST_HEADERS}/boost SYMBOLIC)
  set(Boost_INCLUDE_DIRS ${ORVI_HOST_HEADERS})
else()
  find_package(Boost 1.74 CONFIG REQUIRED COMPONENTS ${ORVI_BOOST_COMPONENTS})
  find_package(OpenSSL 3 REQUIRED)
endif()

add_library(orvi_options INTERFACE)
target_include_directories(orvi_options INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_options(orvi_options INTERFACE -Wall -Wextra)
target_compile_definitions(orvi_options INTERFACE
  BOOST_LOG_DYN_LINK
  BOOST_ASIO_NO_DEPRECATED
  BOOST_BIND_GLOBAL_PLACEHOLDERS
  ORVI_VERSION="${PROJECT_VERSION}"
  ORVI_DEVELOPMENT_API_HOST="${ORVI_DEVELOPMENT_API_HOST}"
  ORVI_DEVELOPMENT_API_PORT="${ORVI_DEVELOPMENT_API_PORT}")
if(WIN32)
  target_compile_definitions(orvi_options INTERFACE _WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX __kernel_entry=)
  target_compile_definitions(orvi_options INTERFACE BOOST_USE_WINDOWS_H)
endif()
if(ORVI_SANITIZE)
  target_compile_options(orvi_options INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(orvi_options INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=all)
  # GCC's flow analysis under the sanitizers reports uninitialised values in
  # library code that sets them on every path (signals2 slot group keys).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(orvi_options INTERFACE -Wno-maybe-uninitialized)
  endif()
endif()

if(ORVI_WINDOWS_COMPILE_ONLY)
  add_library(orvi_deps INTERFACE)
  target_include_directories(orvi_deps SYSTEM INTERFACE ${Boost_INCLUDE_DIRS})
else()
  add_library(orvi_deps INTERFACE)
  target_link_libraries(orvi_deps INTERFACE
    Boost::log Boost::log_setup Boost::thread Boost::filesystem Boost::date_time
    Boost::regex Boost::program_options Boost::system
    OpenSSL::SSL OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS})
endif()

# orvi_sources(<var> <dir>): the .cpp files below <dir> for this platform.
function(orvi_sources out dir)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(WIN32)
    list(FILTER found EXCLUDE REGEX "/posix/")
  else()
    list(FILTER found EXCLUDE REGEX "/windows/")
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# orvi_library(<name> <dir> [DEPS ...]): one library of every source below <dir>.
function(orvi_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  orvi_sources(srcs ${dir})
  if(NOT srcs)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE orvi_options orvi_deps ${ARG_DEPS})
    return()
  endif()
  if(ORVI_WINDOWS_COMPILE_ONLY)
    add_library(${name} OBJECT ${srcs})
  else()
    add_library(${name} STATIC ${srcs})
  endif()
  target_link_libraries(${name} PUBLIC orvi_options orvi_deps ${ARG_DEPS})
endfunction()
