# Fails when a source file outside src/platform/ includes a header of the
# operating system: everything that differs between systems stays behind
# the platform layer, so a new system means new files there and nowhere else.
#
#   cmake -DSRC=<src folder> -P os_headers.cmake
if(NOT SRC)
  message(FATAL_ERROR "usage: cmake -DSRC=<src folder> -P os_headers.cmake")
endif()
get_filename_component(SRC "${SRC}" ABSOLUTE)

set(os_headers
  "unistd\\.h" "sys/[^>]+" "arpa/[^>]+" "netinet/[^>]+" "net/[^>]+" "linux/[^>]+" "netdb\\.h"
  "fcntl\\.h" "pwd\\.h" "grp\\.h" "poll\\.h" "signal\\.h" "dirent\\.h" "pthread\\.h" "dlfcn\\.h"
  "termios\\.h" "spawn\\.h" "syslog\\.h" "ifaddrs\\.h" "execinfo\\.h"
  "windows\\.h" "winsock2\\.h" "ws2tcpip\\.h" "iphlpapi\\.h" "winbase\\.h" "winsvc\\.h" "shlobj\\.h"
  "aclapi\\.h" "sddl\\.h" "dpapi\\.h" "wincrypt\\.h" "direct\\.h" "io\\.h" "process\\.h" "afunix\\.h")
list(JOIN os_headers "|" alternatives)
set(include_pattern "#[ \t]*include[ \t]*<(${alternatives})>")

file(GLOB_RECURSE sources "${SRC}/*.h" "${SRC}/*.cc" "${SRC}/*.hpp" "${SRC}/*.cpp")
set(found "")
foreach(source ${sources})
  file(RELATIVE_PATH rel "${SRC}" "${source}")
  if(rel MATCHES "^platform/")
    continue()
  endif()
  file(STRINGS "${source}" lines)
  set(n 0)
  foreach(line IN LISTS lines)
    math(EXPR n "${n} + 1")
    string(TOLOWER "${line}" lower)
    if(lower MATCHES "${include_pattern}")
      string(STRIP "${line}" shown)
      list(APPEND found "${rel}:${n}: ${shown}")
    endif()
  endforeach()
endforeach()

if(found)
  list(JOIN found "\n  " text)
  message(FATAL_ERROR "system headers outside src/platform/ (move the code behind the platform layer):\n  ${text}")
endif()
message(STATUS "no system headers outside src/platform/")
