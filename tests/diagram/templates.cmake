# Diagram templates: the test templates built on the real Visio drawings in
# ../shared/data/vsdx (skipped when that folder is absent) and the bundled
# example template, each written again by its script and checked as a VSDX
# package (valid ZIP, XML that parses, pages listed, the shapes of each kind
# complete).
add_test(NAME diagram_test_templates
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/check_templates.py test
                 --shared ${PROJECT_SOURCE_DIR}/../shared/data)
add_test(NAME diagram_example_template
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/check_templates.py example)
set_tests_properties(diagram_test_templates diagram_example_template
                     PROPERTIES SKIP_RETURN_CODE 77 LABELS diagram)
