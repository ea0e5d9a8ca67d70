file(REMOVE_RECURSE
  "CMakeFiles/velmo_test_support.dir/support/test_support.cpp.o"
  "CMakeFiles/velmo_test_support.dir/support/test_support.cpp.o.d"
  "libvelmo_test_support.a"
  "libvelmo_test_support.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/velmo_test_support.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
