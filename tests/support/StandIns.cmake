# The cloud router stand-in and the test client (tests/support/cloud), and the two
# commands built on them: RouterStandIn (the router on a port of 127.0.0.1) and
# TuvoClient (one request through it, reply printed); the board stand-in below. Included by the tests and,
# in a build without tests, by the top level, so the release flavour has both
# commands for a person poking a running controller.
file(GLOB TUVO_CLOUD_STANDIN_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/cloud/*.cpp)
add_library(tuvocloudstandin STATIC ${TUVO_CLOUD_STANDIN_SOURCES})
target_include_directories(tuvocloudstandin PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(tuvocloudstandin PRIVATE ${TUVO_WARN})
target_link_libraries(tuvocloudstandin PUBLIC tuvocore)
foreach(tool RouterStandIn TuvoClient)
  add_executable(${tool} ${CMAKE_CURRENT_LIST_DIR}/tools/${tool}.cpp)
  target_compile_options(${tool} PRIVATE ${TUVO_WARN})
  target_link_libraries(${tool} PRIVATE tuvocloudstandin)
  set_target_properties(${tool} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endforeach()

# The I/O board's MCU and the front panel's bridge on ptys (the simulators the
# tests drive on their own clocks), and BoardStandIn, both on the real clock
# for the sandbox of run.sh.
add_library(tuvoboardsim STATIC ${CMAKE_CURRENT_LIST_DIR}/McuSimulator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PanelBridgeSim.cpp ${CMAKE_CURRENT_LIST_DIR}/PtyPair.cpp)
target_compile_options(tuvoboardsim PRIVATE ${TUVO_WARN})
target_link_libraries(tuvoboardsim PUBLIC tuvocloudstandin)
add_executable(BoardStandIn ${CMAKE_CURRENT_LIST_DIR}/tools/BoardStandIn.cpp)
target_compile_options(BoardStandIn PRIVATE ${TUVO_WARN})
target_link_libraries(BoardStandIn PRIVATE tuvoboardsim)
set_target_properties(BoardStandIn PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

# The Modbus daemon stand-in and a piece of Modbus equipment (tests/support/tools),
# on Debian's libmodbus; built with the tests and the benchmarks.
foreach(tool ModbusDaemonStandIn ModbusEquipment)
  add_executable(${tool} ${CMAKE_CURRENT_LIST_DIR}/tools/${tool}.cpp)
  target_compile_options(${tool} PRIVATE ${TUVO_WARN})
  target_link_libraries(${tool} PRIVATE PkgConfig::MODBUS)
  set_target_properties(${tool} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endforeach()
