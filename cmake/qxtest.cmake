# qx_add_tests(<library target> [LIBS extra...] [LABELS label...])
# Every *.cpp in the calling folder becomes one test program, so a test file of
# one library never holds up the build of another's.
include(GoogleTest)
function(qx_add_tests target)
  cmake_parse_arguments(QT "" "" "LIBS;LABELS" ${ARGN})
  get_filename_component(dirname ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(src ${srcs})
    get_filename_component(name ${src} NAME_WE)
    set(exe test_${dirname}_${name})
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE ${target} ${QT_LIBS} qx_test_support GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    target_compile_definitions(${exe} PRIVATE QX_TEST_SRC_DIR="${CMAKE_CURRENT_SOURCE_DIR}" QX_BIN_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${dirname})
  endforeach()
  # The further labels go on the folder: the discovery keeps one label of
  # its own properties and drops the rest.
  if(QT_LABELS)
    set_property(DIRECTORY APPEND PROPERTY LABELS ${QT_LABELS})
  endif()
endfunction()
