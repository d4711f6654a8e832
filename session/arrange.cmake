# The name, size and date orders of the file browsers, with the pinyin first-letter table
# (resources/pinyinFirstLetter.table, made by scripts/make-pinyin-table) compiled in.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/resources/pinyinFirstLetter.table)
file(READ ${CMAKE_SOURCE_DIR}/resources/pinyinFirstLetter.table VB_PINYIN_TABLE)
configure_file(${CMAKE_CURRENT_LIST_DIR}/pinyinTable.cpp.in
               ${CMAKE_CURRENT_BINARY_DIR}/generated/pinyinTable.cpp @ONLY)
target_sources(vb_session PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ChineseString.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pinyinFirstLetter.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/generated/pinyinTable.cpp)
target_link_libraries(vb_session PUBLIC vb::icu)
