# What every 64-bit project of the tree shares (the bridge's plug-in and benchmarks, the native
# plug-ins, the native check of the cascade core, the 64-bit test hosts). Each is built with the
# machine's own x86-64 compiler, as an external project of the i386 build, and must agree with
# that build on the language, on warnings as errors and on where includes are written from.
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()
if(NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
  message(FATAL_ERROR "${PROJECT_NAME} is built for 64-bit hosts")
endif()
# Includes are written from the project root ("bridge/client.h", "host/volts.h").
if(NOT PROJECT_ROOT)
  get_filename_component(PROJECT_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
endif()
set(NATIVE_WARNINGS -Wall -Wextra -Wpedantic -Werror)
