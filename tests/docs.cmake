# Every command block of the documentation (README.md, docs/, examples/README.md) runs as written.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME doc_blocks
         COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/docs/doc_blocks_test.py
                 --build ${PROJECT_BINARY_DIR} --source ${PROJECT_SOURCE_DIR})
set_tests_properties(doc_blocks PROPERTIES LABELS e2e TIMEOUT 900)
