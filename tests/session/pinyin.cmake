# The committed pinyin table is what scripts/make-pinyin-table makes from Unihan.
if(NOT VB_FUZZ)
  add_test(NAME pinyin_table_regenerates
           COMMAND sh -c "out=\"$(mktemp)\" && '${CMAKE_SOURCE_DIR}/scripts/make-pinyin-table' \"$out\" && cmp \"$out\" '${CMAKE_SOURCE_DIR}/resources/pinyinFirstLetter.table'; rc=$?; rm -f \"$out\"; exit $rc")
  set_tests_properties(pinyin_table_regenerates PROPERTIES LABELS "unit;session" TIMEOUT 120)
endif()
