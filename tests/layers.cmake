# The include layers of the tree (scripts/check-layers.py), and the check itself on small trees
# with one wrong include each.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME layering
         COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/check-layers.py
                 ${PROJECT_SOURCE_DIR})
add_test(NAME layering_check_cases
         COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/layers/check_layers_test.py
                 ${PROJECT_SOURCE_DIR}/scripts/check-layers.py)
set_tests_properties(layering layering_check_cases PROPERTIES TIMEOUT 60)
