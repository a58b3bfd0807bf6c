# scripts/get_cef.py against servers on 127.0.0.1 and trees laid out by
# the test: the official download, hostile archives, a trickling or
# dropping server, redirects, and the user's own trees.
add_test(NAME cef_download
  COMMAND Python3::Interpreter
    "${CMAKE_CURRENT_LIST_DIR}/get_cef_test.py")
# Its deadline rows wait on their limits: started first, it runs beside
# the short entries instead of alone at the end.
set_tests_properties(cef_download PROPERTIES TIMEOUT 600 COST 1000)
