# Empty dependencies file for velmo_core.
# This may be replaced when dependencies are built.
