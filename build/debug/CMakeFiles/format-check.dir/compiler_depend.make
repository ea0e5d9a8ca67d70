# Empty custom commands generated dependencies file for format-check.
# This may be replaced when dependencies are built.
