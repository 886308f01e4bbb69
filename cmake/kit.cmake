# The kit: the compiler driver, and the install rules that lay out a
# relocatable tree for building one's own zelkos programs:
#
#   P/bin/zelkos-cc, zelkos-c++ (the same program), zelkos-run, zelkos-meta
#   P/lib/zelkos/libc.a, crt0.o, zelkos.ld
#   P/lib/zelkos/include/       the runtime's headers, kept out of P/include
#                               so that no host compiler ever finds them
#   P/share/zelkos/toolchain.cmake

# The driver's build-tree paths serve only the driver in this build tree;
# an installed driver finds everything relative to itself.
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-resource-dir
  OUTPUT_VARIABLE ZELKOS_CLANG_RESOURCE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
add_executable(zelkos-cc tools/zelkos_cc.cpp)
target_link_libraries(zelkos-cc PRIVATE host_flags)
target_compile_definitions(zelkos-cc PRIVATE
  ZELKOS_KIT_BUILD_DIR="${CMAKE_BINARY_DIR}"
  ZELKOS_KIT_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  ZELKOS_KIT_CLANG="${CMAKE_C_COMPILER}"
  ZELKOS_KIT_CLANG_RESOURCE_DIR="${ZELKOS_CLANG_RESOURCE_DIR}"
  ZELKOS_KIT_LLD="${ZELKOS_LLD}")
set_target_properties(zelkos-cc PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# zelkos-c++ is the driver under a second name; it picks C++ by that name.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/zelkos-c++
  COMMAND ${CMAKE_COMMAND} -E create_symlink zelkos-cc ${CMAKE_BINARY_DIR}/zelkos-c++
  VERBATIM)
# crt0 as one plain object, where the driver and the install look for it.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/crt0.o
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_OBJECTS:crt0> ${CMAKE_BINARY_DIR}/crt0.o
  DEPENDS $<TARGET_OBJECTS:crt0>
  VERBATIM)
add_custom_target(zelkos_kit ALL DEPENDS ${CMAKE_BINARY_DIR}/zelkos-c++ ${CMAKE_BINARY_DIR}/crt0.o zelkos-cc c)

# ------------------------------------------------------------------ install
install(TARGETS zelkos-run zelkos-meta zelkos-cc RUNTIME DESTINATION bin)
# A relative link, so that the tree can be moved.
install(CODE "file(CREATE_LINK zelkos-cc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/zelkos-c++\" SYMBOLIC)")
install(TARGETS c ARCHIVE DESTINATION lib/zelkos)
install(FILES ${CMAKE_BINARY_DIR}/crt0.o ${ZELKOS_LINKER_SCRIPT} DESTINATION lib/zelkos)
install(DIRECTORY libc/include/ DESTINATION lib/zelkos/include)
install(FILES cmake/zelkos-toolchain.cmake DESTINATION share/zelkos RENAME toolchain.cmake)

# ------------------------------------------------------------------- test
# Installs the kit into a scratch prefix, moves it, and builds and runs
# programs with it; the later steps share the moved kit.
if(BUILD_TESTING)
  set(kit_test_args ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR} ${CMAKE_COMMAND} ${CMAKE_MAKE_PROGRAM} ${CMAKE_AR})
  add_test(NAME kit.install COMMAND bash ${PROJECT_SOURCE_DIR}/tests/kit_test.sh install ${kit_test_args})
  set_tests_properties(kit.install PROPERTIES FIXTURES_SETUP kit)
  foreach(step examples driver cmake headers)
    add_test(NAME kit.${step} COMMAND bash ${PROJECT_SOURCE_DIR}/tests/kit_test.sh ${step} ${kit_test_args})
    set_tests_properties(kit.${step} PROPERTIES FIXTURES_REQUIRED kit)
  endforeach()
  add_test(NAME kit.cleanup COMMAND bash ${PROJECT_SOURCE_DIR}/tests/kit_test.sh cleanup ${kit_test_args})
  set_tests_properties(kit.cleanup PROPERTIES FIXTURES_CLEANUP kit)
endif()
