# Install rules: the executable (stripped, its debug info split off into lib/debug), the shell
# completions, the man page, the example configuration and the systemd unit with its user.
#   cmake --install build/release --prefix /usr      (or DESTDIR=/tmp/stage cmake --install ...)
include(GNUInstallDirs)

option(HALYX_INSTALL_SPLIT_DEBUG "Install halyx stripped, its debug info under lib/debug" ON)

set(halyx_pkg_dir ${PROJECT_SOURCE_DIR}/packaging)
set(halyx_gen_dir ${PROJECT_BINARY_DIR}/packaging)

# The completion scripts come from the executable itself, so they always match its commands.
foreach(shell bash zsh)
  add_custom_command(
    OUTPUT ${halyx_gen_dir}/halyx.${shell}
    COMMAND ${CMAKE_COMMAND} -DHALYX_BIN=$<TARGET_FILE:halyx> -DSHELL_NAME=${shell}
            -DOUT=${halyx_gen_dir}/halyx.${shell} -P ${PROJECT_SOURCE_DIR}/cmake/HalyxCompletion.cmake
    DEPENDS halyx ${PROJECT_SOURCE_DIR}/cmake/HalyxCompletion.cmake
    COMMENT "Generating the ${shell} completion"
    VERBATIM)
endforeach()
add_custom_target(halyx_completions ALL
  DEPENDS ${halyx_gen_dir}/halyx.bash ${halyx_gen_dir}/halyx.zsh)

set(HALYX_VERSION ${PROJECT_VERSION})
configure_file(${halyx_pkg_dir}/halyx.1 ${halyx_gen_dir}/halyx.1 @ONLY)

install(TARGETS halyx RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(HALYX_INSTALL_SPLIT_DEBUG AND CMAKE_OBJCOPY)
  # Debuggers look for <debug dir>/<the executable's directory>/<debuglink name>, so with prefix
  # /usr the file lands where gdb finds it: /usr/lib/debug/usr/bin/halyx.debug.
  install(CODE "
    set(bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/halyx\")
    set(dbg_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/debug\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    file(MAKE_DIRECTORY \"\${dbg_dir}\")
    message(STATUS \"Splitting debug info: \${dbg_dir}/halyx.debug\")
    foreach(step
        \"--only-keep-debug;\${bin};\${dbg_dir}/halyx.debug\"
        \"--strip-debug;--strip-unneeded;\${bin}\"
        \"--add-gnu-debuglink=\${dbg_dir}/halyx.debug;\${bin}\")
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" \${step} RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR \"objcopy \${step} failed: \${rc}\")
      endif()
    endforeach()
    file(CHMOD \"\${dbg_dir}/halyx.debug\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  ")
endif()

install(FILES ${halyx_gen_dir}/halyx.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME halyx)
# Debian's zsh reads vendor-completions for packaged files, site-functions under /usr/local; the
# prefix is known only at install time (--prefix).
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(zsh_dir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions\")
  else()
    set(zsh_dir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/zsh/site-functions\")
  endif()
  file(INSTALL DESTINATION \"\${zsh_dir}\" TYPE FILE RENAME _halyx FILES \"${halyx_gen_dir}/halyx.zsh\")
")

install(FILES ${halyx_gen_dir}/halyx.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/examples/halyx.yaml
  DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME halyx.yaml.example)
install(FILES ${PROJECT_SOURCE_DIR}/docs/configuration.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# systemd's own directories under the prefix: /usr/lib/systemd/system and /usr/lib/sysusers.d.
# The unit names the installed executable, wherever --prefix put it.
install(CODE "
  file(READ \"${halyx_pkg_dir}/halyx.service\" unit)
  string(REPLACE \"/usr/bin/halyx\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/halyx\" unit \"\${unit}\")
  file(WRITE \"${halyx_gen_dir}/halyx.service\" \"\${unit}\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
       FILES \"${halyx_gen_dir}/halyx.service\")
")
install(FILES ${halyx_pkg_dir}/halyx.sysusers DESTINATION lib/sysusers.d RENAME halyx.conf)
