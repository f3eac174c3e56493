# Checks what ctest holds for the tests of build directory BUILD: every test labelled fast or
# slow, the scatter-gather run of the USB tests with QX_TEST_USBFS_SG set, and the console's tests
# with QUENLIX_DEVICES cleared. Run by ctest (test_properties): cmake -DCTEST=... -DBUILD=... -P
execute_process(COMMAND ${CTEST} -N -LE "^(fast|slow)$" WORKING_DIRECTORY ${BUILD}
                OUTPUT_VARIABLE unlabelled RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT unlabelled MATCHES "Total Tests: 0\n")
  message(FATAL_ERROR "tests labelled neither fast nor slow:\n${unlabelled}")
endif()

# The value of property `name` of test `index` of the JSON `tests` ("" when it has none).
function(property_of json index name out)
  set(value "")
  string(JSON count ERROR_VARIABLE none LENGTH "${json}" tests ${index} properties)
  if(count)
    math(EXPR last "${count} - 1")
    foreach(p RANGE ${last})
      string(JSON property GET "${json}" tests ${index} properties ${p} name)
      if(property STREQUAL name)
        string(JSON value GET "${json}" tests ${index} properties ${p} value)
      endif()
    endforeach()
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# Every test that `selection` (ctest -R) picks has `expected` among property `name`'s values.
function(expect_in_every selection name expected)
  execute_process(COMMAND ${CTEST} --show-only=json-v1 -R "${selection}" WORKING_DIRECTORY ${BUILD}
                  OUTPUT_VARIABLE json RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ctest --show-only failed")
  endif()
  string(JSON count LENGTH "${json}" tests)
  if(count EQUAL 0)
    return()
  endif()
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON test GET "${json}" tests ${i} name)
    property_of("${json}" ${i} ${name} values)
    if(NOT values MATCHES "\"${expected}\"")
      message(FATAL_ERROR "${test}: ${name} is ${values}, without ${expected}")
    endif()
  endforeach()
endfunction()

expect_in_every("^sg\\." ENVIRONMENT_MODIFICATION "QX_TEST_USBFS_SG=set:1")
expect_in_every("^Console" ENVIRONMENT_MODIFICATION "QUENLIX_DEVICES=set:")
