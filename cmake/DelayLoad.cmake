# Windows DLLs that are not KnownDLLs are never imported statically: Windows
# would look for them in the executable's folder first, so a DLL planted
# there would run inside the service as LocalSystem. Each one listed here is
# delay-loaded instead: an import library made by dlltool -y from
# cmake/delayload/<dll>.def (the functions we call) resolves the DLL at the
# first call, and the process restricts that load to System32
# (platform/process/dll_search.h, called first thing in main).
#
# To call a function of one of these DLLs, add its name to the .def file. To
# use another DLL that is not a KnownDLL, add a .def file and its name here;
# link kestrom_delay_load (kestrom_platform does), never the DLL's own
# import library. The kestrom_imports test fails on any other static import.
set(KESTROM_DELAY_LOAD_DLLS bcrypt crypt32 netapi32 userenv winhttp wintrust wtsapi32)

find_program(KESTROM_DLLTOOL NAMES x86_64-w64-mingw32-dlltool REQUIRED)
set(delay_dir ${PROJECT_BINARY_DIR}/delayload)
file(MAKE_DIRECTORY ${delay_dir})
set(delay_libs)
foreach(dll ${KESTROM_DELAY_LOAD_DLLS})
  set(def ${PROJECT_SOURCE_DIR}/cmake/delayload/${dll}.def)
  set(lib ${delay_dir}/lib${dll}_delay.a)
  add_custom_command(OUTPUT ${lib}
    COMMAND ${KESTROM_DLLTOOL} -d ${def} -y ${lib}
    DEPENDS ${def}
    COMMENT "Delay-import library for ${dll}.dll")
  list(APPEND delay_libs ${lib})
endforeach()
add_custom_target(kestrom_delay_load_libs DEPENDS ${delay_libs})
add_library(kestrom_delay_load INTERFACE)
add_dependencies(kestrom_delay_load kestrom_delay_load_libs)
target_link_libraries(kestrom_delay_load INTERFACE ${delay_libs})
