# Shared compile settings for the project's own targets.
set(QV_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter)

set(QV_SAN_FLAGS "")
if(QV_SANITIZE)
  set(QV_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(QV_TSAN)
  set(QV_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
endif()
if(QV_SAN_FLAGS)
  add_compile_options(${QV_SAN_FLAGS})
  add_link_options(${QV_SAN_FLAGS})
endif()

# qv_target(NAME) applies the project's warnings to one of our own targets.
function(qv_target name)
  target_compile_options(${name} PRIVATE ${QV_WARNINGS})
endfunction()

# qv_library(NAME SOURCES...) makes a static library rooted at the repository
# root, so headers are included as "base/Value.h", "libfsutils/cache.h".
function(qv_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  qv_target(${name})
endfunction()

# qv_test(NAME SOURCES... LIBS libs... [LOCKS names...]) makes one GoogleTest
# executable and registers its cases with CTest. LOCKS names shared resources
# (such as "loopdev" for suites that attach loop devices and watch the kernel's
# disks) so that CTest never runs two suites holding the same one at once.
function(qv_test name)
  cmake_parse_arguments(QT "" "" "SOURCES;LIBS;LOCKS" ${ARGN})
  add_executable(${name} ${QT_SOURCES})
  target_link_libraries(${name} PRIVATE ${QT_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  qv_target(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS)
  # gtest_discover_tests splits a list-valued property into separate words,
  # so the environment and locks are set on the discovered cases by a script
  # CTest reads after the list of cases.
  # A sanitizer report ends a process with status 86, which no program of
  # ours answers: a test that expects a tool's failure status still sees
  # a report at the tool's exit. The program's state folder (logs, the
  # records of scheme conversions) is the build's own, never the user's.
  set(env "QV_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:exitcode=86"
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=86" "XDG_STATE_HOME=${CMAKE_BINARY_DIR}/test-state")
  set(props "ENVIRONMENT [==[${env}]==]")
  if(QT_LOCKS)
    string(APPEND props " RESOURCE_LOCK [==[${QT_LOCKS}]==]")
  endif()
  set(props_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  file(CONFIGURE OUTPUT "${props_file}"
       CONTENT "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ${props})\nendif()\n"
       @ONLY)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${props_file}")
endfunction()
