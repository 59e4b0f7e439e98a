# The installed tree, staged by `cmake --install` into the build folder and
# checked piece by piece as the system meets it (tests/install/installed_test.sh).
# Not under the sanitizers: these check the layout, not the code.
if(NOT WIN32 AND NOT CLP_SANITIZE AND NOT CLP_FUZZ)
  set(stage ${CMAKE_BINARY_DIR}/install-staged)
  set(script ${CMAKE_CURRENT_LIST_DIR}/installed_test.sh)
  add_test(NAME install_stage COMMAND bash ${script} stage ${CMAKE_BINARY_DIR} ${stage})
  set_tests_properties(install_stage PROPERTIES FIXTURES_SETUP install_staged)
  foreach(check layout planted relocated mime magic thumbnailer imagemagick man completion embed)
    add_test(NAME install_${check} COMMAND bash ${script} ${check} ${stage} ${PROJECT_SOURCE_DIR})
    set_tests_properties(install_${check} PROPERTIES FIXTURES_REQUIRED install_staged TIMEOUT 300
                         SKIP_RETURN_CODE 77)
  endforeach()
  # The programs as built, run where they lie.
  add_test(NAME build_planted COMMAND bash ${script} planted ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR})
endif()
