# scripts/get_cef.py against servers on 127.0.0.1 and trees laid out by
# the test (cef_mirror.py is their support): how it finds and unpacks CEF
# (get_cef_test.py: the user's own trees, hostile archives), and the
# bounded download under it (bounded_download_test.py: a trickling or
# dropping server, lying lengths, redirects, a run cut short).
add_test(NAME get_cef
  COMMAND Python3::Interpreter "${CMAKE_CURRENT_LIST_DIR}/get_cef_test.py")
set_tests_properties(get_cef PROPERTIES TIMEOUT 600 COST 100)
add_test(NAME bounded_download
  COMMAND Python3::Interpreter
    "${CMAKE_CURRENT_LIST_DIR}/bounded_download_test.py")
# Its deadline rows wait on their limits: started first, it runs beside
# the short entries instead of alone at the end.
set_tests_properties(bounded_download PROPERTIES TIMEOUT 600 COST 1000)
