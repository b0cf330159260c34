# The cascade core's files, the one list every build of the core reads: this project's
# (CMakeLists.txt beside this file) and the native x86-64 one (native/CMakeLists.txt, which the
# native plug-ins build too). Included by the CMakeLists that creates the core's library: the
# kernel files' flags are source properties of that directory. Sets CASCADE_CORE_SOURCES; the
# caller adds processor/processor_features.cpp (or the library of it), its include path and the
# project's floating-point and warning flags.

set(CASCADE_CORE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/cascade_core.cpp ${CMAKE_CURRENT_LIST_DIR}/coefficients.cpp
    ${CMAKE_CURRENT_LIST_DIR}/filter_tables.cpp ${CMAKE_CURRENT_LIST_DIR}/cascade_kernels.cpp)

# One kernel file and the flags of its instruction set. Only the files given an instruction set
# here contain its instructions; the core reaches each only through its KernelSet, which it runs
# only where the processor has the set (cascade_kernels.h).
macro(cascade_kernel_file file)
  list(APPEND CASCADE_CORE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/${file})
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/${file} PROPERTIES COMPILE_OPTIONS
                                                                          "${ARGN}")
endmacro()

# The kernel files, one row each.
cascade_kernel_file(cascade_scalar.cpp)
cascade_kernel_file(cascade_sse2.cpp)
# -O3: measured 3 to 7 % faster than -O2 for most stage counts and call lengths.
cascade_kernel_file(cascade_avx2.cpp -mavx2 -O3)
# -O2: at -O3 modulated calls measured faster but eight stages with fixed controls 5 to 12 %
# slower.
cascade_kernel_file(cascade_avx512.cpp -mavx512f)
