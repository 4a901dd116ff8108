# tvl_guest_program(<name> SOURCES <.c/.S files> [CRT0 <file>] [LINKER_SCRIPT <file>]
#                   [STACK <address>] [INCLUDES <dirs>])
# Builds a MIPS R3000 guest program with Debian's mipsel cross compiler and wraps
# it into <binary dir>/<name>.exe (PS-X EXE). The target guest_<name> builds it;
# the variable TVL_GUEST_<name> holds the path of the .exe in the caller's scope.
# CRT0 and LINKER_SCRIPT replace the test programs' entry and layout; STACK goes
# into the header.
find_program(TVL_MIPSEL_GCC mipsel-linux-gnu-gcc REQUIRED)

set(TVL_GUEST_RUNTIME ${PROJECT_SOURCE_DIR}/tests/guest/runtime)
set(TVL_GUEST_CFLAGS -march=r3000 -mabi=32 -mno-abicalls -fno-pic -msoft-float
    -ffreestanding -nostdlib -fno-pie -G0 -O2 -Wall -Wextra -fno-builtin)

function(tvl_guest_program name)
  cmake_parse_arguments(ARG "" "CRT0;LINKER_SCRIPT;STACK" "SOURCES;INCLUDES" ${ARGN})
  if(NOT ARG_CRT0)
    set(ARG_CRT0 ${TVL_GUEST_RUNTIME}/crt0.S)
  endif()
  if(NOT ARG_LINKER_SCRIPT)
    set(ARG_LINKER_SCRIPT ${TVL_GUEST_RUNTIME}/guest.ld)
  endif()
  set(stack_option)
  if(ARG_STACK)
    set(stack_option --stack ${ARG_STACK})
  endif()
  # The guest runtime's headers (console_ports.h) serve every guest program.
  set(include_flags -I${TVL_GUEST_RUNTIME})
  foreach(dir IN LISTS ARG_INCLUDES)
    list(APPEND include_flags -I${dir})
  endforeach()
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/guest)
  set(objects)
  foreach(src IN LISTS ARG_SOURCES ITEMS ${ARG_CRT0} ${TVL_GUEST_RUNTIME}/libc.c)
    get_filename_component(abs ${src} ABSOLUTE)
    get_filename_component(stem ${src} NAME)
    set(obj ${out_dir}/${name}/${stem}.o)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}/${name}
      COMMAND ${TVL_MIPSEL_GCC} ${TVL_GUEST_CFLAGS} ${include_flags} -MD -MF ${obj}.d -c ${abs} -o ${obj}
      DEPENDS ${abs}
      DEPFILE ${obj}.d
      COMMENT "guest cc ${name}/${stem}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(elf ${out_dir}/${name}.elf)
  set(exe ${out_dir}/${name}.exe)
  add_custom_command(OUTPUT ${exe}
    COMMAND ${TVL_MIPSEL_GCC} ${TVL_GUEST_CFLAGS} -T ${ARG_LINKER_SCRIPT}
            -static -no-pie -Wl,--no-warn-rwx-segments -Wl,--build-id=none -o ${elf} ${objects}
    COMMAND $<TARGET_FILE:elf2psxexe> ${elf} ${exe} ${stack_option}
    DEPENDS ${objects} ${ARG_LINKER_SCRIPT} elf2psxexe
    COMMENT "guest exe ${name}"
    VERBATIM)
  add_custom_target(guest_${name} DEPENDS ${exe})
  set(TVL_GUEST_${name} ${exe} PARENT_SCOPE)
endfunction()
