file(REMOVE_RECURSE
  "../Velmo Desktop.app/Contents/MacOS/velmo-desktop"
  "../Velmo Desktop.app/Contents/MacOS/velmo-desktop.pdb"
  "CMakeFiles/velmo-desktop.dir/main.cpp.o"
  "CMakeFiles/velmo-desktop.dir/main.cpp.o.d"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/velmo-desktop.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
