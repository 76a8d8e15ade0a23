# Shared build rules: warnings, sanitizers, third-party targets and the two
# helpers every module uses (kestrom_library, kestrom_test).

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_library(kestrom_warnings INTERFACE)
target_compile_options(kestrom_warnings INTERFACE -Wall -Wextra -Wpedantic $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>
                       -Wno-missing-field-initializers)
if(KESTROM_WERROR)
  target_compile_options(kestrom_warnings INTERFACE -Werror)
endif()

if(KESTROM_SANITIZE AND NOT WIN32)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(WIN32)
  # Unicode Win32 API, Windows 8 / Server 2012 and later.
  add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0602 WINVER=0x0602)
endif()

# nlohmann/json is header-only. The cross compiler must not search
# /usr/include as a whole, so its headers are exposed through a directory of
# their own in the build tree.
set(KESTROM_THIRD_PARTY_INCLUDE ${PROJECT_BINARY_DIR}/third_party/include)
file(MAKE_DIRECTORY ${KESTROM_THIRD_PARTY_INCLUDE})
if(NOT EXISTS ${KESTROM_THIRD_PARTY_INCLUDE}/nlohmann)
  file(CREATE_LINK /usr/include/nlohmann ${KESTROM_THIRD_PARTY_INCLUDE}/nlohmann SYMBOLIC)
endif()
add_library(kestrom_json INTERFACE)
target_include_directories(kestrom_json SYSTEM INTERFACE ${KESTROM_THIRD_PARTY_INCLUDE})
target_compile_definitions(kestrom_json INTERFACE JSON_USE_IMPLICIT_CONVERSIONS=0)

# libgcrypt (Ed25519, SHA-256, AES-GCM) and zlib.
add_library(kestrom_gcrypt INTERFACE)
add_library(kestrom_zlib INTERFACE)
if(WIN32)
  target_link_libraries(kestrom_gcrypt INTERFACE /usr/x86_64-w64-mingw32/lib/libgcrypt.a
                        /usr/x86_64-w64-mingw32/lib/libgpg-error.a ws2_32)
  target_include_directories(kestrom_gcrypt SYSTEM INTERFACE /usr/x86_64-w64-mingw32/include)
  target_link_libraries(kestrom_zlib INTERFACE /usr/x86_64-w64-mingw32/lib/libz.a)
else()
  target_link_libraries(kestrom_gcrypt INTERFACE gcrypt gpg-error)
  target_link_libraries(kestrom_zlib INTERFACE z)
endif()

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/DelayLoad.cmake)
endif()

# GoogleTest: Debian's build natively, built from source with the cross toolchain.
if(WIN32)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  add_library(kestrom_gtest INTERFACE)
  target_link_libraries(kestrom_gtest INTERFACE gmock gtest)
else()
  find_package(GTest REQUIRED)
  add_library(kestrom_gtest INTERFACE)
  target_link_libraries(kestrom_gtest INTERFACE GTest::gmock GTest::gtest)
endif()

# kestrom_library(<name> [SOURCES ...] [POSIX ...] [WIN ...] [DEPS ...])
# One static library per module; POSIX and WIN sources are chosen per build.
function(kestrom_library name)
  cmake_parse_arguments(A "" "" "SOURCES;POSIX;WIN;DEPS" ${ARGN})
  set(srcs ${A_SOURCES})
  if(WIN32)
    list(APPEND srcs ${A_WIN})
  else()
    list(APPEND srcs ${A_POSIX})
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE kestrom_warnings)
endfunction()

# kestrom_test(<name> SOURCES ... [DEPS ...] [ENV VAR=value ...] [STARTS_SERVICES]
#              [DRIVER command args...])
# One test program per module, run by ctest (under Wine in the Windows build).
# The test's working directory is its own scratch folder in the build tree.
# DRIVER: ctest runs this command with the program's command line (under
# Wine in the Windows build) appended, for a program that needs something
# set up outside it first.
# STARTS_SERVICES: the program starts real services; such programs run one
# at a time, since the service manager starts one service at a time and
# refuses a second start while a slow first one holds it.
# PLACES_SYSTEM_FILES: under Wine the program puts stand-ins at the system
# directory's paths of the one test prefix (and puts Wine's files back at
# its end); such programs run one at a time, so none replaces or restores a
# file another has loaded.
function(kestrom_test name)
  cmake_parse_arguments(A "STARTS_SERVICES;PLACES_SYSTEM_FILES" "" "SOURCES;DEPS;ENV;DRIVER" ${ARGN})
  add_executable(${name} ${A_SOURCES} ${PROJECT_SOURCE_DIR}/src/testing/test_main.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${A_DEPS} kestrom_gtest kestrom_warnings)
  set(workdir ${CMAKE_CURRENT_BINARY_DIR}/${name}.work)
  file(MAKE_DIRECTORY ${workdir})
  if(A_DRIVER)
    add_test(NAME ${name}
             COMMAND ${A_DRIVER} ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}>
             WORKING_DIRECTORY ${workdir})
  else()
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${workdir})
  endif()
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "WINEDEBUG=-all;${A_ENV}"
    TIMEOUT 900)
  set(locks)
  if(A_STARTS_SERVICES)
    list(APPEND locks service_manager)
  endif()
  if(A_PLACES_SYSTEM_FILES AND WIN32)
    list(APPEND locks system_files)
  endif()
  if(locks)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${locks}")
  endif()
endfunction()

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
