file(REMOVE_RECURSE
  "libvelmo_core.a"
)
