file(REMOVE_RECURSE
  "libvelmo_test_support.a"
)
