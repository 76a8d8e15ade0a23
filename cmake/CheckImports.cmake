cmake_policy(SET CMP0057 NEW)  # if(... IN_LIST ...)
# Fails when EXE imports a DLL statically that is not a KnownDLL (Windows
# loads those from System32 whatever the search path says). Every other DLL
# must be delay-loaded (cmake/DelayLoad.cmake).
# Usage: cmake -DOBJDUMP=<objdump> -DEXE=<file.exe> -P CheckImports.cmake
set(known advapi32 clbcatq combase comdlg32 gdi32 imagehlp imm32 kernel32 msctf msvcrt
    normaliz nsi ntdll ole32 oleaut32 psapi rpcrt4 sechost setupapi shell32 shlwapi user32
    wldap32 ws2_32)
execute_process(COMMAND ${OBJDUMP} -p ${EXE} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -p ${EXE} failed (${rc})")
endif()
# The static import table, up to the delay-import table if there is one.
string(FIND "${dump}" "The Import Tables" start)
if(start EQUAL -1)
  message(FATAL_ERROR "no import table in ${EXE}")
endif()
string(SUBSTRING "${dump}" ${start} -1 imports)
string(FIND "${imports}" "Delay Import Tables" delay_start)
if(NOT delay_start EQUAL -1)
  string(SUBSTRING "${imports}" 0 ${delay_start} imports)
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" names "${imports}")
set(bad)
set(seen)
foreach(line ${names})
  string(REGEX REPLACE "DLL Name: ([^ \t\r]+).*" "\\1" dll "${line}")
  string(TOLOWER "${dll}" dll)
  string(REGEX REPLACE "\\.dll$" "" base "${dll}")
  list(APPEND seen ${dll})
  if(NOT base IN_LIST known)
    list(APPEND bad ${dll})
  endif()
endforeach()
message(STATUS "static imports of ${EXE}: ${seen}")
if(bad)
  message(FATAL_ERROR "static imports that are not KnownDLLs (delay-load them): ${bad}")
endif()
