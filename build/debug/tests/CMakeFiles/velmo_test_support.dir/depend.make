# Empty dependencies file for velmo_test_support.
# This may be replaced when dependencies are built.
