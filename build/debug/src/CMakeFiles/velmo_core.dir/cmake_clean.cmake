file(REMOVE_RECURSE
  "CMakeFiles/velmo_core.dir/core/error.cpp.o"
  "CMakeFiles/velmo_core.dir/core/error.cpp.o.d"
  "CMakeFiles/velmo_core.dir/core/fs.cpp.o"
  "CMakeFiles/velmo_core.dir/core/fs.cpp.o.d"
  "CMakeFiles/velmo_core.dir/core/paths.cpp.o"
  "CMakeFiles/velmo_core.dir/core/paths.cpp.o.d"
  "CMakeFiles/velmo_core.dir/core/text.cpp.o"
  "CMakeFiles/velmo_core.dir/core/text.cpp.o.d"
  "CMakeFiles/velmo_core.dir/core/ui_language.cpp.o"
  "CMakeFiles/velmo_core.dir/core/ui_language.cpp.o.d"
  "libvelmo_core.a"
  "libvelmo_core.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/velmo_core.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
