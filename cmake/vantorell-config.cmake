# find_package(vantorell), spelled as pkg-config spells it, finds the same package.
include("${CMAKE_CURRENT_LIST_DIR}/VantorellConfig.cmake")
