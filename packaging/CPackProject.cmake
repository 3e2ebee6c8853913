# Read by cpack before it installs into its staging folder: the placeholder pictures then go into
# share/ only, and the package's postinst puts them in place where the operator has none.
set(ENV{CORVANE_PACKAGING} 1)
