include("${CMAKE_CURRENT_LIST_DIR}/VantorellConfigVersion.cmake")
