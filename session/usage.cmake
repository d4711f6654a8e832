# The usage-counter record of the default database.
target_sources(vb_session PRIVATE ${CMAKE_CURRENT_LIST_DIR}/VBUserOperationItem.cpp)
