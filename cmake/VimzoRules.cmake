# Build rules shared by lib/, python/, tests/, bench/ and fuzz/.

# Warnings are errors only where asked (CI): a compiler release that adds a
# warning must not break a user's or a packager's build.
set(VIMZO_STRICT_WARNINGS -Wall -Wextra -Wpedantic)
set(VIMZO_WARNINGS -Wall -Wextra)
if(VIMZO_WERROR)
  list(APPEND VIMZO_STRICT_WARNINGS -Werror)
  list(APPEND VIMZO_WARNINGS -Werror)
endif()

# ASan+UBSan for lib/ and its tests; libFuzzer instrumentation in the fuzz build.
function(vimzo_sanitize target)
  if(VIMZO_SANITIZE)
    target_compile_options(${target} PUBLIC -fsanitize=address,undefined -fno-omit-frame-pointer
                                             -fno-sanitize-recover=all)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  endif()
  if(VIMZO_FUZZ)
    target_compile_options(${target} PUBLIC -fsanitize=fuzzer-no-link,address,undefined)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  endif()
endfunction()

# The host interpreter: pyenv's Python 3.8. PYTHON_EXECUTABLE may name it.
macro(vimzo_find_python38)
  if(NOT PYTHON_EXECUTABLE)
    execute_process(COMMAND pyenv prefix 3.8.18 OUTPUT_VARIABLE _py38_prefix
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT _py38_prefix)
      set(_py38_prefix $ENV{HOME}/.pyenv/versions/3.8.18)
    endif()
    set(PYTHON_EXECUTABLE ${_py38_prefix}/bin/python3.8 CACHE FILEPATH "Python 3.8" FORCE)
  endif()
  set(Python_EXECUTABLE ${PYTHON_EXECUTABLE})
  find_package(Python 3.8 EXACT REQUIRED COMPONENTS Interpreter Development.Module)
  set(PYBIND11_FINDPYTHON ON)
endmacro()

# tests/lib/<dir>/<name>_test.cpp -> one GoogleTest binary and one ctest entry.
function(vimzo_add_lib_test source)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests/lib ${source})
  string(REGEX REPLACE "\\.cpp$" "" rel ${rel})
  string(REPLACE "/" "." test_name ${rel})
  string(REPLACE "/" "_" target ${rel})
  add_executable(${target} ${source})
  target_link_libraries(${target} PRIVATE vimzo_core GTest::gtest GTest::gtest_main)
  target_compile_options(${target} PRIVATE ${VIMZO_STRICT_WARNINGS})
  target_compile_definitions(${target} PRIVATE
                             VIMZO_VECTORS_DIR="${PROJECT_SOURCE_DIR}/tests/vectors")
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/lib)
  vimzo_sanitize(${target})
  add_test(NAME lib.${test_name} COMMAND ${target} WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  if(rel IN_LIST VIMZO_FIPS_LIB_TESTS)
    add_test(NAME lib.${test_name}.fips COMMAND ${target} WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    vimzo_fips_run(lib.${test_name}.fips)
  endif()
endfunction()

# A second run with OpenSSL in FIPS mode, labelled "fips"; reported as skipped
# where the FIPS provider is not installed (scripts/fips_provider.sh says why).
function(vimzo_fips_run test)
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "VIMZO_TEST_FIPS=1")
  set_tests_properties(${test} PROPERTIES LABELS fips
                       SKIP_REGULAR_EXPRESSION "OpenSSL's FIPS provider is not installed")
endfunction()

# python/vimzo/<path>/<name>.cpp -> extension module vimzo.<path>.<name> in
# build/python/vimzo/<path>/, linked with the binding support library.
function(vimzo_add_module source)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/python ${source})
  get_filename_component(dir ${rel} DIRECTORY)
  get_filename_component(name ${rel} NAME_WE)
  string(REGEX REPLACE "\\.cpp$" "" dotted ${rel})
  string(REPLACE "/" "_" target ${dotted})
  set(target py_${target})
  file(GLOB extra CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/python/${dir}/${name}_impl/*.cpp)
  pybind11_add_module(${target} MODULE ${source} ${extra})
  target_link_libraries(${target} PRIVATE vimzo_pysupport)
  target_compile_options(${target} PRIVATE ${VIMZO_WARNINGS})
  # pybind11 links Release modules with -flto; let the LTO step use the
  # jobserver instead of warning that it runs serially.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_link_options(${target} PRIVATE $<$<CONFIG:Release,MinSizeRel>:-flto=auto>)
  endif()
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name}
                        LIBRARY_OUTPUT_DIRECTORY ${VIMZO_PY_OUT}/${dir})
endfunction()

# tests/python/test_<x>.py -> one ctest entry running it under Python 3.8.
function(vimzo_add_python_test source)
  get_filename_component(name ${source} NAME_WE)
  add_test(NAME py.${name}
           COMMAND ${PYTHON_EXECUTABLE} -m unittest -v ${name}
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/python)
  set(environment
      "PYTHONPATH=${CMAKE_BINARY_DIR}/python;PYTHONDONTWRITEBYTECODE=1;VIMZO_BUILD_DIR=${CMAKE_BINARY_DIR}")
  set_tests_properties(py.${name} PROPERTIES ENVIRONMENT "${environment}")
  if(name IN_LIST VIMZO_FIPS_PY_TESTS)
    add_test(NAME py.${name}.fips
             COMMAND ${PYTHON_EXECUTABLE} -m fips_mode -v ${name}
             WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/python)
    set_tests_properties(py.${name}.fips PROPERTIES ENVIRONMENT "${environment}")
    vimzo_fips_run(py.${name}.fips)
  endif()
endfunction()
