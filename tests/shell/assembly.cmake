# The composition root: every seam joined, an empty one named; and the program links no test
# double (no symbol of a Fake... class or of the fakes' namespace in velbox).
vb_add_gtest(shell_assembly_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AppAssemblyTest.cpp
  LIBS vb_shell vb_shell_ui Qt6::Test
  LABELS shell)
if(NOT VB_FUZZ)
  add_test(NAME velbox_links_no_fake
           COMMAND sh -c "nm -C \"$1\" | grep -E 'vbfake::|Fake[A-Z]' && exit 1; exit 0"
                   sh $<TARGET_FILE:velbox>)
  set_tests_properties(velbox_links_no_fake PROPERTIES LABELS "unit;shell")
endif()
