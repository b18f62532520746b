# Installation: the program and its role links, the library as a shared and a
# static archive, the public header, pkg-config and CMake package files, the
# manual pages and the shell completion. Included at the end of the top
# CMakeLists.txt, once every target it draws on exists.
include(GNUInstallDirs)

# The shared library is made from the static library's own object files, so
# those are built position-independent.
set_target_properties(libzuv PROPERTIES POSITION_INDEPENDENT_CODE ON)
# The speech coder's library goes into the shared library too, once it has units.
get_target_property(ZUV_LPC10_TYPE lpc10 TYPE)
if(NOT ZUV_LPC10_TYPE STREQUAL "INTERFACE_LIBRARY")
  set_target_properties(lpc10 PROPERTIES POSITION_INDEPENDENT_CODE ON)
endif()
get_target_property(ZUV_LIB_DEPENDENCIES libzuv LINK_LIBRARIES)
add_library(libzuv_shared SHARED $<TARGET_OBJECTS:libzuv>)
set_target_properties(libzuv_shared PROPERTIES
  OUTPUT_NAME zuv
  EXPORT_NAME zuv
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  LINKER_LANGUAGE CXX)
target_link_libraries(libzuv_shared PRIVATE ${ZUV_LIB_DEPENDENCIES})
target_include_directories(libzuv_shared INTERFACE
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
# Only the public interface leaves the shared library; the units' shared
# internals stay inside it.
set(ZUV_EXPORTS_MAP ${CMAKE_CURRENT_BINARY_DIR}/libzuv.map)
file(WRITE ${ZUV_EXPORTS_MAP} "{\n  global: zuv_*;\n  local: *;\n};\n")
target_link_options(libzuv_shared PRIVATE -Wl,--version-script=${ZUV_EXPORTS_MAP}
  -Wl,--no-undefined)
set_property(TARGET libzuv_shared APPEND PROPERTY LINK_DEPENDS ${ZUV_EXPORTS_MAP})

install(TARGETS zuv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(role play rec zuvi)
  install(CODE "execute_process(COMMAND \${CMAKE_COMMAND} -E create_symlink zuv
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${role}\")
    message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${role}\")")
endforeach()
install(TARGETS libzuv_shared EXPORT zuvTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS libzuv ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
if(ZUV_LPC10_TYPE STREQUAL "STATIC_LIBRARY")
  install(TARGETS lpc10 ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
install(FILES ${CMAKE_SOURCE_DIR}/src/zuv.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# pkg-config: the static archive's own dependencies go in the private fields.
list(JOIN ZUV_PKGCONFIG_MODULES " " ZUV_PC_REQUIRES_PRIVATE)
set(ZUV_PC_LIBS_PRIVATE "-lmp3lame -lgsm")
if(ZUV_LPC10_TYPE STREQUAL "STATIC_LIBRARY")
  set(ZUV_PC_LIBS_PRIVATE "-llpc10 ${ZUV_PC_LIBS_PRIVATE}")
endif()
foreach(name ${OpenMP_CXX_LIB_NAMES})
  string(APPEND ZUV_PC_LIBS_PRIVATE " -l${name}")
endforeach()
string(APPEND ZUV_PC_LIBS_PRIVATE " -lstdc++ -lm")
configure_file(${CMAKE_SOURCE_DIR}/cmake/zuv.pc.in ${CMAKE_CURRENT_BINARY_DIR}/zuv.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zuv.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# CMake package: find_package(zuv) gives the imported target zuv::zuv.
include(CMakePackageConfigHelpers)
set(ZUV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zuv)
install(EXPORT zuvTargets NAMESPACE zuv:: DESTINATION ${ZUV_CMAKE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/zuvConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/zuvConfig.cmake INSTALL_DESTINATION ${ZUV_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/zuvConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zuvConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/zuvConfigVersion.cmake DESTINATION ${ZUV_CMAKE_DIR})

if(ZUV_TESTS)
  set(ZUV_CONSUMER_FLAGS "")
  if(ZUV_SANITIZE)
    set(ZUV_CONSUMER_FLAGS "-fsanitize=address,undefined -fno-omit-frame-pointer")
  endif()
  add_test(NAME install COMMAND sh ${CMAKE_SOURCE_DIR}/tests/install/install_test.sh
    ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR} ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER}
    "${ZUV_CONSUMER_FLAGS}")
  set_tests_properties(install PROPERTIES TIMEOUT 300 ENVIRONMENT OMP_NUM_THREADS=2)
endif()

# Manual pages. The pages of the effects and of the formats list what the
# program itself lists, so they are made from the program once it is built.
set(ZUV_MAN_DIR ${CMAKE_BINARY_DIR}/man)
set(ZUV_MAN_LISTS)
foreach(list effects formats)
  set(page ${ZUV_MAN_DIR}/zuv-${list}.7)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZUV_MAN_DIR}
    COMMAND sh ${CMAKE_SOURCE_DIR}/man/manlist.sh $<TARGET_FILE:zuv> ${list}
            ${CMAKE_SOURCE_DIR}/man/zuv-${list}.7.head ${page}
    DEPENDS zuv ${CMAKE_SOURCE_DIR}/man/manlist.sh ${CMAKE_SOURCE_DIR}/man/zuv-${list}.7.head
    COMMENT "Writing the manual page of the ${list}")
  list(APPEND ZUV_MAN_LISTS ${page})
endforeach()
add_custom_target(manpages ALL DEPENDS ${ZUV_MAN_LISTS})
# The written pages sit beside the made ones, where the tests read them all.
set(ZUV_MAN1_PAGES)
foreach(page zuv play rec zuvi)
  configure_file(${CMAKE_SOURCE_DIR}/man/${page}.1 ${ZUV_MAN_DIR}/${page}.1 COPYONLY)
  list(APPEND ZUV_MAN1_PAGES ${ZUV_MAN_DIR}/${page}.1)
endforeach()
install(FILES ${ZUV_MAN1_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${ZUV_MAN_LISTS} DESTINATION ${CMAKE_INSTALL_MANDIR}/man7)
if(ZUV_TESTS)
  # Every page renders without a warning.
  add_test(NAME manpages_render COMMAND sh -c
    "status=0; for page in \"$@\"; do out=$(groff -ww -z -man \"$page\" 2>&1); \
     if [ -n \"$out\" ]; then echo \"$page: $out\"; status=1; fi; done; exit $status"
    sh ${ZUV_MAN1_PAGES} ${ZUV_MAN_LISTS})
endif()

# bash completion, found by the name of each command it completes.
set(ZUV_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${CMAKE_SOURCE_DIR}/completion/zuv.bash DESTINATION ${ZUV_COMPLETION_DIR} RENAME zuv)
foreach(role play rec zuvi)
  install(CODE "execute_process(COMMAND \${CMAKE_COMMAND} -E create_symlink zuv
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ZUV_COMPLETION_DIR}/${role}\")")
endforeach()
