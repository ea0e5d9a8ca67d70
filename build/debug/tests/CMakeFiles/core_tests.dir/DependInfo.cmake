
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/main/tests/core/error_test.cpp" "tests/CMakeFiles/core_tests.dir/core/error_test.cpp.o" "gcc" "tests/CMakeFiles/core_tests.dir/core/error_test.cpp.o.d"
  "/work/main/tests/core/fs_test.cpp" "tests/CMakeFiles/core_tests.dir/core/fs_test.cpp.o" "gcc" "tests/CMakeFiles/core_tests.dir/core/fs_test.cpp.o.d"
  "/work/main/tests/core/paths_test.cpp" "tests/CMakeFiles/core_tests.dir/core/paths_test.cpp.o" "gcc" "tests/CMakeFiles/core_tests.dir/core/paths_test.cpp.o.d"
  "/work/main/tests/core/ui_language_test.cpp" "tests/CMakeFiles/core_tests.dir/core/ui_language_test.cpp.o" "gcc" "tests/CMakeFiles/core_tests.dir/core/ui_language_test.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/main/build/debug/tests/CMakeFiles/velmo_test_support.dir/DependInfo.cmake"
  "/work/main/build/debug/src/CMakeFiles/velmo_core.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
