# speckwell_program_path(VAR TARGET): in VAR, what starts the executable TARGET
# as a program of its own (a test's child, the man page's help2man). Its file
# natively; built for another processor with CMAKE_CROSSCOMPILING_EMULATOR, a
# small script beside it that starts it under the emulator, since the kernel
# here has no handler of its own for that processor's programs.
function(speckwell_program_path var target)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(${var} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
    return()
  endif()
  set(script ${CMAKE_BINARY_DIR}/emulated/${target})
  set(${var} ${script} PARENT_SCOPE)
  get_property(made GLOBAL PROPERTY speckwell_emulated_${target})
  if(made)
    return()
  endif()
  set_property(GLOBAL PROPERTY speckwell_emulated_${target} TRUE)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
  # exec: the emulator takes the script's pid, so signals reach the program.
  file(GENERATE OUTPUT ${script}
       CONTENT "#!/bin/sh\nexec ${emulator} '$<TARGET_FILE:${target}>' \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
endfunction()
