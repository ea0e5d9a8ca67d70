
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/main/src/core/error.cpp" "src/CMakeFiles/velmo_core.dir/core/error.cpp.o" "gcc" "src/CMakeFiles/velmo_core.dir/core/error.cpp.o.d"
  "/work/main/src/core/fs.cpp" "src/CMakeFiles/velmo_core.dir/core/fs.cpp.o" "gcc" "src/CMakeFiles/velmo_core.dir/core/fs.cpp.o.d"
  "/work/main/src/core/paths.cpp" "src/CMakeFiles/velmo_core.dir/core/paths.cpp.o" "gcc" "src/CMakeFiles/velmo_core.dir/core/paths.cpp.o.d"
  "/work/main/src/core/text.cpp" "src/CMakeFiles/velmo_core.dir/core/text.cpp.o" "gcc" "src/CMakeFiles/velmo_core.dir/core/text.cpp.o.d"
  "/work/main/src/core/ui_language.cpp" "src/CMakeFiles/velmo_core.dir/core/ui_language.cpp.o" "gcc" "src/CMakeFiles/velmo_core.dir/core/ui_language.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
