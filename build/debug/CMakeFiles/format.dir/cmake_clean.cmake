file(REMOVE_RECURSE
  "CMakeFiles/format"
)

# Per-language clean rules from dependency scanning.
foreach(lang )
  include(CMakeFiles/format.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
