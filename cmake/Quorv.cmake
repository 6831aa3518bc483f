# quorv_warnings(<target>): the warning set for our own code (never for generated code).
function(quorv_warnings target)
  # GCC 12 reports -Wrestrict and -Wmaybe-uninitialized falsely when optimising (inlined
  # std::string concatenation; moves of optionals inside variants): warnings, not errors.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers
                                           -Wno-error=restrict -Wno-error=maybe-uninitialized)
endfunction()

# quorv_component(<name> [DEPS libs...] [TEST_DEPS libs...])
# A component is a static library from src/**.cpp (except src/bin/), public headers in include/,
# and one test executable from tests/*.cpp whose cases CTest runs one by one.
function(quorv_component name)
  cmake_parse_arguments(A "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/src/bin/")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
    quorv_warnings(${name})
    set_property(GLOBAL APPEND PROPERTY QUORV_LIBS ${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()

  if(BUILD_TESTING)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(tests)
      add_executable(${name}_tests ${tests})
      target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                       ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_link_libraries(${name}_tests PRIVATE ${name} ${A_TEST_DEPS} GTest::gmock GTest::gtest_main)
      quorv_warnings(${name}_tests)
      gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
    endif()
  endif()
endfunction()

# quorv_layer(<name> FOLDERS dirs... [DEPS libs...])
# A library made of some folders of a component that is split by layer: each folder's *.cpp;
# a folder's include/ holds its public headers; the component's root is a private include path,
# so its folders' own headers are spelled "<folder>/name.h" inside the component.
function(quorv_layer name)
  cmake_parse_arguments(A "" "" "FOLDERS;DEPS" ${ARGN})
  set(srcs)
  set(public)
  foreach(folder IN LISTS A_FOLDERS)
    file(GLOB folder_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
    list(APPEND srcs ${folder_srcs})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/include)
      list(APPEND public ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/include)
    endif()
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${public} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  quorv_warnings(${name})
  set_property(GLOBAL APPEND PROPERTY QUORV_LIBS ${name})
endfunction()
