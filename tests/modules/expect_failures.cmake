# Runs the module check on the small fixture tree and requires it to fail
# with exactly the expected findings.
execute_process(COMMAND ${CHECK} ${TARGETS} ${ROOT} RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 1)
  message(FATAL_ERROR "module_check exited ${rc} on the fixture:\n${out}")
endif()
foreach(expected
    "src/protocol/frame.hpp:3: plaxon_protocol includes daemon/server.hpp of plaxon_daemon, which it does not link"
    "plaxon_daemon (daemon) links plaxon_client (client), which it may not use"
    "src/daemon/server.hpp:3: plaxon_daemon (daemon) may not use plaxon_client (client)"
    "simulator/Sim/Core.cpp:1: the simulator side reaches src/: base/error.hpp"
    "4 include(s) cross a module boundary")
  string(FIND "${out}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing finding: ${expected}\ngot:\n${out}")
  endif()
endforeach()
