# Empty compiler generated dependencies file for velmo-desktop.
# This may be replaced when dependencies are built.
